"""The SOCKS server end to end: curl and raw clients through Ixtad to origins on 192.0.2.10."""
import os
import socket
import struct
import subprocess
import threading
import unittest

from ixta import Daemon, free_port, wait_until
from proxytools import ORIGIN, Origin, add_address, connect, half_closed_exchange, pattern
from streamtools import receive_exactly

OUTSIDER = "198.51.100.7"
CAN_ADD_ADDRESSES = add_address(ORIGIN) and add_address(OUTSIDER)
ACCOUNT = "0,{},{},1,1,1,1,1,1,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0"


def socks_ini(port, extra=""):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
SocksServerPort={port}
ConfigPort={free_port()}

[127.0.0.1]
SocksServer=1
{extra}
"""


def curl(*args, timeout=10):
    return subprocess.run(["curl", "-s", "--max-time", str(timeout), *args], capture_output=True, check=False)


def socks5_request(command, address, port):
    return bytes([5, command, 0, 1]) + socket.inet_aton(address) + struct.pack("!H", port)


class UdpEcho:
    """Answers every datagram with "echo:" and the datagram, on the origin address."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((ORIGIN, 0))
        self.port = self.socket.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                data, sender = self.socket.recvfrom(65536)
            except OSError:
                return
            self.socket.sendto(b"echo:" + data, sender)

    def close(self):
        self.socket.close()


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class SocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.port = free_port()
        cls.daemon = Daemon(socks_ini(cls.port))
        cls.daemon.start()
        cls.url = f"http://{ORIGIN}:{cls.origin.port}/data/300000"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.origin.close()

    def test_curl_through_every_socks_version(self):
        for option in ("--socks4", "--socks4a", "--socks5", "--socks5-hostname"):
            with self.subTest(option=option):
                got = curl(option, f"127.0.0.1:{self.port}", self.url)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(got.stdout, pattern(300000))
        self.assertTrue(self.daemon.wait_for_log(f'4 1 "{ORIGIN}" {self.origin.port}', "Socks.log"))
        self.assertTrue(self.daemon.wait_for_log(f'5 1 "{ORIGIN}" {self.origin.port}', "Socks.log"))

    def test_messages_in_pieces_and_bytes_behind_the_request(self):
        with connect(self.port) as s:
            s.sendall(b"\x05")
            s.sendall(b"\x01\x00")
            self.assertEqual(receive_exactly(s, 2), b"\x05\x00")
            request = socks5_request(1, ORIGIN, self.origin.port)
            s.sendall(request[:6])
            s.sendall(request[6:] + b"GET /data/10 HTTP/1.0\r\n\r\n")
            reply = receive_exactly(s, 10)
            self.assertEqual(reply[:4], b"\x05\x00\x00\x01")
            answer = b""
            while not answer.endswith(pattern(10)) and (chunk := s.recv(65536)):
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)

    def test_a_client_that_ends_its_sending_still_gets_the_answer(self):
        s = connect(self.port)
        s.settimeout(30)
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(receive_exactly(s, 2), b"\x05\x00")
        s.sendall(socks5_request(1, ORIGIN, self.origin.port))
        self.assertEqual(receive_exactly(s, 10)[:2], b"\x05\x00")
        answer = half_closed_exchange(self.port, b"GET /data/100000 HTTP/1.1\r\nHost: x\r\n\r\n", conn=s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        self.assertTrue(answer.endswith(pattern(100000)))

    def fetch_through_socks(self, size):
        with connect(self.port) as s:
            s.sendall(b"\x05\x01\x00" + socks5_request(1, ORIGIN, self.origin.port)
                      + f"GET /data/{size} HTTP/1.0\r\n\r\n".encode())
            self.assertEqual(receive_exactly(s, 12)[2:4], b"\x05\x00")
            answer = b""
            while not answer.endswith(pattern(size)) and (chunk := s.recv(65536)):
                answer += chunk
            return answer

    def test_relayed_connections_leave_no_descriptor_behind(self):
        pid = self.daemon.process.pid

        def descriptors():
            return len(os.listdir(f"/proc/{pid}/fd"))

        # The first relay opens what the daemon keeps (logs); a relay's own
        # descriptors, its pipes among them, close with it.
        self.assertTrue(self.fetch_through_socks(1000).endswith(pattern(1000)))
        before = descriptors()
        for _ in range(40):
            self.assertTrue(self.fetch_through_socks(200000).endswith(pattern(200000)))
        self.assertTrue(wait_until(lambda: descriptors() <= before, timeout=30), f"{descriptors()} > {before}")

    def test_refusals_are_answered_once_in_the_clients_version(self):
        closed = socket.socket()
        closed.bind((ORIGIN, 0))
        dead_port = closed.getsockname()[1]
        closed.close()
        cases = [
            # SOCKS 4 to this machine, and to a port nobody listens on: 91.
            (b"\x04\x01" + struct.pack("!H", 80) + socket.inet_aton("127.0.0.1") + b"u\x00", b"\x00\x5b", 8),
            (b"\x04\x01" + struct.pack("!H", dead_port) + socket.inet_aton(ORIGIN) + b"\x00", b"\x00\x5b", 8),
            # SOCKS 5: this machine 2, nobody listening 4, IPv6 8, an unknown command 7.
            (b"\x05\x01\x00" + socks5_request(1, "127.0.0.1", 80), b"\x05\x00\x05\x02", 12),
            (b"\x05\x01\x00" + socks5_request(1, ORIGIN, dead_port), b"\x05\x00\x05\x04", 12),
            (b"\x05\x01\x00\x05\x01\x00\x04" + bytes(18), b"\x05\x00\x05\x08", 12),
            (b"\x05\x01\x00" + socks5_request(9, ORIGIN, 80), b"\x05\x00\x05\x07", 12),
        ]
        for message, start, size in cases:
            with self.subTest(message=message), connect(self.port) as s:
                s.sendall(message)
                reply = receive_exactly(s, size)
                self.assertEqual(reply[:len(start)], start)
                self.assertEqual(len(reply), size)
                self.assertEqual(s.recv(100), b"")  # nothing more, then the close

    def test_an_over_long_message_and_a_stranger_are_closed_without_reply(self):
        with connect(self.port) as s:
            s.sendall(b"\x04\x01\x00\x50\x01\x02\x03\x04" + b"u" * 600)
            self.assertEqual(s.recv(100), b"")
        with connect(self.port, source=OUTSIDER) as s:
            s.sendall(b"\x05\x01\x00")
            try:
                self.assertEqual(s.recv(100), b"")
            except ConnectionResetError:
                pass

    def test_udp_association_relays_and_drops_strangers(self):
        echo = UdpEcho()
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        udp.settimeout(5)
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.settimeout(1)
        try:
            with connect(self.port) as control:
                control.sendall(b"\x05\x01\x00")
                self.assertEqual(receive_exactly(control, 2), b"\x05\x00")
                control.sendall(socks5_request(3, "0.0.0.0", 0))
                reply = receive_exactly(control, 10)
                self.assertEqual(reply[:2], b"\x05\x00")
                relay = (socket.inet_ntoa(reply[4:8]), struct.unpack("!H", reply[8:10])[0])
                header = b"\x00\x00\x00\x01" + socket.inet_aton(ORIGIN) + struct.pack("!H", echo.port)
                udp.sendto(header + b"ping", relay)
                data, sender = udp.recvfrom(65536)
                self.assertEqual(sender, relay)
                self.assertEqual(data, header + b"echo:ping")
                # A name in the header is looked up off the worker.
                named = b"\x00\x00\x00\x03" + bytes([len(ORIGIN)]) + ORIGIN.encode() + struct.pack("!H", echo.port)
                udp.sendto(named + b"by name", relay)
                self.assertEqual(udp.recvfrom(65536)[0], header + b"echo:by name")
                # Another port of the client's address is not the client.
                stranger.sendto(header + b"intruder", relay)
                # A fragment is dropped.
                udp.sendto(b"\x00\x00\x01\x01" + header[4:] + b"fragment", relay)
                udp.sendto(b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", 9) + b"x", relay)
                udp.sendto(header + b"after", relay)
                self.assertEqual(udp.recvfrom(65536)[0], header + b"echo:after")
                with self.assertRaises(socket.timeout):
                    udp.recvfrom(65536)
        finally:
            udp.close()
            stranger.close()
            echo.close()

    def test_bind_takes_only_the_named_connector(self):
        with connect(self.port) as s:
            s.sendall(b"\x04\x02\x00\x00" + socket.inet_aton(ORIGIN) + b"\x00")
            first = receive_exactly(s, 8)
            self.assertEqual(first[:2], b"\x00\x5a")
            port = struct.unpack("!H", first[2:4])[0]
            address = socket.inet_ntoa(first[4:8])
            # A connection from elsewhere doesn't take the slot.
            with socket.create_connection((address, port), timeout=5, source_address=("127.0.0.1", 0)) as other:
                other.settimeout(2)
                try:
                    self.assertEqual(other.recv(10), b"")
                except (ConnectionResetError, socket.timeout):
                    pass
            with socket.create_connection((address, port), timeout=5, source_address=(ORIGIN, 0)) as peer:
                second = receive_exactly(s, 8)
                self.assertEqual(second[:2], b"\x00\x5a")
                self.assertEqual(socket.inet_ntoa(second[4:8]), ORIGIN)
                self.assertEqual(struct.unpack("!H", second[2:4])[0], peer.getsockname()[1])
                peer.sendall(b"from peer")
                self.assertEqual(receive_exactly(s, 9), b"from peer")
                s.sendall(b"to peer")
                self.assertEqual(receive_exactly(peer, 7), b"to peer")


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class SocksRightsTest(unittest.TestCase):
    """Rights on: no address entry, so SOCKS 4 is refused and SOCKS 5 must log in."""

    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.port = free_port()
        no_proxy = "0,{},{},0,1,1,1,1,1,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0"
        extra = f"""
[USERRIGHTS]
ActivateUserRights=1

[USERRIGHTSENTRYS]
User1={ACCOUNT.format("anna", "secret")}
User2={ACCOUNT.format("bert", "right")}
User3={no_proxy.format("carl", "pw")}
"""
        cls.daemon = Daemon(socks_ini(cls.port, extra))
        cls.daemon.start()
        cls.url = f"http://{ORIGIN}:{cls.origin.port}/data/1000"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.origin.close()

    # A login admits its client address for a while: each test's client
    # comes from an address of its own.
    def test_socks4_is_refused_with_93(self):
        with connect(self.port, source="127.0.0.2") as s:
            s.sendall(b"\x04\x01\x00\x50" + socket.inet_aton(ORIGIN) + b"\x00")
            self.assertEqual(receive_exactly(s, 8), b"\x00\x5d\x00\x50" + socket.inet_aton(ORIGIN))

    def test_logins_and_the_guard(self):
        proxy = f"socks5://127.0.0.1:{self.port}"
        good = curl("-x", proxy, "--interface", "127.0.0.5", "--proxy-user", "anna:secret", self.url)
        self.assertEqual(good.stdout, pattern(1000))
        # A user without the proxy right gets no further than the login.
        carl = curl("-x", proxy, "--interface", "127.0.0.6", "--proxy-user", "carl:pw", self.url)
        self.assertNotEqual(carl.returncode, 0)
        bert = ["-x", proxy, "--interface", "127.0.0.7"]
        for _ in range(3):
            self.assertNotEqual(curl(*bert, "--proxy-user", "bert:wrong", self.url).returncode, 0)
        self.assertNotEqual(curl(*bert, "--proxy-user", "bert:right", self.url).returncode, 0)
        with connect(self.port, source="127.0.0.3") as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(receive_exactly(s, 2), b"\x05\xff")
        self.assertNotIn("wrong", self.daemon.log() + self.daemon.log("Socks.log"))


if __name__ == "__main__":
    unittest.main()
