"""The TCP and UDP gateways end to end: fixed forwards to origins on 192.0.2.10."""
import socket
import subprocess
import threading
import time
import unittest

from ixta import Daemon, free_port, wait_until
from proxytools import ORIGIN, Origin, add_address, half_closed_exchange, pattern

OUTSIDER = "198.51.100.7"
CAN_ADD_ADDRESSES = add_address(ORIGIN) and add_address(OUTSIDER)


class PeerTeller:
    """A TCP server that tells each client its address and port, then closes."""

    def __init__(self):
        self.listener = socket.create_server((ORIGIN, 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, peer = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.sendall(f"{peer[0]}:{peer[1]}".encode())

    def close(self):
        self.listener.close()


class UdpEcho:
    def __init__(self, silent=False):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((ORIGIN, 0))
        self.port = self.socket.getsockname()[1]
        self.silent = silent
        self.senders = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                data, sender = self.socket.recvfrom(65536)
            except OSError:
                return
            self.senders.append(sender)
            if not self.silent:
                self.socket.sendto(b"answer to " + data, sender)

    def close(self):
        self.socket.close()


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class GatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.teller = PeerTeller()
        cls.echo = UdpEcho()
        cls.silent = UdpEcho(silent=True)
        cls.tcp, cls.teller_gate, cls.dns_gate = free_port(), free_port(), free_port()
        cls.udp, cls.silent_gate = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={free_port()}

[127.0.0.1]
ExtraGateways=1

[TCPGATEWAY]
Gate1={cls.tcp},{ORIGIN},{cls.origin.port}
Gate2={cls.teller_gate},{ORIGIN},{cls.teller.port},1
Gate3={cls.dns_gate},DNS,{cls.origin.port}
Gate4=8082,intranet
Gate5=0,intranet,80

[UDPGATEWAY]
Gate1={cls.udp},{ORIGIN},{cls.echo.port}
Gate2={cls.silent_gate},{ORIGIN},{cls.silent.port}
""")
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        for server in (cls.origin, cls.teller, cls.echo, cls.silent):
            server.close()

    def test_tcp_gateway_relays_and_logs_both_counts(self):
        got = subprocess.run(["curl", "-s", "--max-time", "10", f"http://127.0.0.1:{self.tcp}/data/500000"],
                             capture_output=True)
        self.assertEqual(got.stdout, pattern(500000))
        # This transfer's line: the only one with more than it received.
        line = wait_until(lambda: [l for l in self.daemon.log("Gateway.log").splitlines()
                                   if f'TCP "{ORIGIN}" {self.origin.port} Rx:' in l
                                   and int(l.split("Rx:")[1].split()[0]) > 500000])
        self.assertTrue(line)
        line = line[0]
        self.assertTrue(line.startswith("127.0.0.1 ["), line)
        rx = int(line.split("Rx:")[1].split()[0])
        self.assertGreater(rx, 500000)
        self.assertGreater(int(line.split("Tx:")[1]), 50)

    def test_a_client_that_ends_its_sending_still_gets_the_answer(self):
        answer = half_closed_exchange(self.tcp, b"GET /data/100000 HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        self.assertTrue(answer.endswith(pattern(100000)))

    def test_the_clients_source_port_is_kept_when_free(self):
        with socket.socket() as client:
            # Client and gateway share this machine here: the gateway's socket
            # may take the port beside the client's only when both ask to.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            client.bind(("127.0.0.1", 0))
            port = client.getsockname()[1]
            client.settimeout(10)
            client.connect(("127.0.0.1", self.teller_gate))
            told = client.recv(100).decode()
        self.assertEqual(told.split(":")[1], str(port))

    def test_bad_entries_make_no_gateway_and_dns_without_an_answer_is_refused(self):
        self.assertIn("[TCPGATEWAY] Gate4", self.daemon.log())
        self.assertIn("[TCPGATEWAY] Gate5", self.daemon.log())
        with socket.create_connection(("127.0.0.1", self.dns_gate), timeout=10) as client:
            self.assertEqual(client.recv(100), b"")

    def test_outside_clients_are_not_served_with_rights_off(self):
        with socket.create_connection(("127.0.0.1", self.teller_gate), timeout=10,
                                      source_address=(OUTSIDER, 0)) as client:
            try:
                self.assertEqual(client.recv(100), b"")
            except ConnectionResetError:
                pass
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.bind((OUTSIDER, 0))
            client.settimeout(1)
            client.sendto(b"from outside", ("127.0.0.1", self.udp))
            with self.assertRaises(socket.timeout):
                client.recvfrom(100)

    def test_udp_gateway_answers_from_its_own_port_and_ends_answered_exchanges_after_30_seconds(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            client.bind(("127.0.0.1", 0))
            client.settimeout(5)
            client.sendto(b"query", ("127.0.0.1", self.udp))
            data, sender = client.recvfrom(100)
            self.assertEqual(data, b"answer to query")
            self.assertEqual(sender, ("127.0.0.1", self.udp))
            started = time.monotonic()
            # An exchange whose target never answers gives its place back
            # after a few seconds; the answered one waits 30 s for more.
            other.sendto(b"12345", ("127.0.0.1", self.silent_gate))
            answered = f'UDP "{ORIGIN}" {self.echo.port} Rx:15 Tx:5'
            self.assertTrue(self.daemon.wait_for_log(f'UDP "{ORIGIN}" {self.silent.port} Rx:0 Tx:5', "Gateway.log",
                                                     timeout=20))
            self.assertGreaterEqual(time.monotonic() - started, 4)
            self.assertNotIn(answered, self.daemon.log("Gateway.log"))
            self.assertTrue(self.daemon.wait_for_log(answered, "Gateway.log", timeout=45))
            self.assertGreaterEqual(time.monotonic() - started, 29)
            self.assertIn("127.0.0.1 [", self.daemon.log("Gateway.log"))

if __name__ == "__main__":
    unittest.main()
