"""Relays no client can hold without end: SOCKS relays and proxy CONNECT
tunnels to a target on 192.0.2.10 that reads everything and never closes.
A relay whose client has gone ends at once, a half-closed one after a minute
without a byte, a live one never; one client address gets only its share of
relays, many addresses together leave the services and a fresh address their
descriptors, and the daemon's descriptors (/proc/<pid>/fd) show what it holds."""
import http.client
import os
import smtplib
import socket
import struct
import threading
import time
import unittest

from ixta import Daemon, adapter_ini, free_port, start_with_descriptor_limit, wait_until
from proxytools import ORIGIN, Origin, add_address, connect, pattern, proxy_exchange, read_head
from streamtools import EchoServer, receive_exactly

CAN_ADD_ADDRESSES = add_address(ORIGIN)
SECOND_CLIENT = "127.0.0.2"
# The bound a half-closed relay may stay silent; the test allows for its steps.
HALF_CLOSED_IDLE = 60
SLACK = 20


class Sink(EchoServer):
    """Reads whatever comes and never closes a connection. A connection whose
    first line is "tick" gets a byte every few seconds; "echo" gets back what
    follows it."""

    def __init__(self):
        self.held = []
        super().__init__(ORIGIN)

    def close(self):
        super().close()
        for conn in self.held:
            conn.close()

    @staticmethod
    def tick(conn):
        try:
            while True:
                time.sleep(5)
                conn.sendall(b".")
        except OSError:
            return

    def serve(self, conn):
        self.held.append(conn)
        first = b""
        try:
            while b"\n" not in first and (chunk := conn.recv(4096)):
                first += chunk
            line, _, rest = first.partition(b"\n")
            if line == b"tick":
                threading.Thread(target=self.tick, args=(conn,), daemon=True).start()
            echo = line == b"echo"
            if echo and rest:
                conn.sendall(rest)
            while chunk := conn.recv(65536):
                if echo:
                    conn.sendall(chunk)
        except OSError:
            pass
        # The end of the relay's sending is read, and the connection is kept all the same.


class PopUpstream(Sink):
    """A POP3 server that greets, answers the first line and then reads
    everything and never closes."""

    def serve(self, conn):
        self.held.append(conn)
        try:
            conn.sendall(b"+OK upstream ready\r\n")
            line = b""
            while b"\n" not in line and (chunk := conn.recv(4096)):
                line += chunk
            conn.sendall(b"+OK upstream hello\r\n")
            while conn.recv(65536):
                pass
        except OSError:
            pass


# The descriptor limit of the daemons that bound relays: a few dozen relays.
DESCRIPTOR_LIMIT = 1024


def relay_ini(socks_port, proxy_port, extra_ports="", extra_services="", extra_sections=""):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
SocksServerPort={socks_port}
ProxyServerPort={proxy_port}
ConfigPort={free_port()}
{extra_ports}
[127.0.0.1]
SocksServer=1
ProxyServer=1
{extra_services}
[PROXYSERVER]
AllowDisallow=1
{extra_sections}"""


def socks5_connect(port, target_port, source=None):
    """A SOCKS 5 client with the reply to its CONNECT: (socket, reply code)."""
    s = connect(port, source)
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(ORIGIN) + struct.pack("!H", target_port))
    reply = receive_exactly(s, 12)
    return s, reply[3] if len(reply) == 12 and reply[:2] == b"\x05\x00" else None


def tunnel(port, target_port, source=None):
    """A proxy client with the status of its CONNECT: (socket, status)."""
    s = connect(port, source)
    s.sendall(f"CONNECT {ORIGIN}:{target_port} HTTP/1.1\r\nHost: {ORIGIN}:{target_port}\r\n\r\n".encode())
    head, _ = read_head(s)
    return s, int(head.split(" ")[1]) if head else None


def abort(s):
    """Closes with a reset, as a client that goes away abruptly."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class RelayDaemon:
    """One daemon with SOCKS and the proxy, and the sink behind them; with
    `services`, also the web and SMTP servers, under a low descriptor limit."""

    def __init__(self, test, services=False, udp_target=None):
        self.sink = Sink()
        self.socks_port = free_port()
        self.proxy_port = free_port()
        self.http_port = free_port()
        self.smtp_port = free_port()
        self.udp_port = free_port(socket.SOCK_DGRAM)
        ports = switches = sections = ""
        files = {}
        if services:
            ports += f"HttpPort={self.http_port}\nSmtpServerPort={self.smtp_port}\n"
            switches += "HttpServer=1\nSmtpServer=1\n"
            sections += ("\n[HTTPSERVER]\nHttpBaseDir=www\nUseStdDokumente=1\nStdDokumente=index.htm\n"
                         "\n[MIMETYPE]\nhtm=text/html\n\n[MAILPARAMETER]\nMailBaseDir=mail\n")
            files["www/index.htm"] = "served"
        if udp_target:
            switches += "ExtraGateways=1\n"
            sections += f"\n[UDPGATEWAY]\nGate1={self.udp_port},{ORIGIN},{udp_target}\n"
        self.daemon = Daemon(relay_ini(self.socks_port, self.proxy_port, ports, switches, sections), files)
        test.addCleanup(self.close)
        if services or udp_target:
            start_with_descriptor_limit(self.daemon, DESCRIPTOR_LIMIT)
        else:
            self.daemon.start()
        self.pid = self.daemon.process.pid

    def close(self):
        self.daemon.close()
        self.sink.close()

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def relay(self, kind, source=None):
        """An open relay of the kind ("socks" or "connect") to the sink."""
        if kind == "socks":
            s, code = socks5_connect(self.socks_port, self.sink.port, source)
            assert code == 0, f"SOCKS reply {code}; {self.what_the_daemon_logged()}"
        else:
            s, status = tunnel(self.proxy_port, self.sink.port, source)
            assert status == 200, f"CONNECT status {status}; {self.what_the_daemon_logged()}"
        return s

    def what_the_daemon_logged(self):
        """The ends of the daemon's logs, for a relay refused where none should be."""
        return " ".join(f"{name} ends: {self.daemon.log(name)[-1500:]!r}"
                        for name in ("Server.log", "Socks.log", "Proxy.log"))

    def settled(self):
        """The descriptors held once one relay of each kind has come and gone
        (the first ones open the daemon's log files)."""
        for kind in ("socks", "connect"):
            s = self.relay(kind)
            s.sendall(b"warm\n")
            abort(s)
        time.sleep(1)
        return self.descriptors()


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class RelayEndTest(unittest.TestCase):
    def test_a_client_that_resets_after_its_half_close_frees_its_relay_at_once(self):
        relays = RelayDaemon(self)
        before = relays.settled()
        clients = []
        for kind in ("socks", "connect"):
            for _ in range(20):
                s = relays.relay(kind)
                s.sendall(b"hello\n")
                s.shutdown(socket.SHUT_WR)
                clients.append(s)
        self.assertTrue(wait_until(lambda: relays.descriptors() >= before + 80, timeout=10), relays.descriptors())
        for s in clients:
            abort(s)
        self.assertTrue(wait_until(lambda: relays.descriptors() <= before, timeout=10),
                        f"{relays.descriptors()} descriptors held, {before} before the relays")

    def test_half_closed_relays_end_after_a_minute_of_silence_and_live_ones_never(self):
        relays = RelayDaemon(self)
        # A live relay of each kind holds up to six descriptors.
        before = relays.settled() + 12
        # Half-closed and then closed by their clients: nothing tells the
        # daemon that the clients are gone, only the silence.
        for kind in ("socks", "connect"):
            for _ in range(20):
                s = relays.relay(kind)
                s.sendall(b"hello\n")
                s.shutdown(socket.SHUT_WR)
                s.close()
        last_byte = time.monotonic()
        # Half-closed, but the target sends a byte every few seconds.
        ticking = relays.relay("socks")
        ticking.sendall(b"tick\n")
        ticking.shutdown(socket.SHUT_WR)
        # Open both ways and silent throughout.
        silent = relays.relay("connect")
        silent.sendall(b"echo\n")
        self.assertGreater(relays.descriptors(), before + 40)

        ended = wait_until(lambda: relays.descriptors() <= before, timeout=HALF_CLOSED_IDLE + SLACK)
        self.assertTrue(ended, f"{relays.descriptors()} descriptors held, at most {before} expected")
        self.assertLessEqual(time.monotonic() - last_byte, HALF_CLOSED_IDLE + SLACK)
        # Past the minute, the live relays still carry what comes.
        time.sleep(max(0.0, last_byte + HALF_CLOSED_IDLE + 5 - time.monotonic()))
        ticking.settimeout(15)
        self.assertEqual(ticking.recv(1), b".")
        silent.sendall(b"still here")
        self.assertEqual(receive_exactly(silent, 10), b"still here")
        ticking.close()
        silent.close()


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class RelayShareTest(unittest.TestCase):
    def test_one_address_gets_its_share_of_relays_and_others_are_served(self):
        # With 1,024 descriptors an address's share is a few dozen relays.
        relays = RelayDaemon(self, services=True)
        relays.settled()
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        refused = None
        for _ in range(200):
            s, code = socks5_connect(relays.socks_port, relays.sink.port)
            if code != 0:
                refused = (s, code)
                break
            held.append(s)
        self.assertIsNotNone(refused, "200 relays of one address, none refused")
        s, code = refused
        self.assertEqual(code, 2, "SOCKS 5: not allowed by the server's rules")
        self.assertEqual(s.recv(10), b"")
        s.close()
        self.assertGreaterEqual(len(held), 16)
        # The share covers every relaying service of the address.
        s, status = tunnel(relays.proxy_port, relays.sink.port)
        self.assertEqual(status, 503)
        s.close()
        s = connect(relays.socks_port)
        s.sendall(b"\x04\x01" + struct.pack("!H", relays.sink.port) + socket.inet_aton(ORIGIN) + b"\x00")
        self.assertEqual(receive_exactly(s, 2), b"\x00\x5b")
        s.close()
        # Another address of the network is served meanwhile (and gives its
        # relays back at once: while it holds some, the first address's share is smaller).
        for kind in ("socks", "connect"):
            abort(relays.relay(kind, SECOND_CLIENT))
        # A relay given back makes room again.
        abort(held.pop())

        def admitted():
            s, code = socks5_connect(relays.socks_port, relays.sink.port)
            if code == 0:
                held.append(s)
                return True
            s.close()
            return False

        self.assertTrue(wait_until(admitted, timeout=10))
        self.assertTrue(relays.daemon.wait_for_log("Too many relays from 127.0.0.1 "), relays.daemon.log())
        log = relays.daemon.log()
        self.assertEqual(log.count("Too many relays from 127.0.0.1 "), 1, log)
        self.assertNotIn(f"Too many relays from {SECOND_CLIENT} ", log)


    def test_a_fresh_address_is_served_while_forty_others_hold_their_whole_share(self):
        relays = RelayDaemon(self, services=True)
        relays.settled()
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for n in range(1, 41):
            source = f"127.0.1.{n}"
            for _ in range(100):
                try:
                    s, code = socks5_connect(relays.socks_port, relays.sink.port, source)
                except OSError as error:
                    self.fail(f"{source}'s relay {len(held) + 1} got no answer ({error}): out of descriptors")
                if code != 0:
                    self.assertEqual(code, 2, source)
                    s.close()
                    break
                held.append(s)
            else:
                self.fail(f"{source} held 100 relays, none refused")
        self.assertTrue(relays.daemon.wait_for_log("Too many relays from 127.0.1.40 "), relays.daemon.log())

        fresh = "127.0.2.1"
        web = http.client.HTTPConnection("127.0.0.1", relays.http_port, timeout=10, source_address=(fresh, 0))
        web.request("GET", "/")
        page = web.getresponse()
        self.assertEqual((page.status, page.read()), (200, b"served"))
        web.close()
        with smtplib.SMTP("127.0.0.1", relays.smtp_port, timeout=10, source_address=(fresh, 0)) as mail:
            self.assertEqual(mail.ehlo()[0], 250)
        s, code = socks5_connect(relays.socks_port, relays.sink.port, fresh)
        self.assertEqual(code, 0, "the fresh address's relay")
        s.sendall(b"echo\nthrough")
        self.assertEqual(receive_exactly(s, 7), b"through")
        s.close()
        self.assertNotIn(f"Too many relays from {fresh} ", relays.daemon.log())


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class DatagramShareTest(unittest.TestCase):
    def test_datagrams_from_sixty_addresses_to_a_silent_target_leave_a_fresh_user_the_proxy_and_socks(self):
        # The target reads what comes and never answers.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind((ORIGIN, 0))
        self.addCleanup(silent.close)
        origin = Origin()
        self.addCleanup(origin.close)
        relays = RelayDaemon(self, udp_target=silent.getsockname()[1])
        relays.settled()
        for n in range(2, 62):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                client.bind((f"127.0.0.{n}", 0))
                for _ in range(2):
                    client.sendto(b"query", ("127.0.0.1", relays.udp_port))
        forwarded = 0
        silent.settimeout(3)
        try:
            while True:
                silent.recvfrom(100)
                forwarded += 1
        except socket.timeout:
            pass
        self.assertGreaterEqual(forwarded, 60, "every address's first datagram is forwarded")

        fresh = "127.0.2.1"
        answer = proxy_exchange(relays.proxy_port, f"GET http://{ORIGIN}:{origin.port}/data/100 HTTP/1.0\r\n\r\n"
                                .encode(), source=fresh)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(pattern(100)), answer[:100])
        s, status = tunnel(relays.proxy_port, relays.sink.port, fresh)
        self.assertEqual(status, 200, "the fresh address's CONNECT")
        s.close()
        s, code = socks5_connect(relays.socks_port, relays.sink.port, fresh)
        self.assertEqual(code, 0, "the fresh address's SOCKS relay")
        s.sendall(b"echo\nthrough")
        self.assertEqual(receive_exactly(s, 7), b"through")
        s.close()
        self.assertNotIn("Too many relays", relays.daemon.log())


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class Pop3GatewayShareTest(unittest.TestCase):
    def test_gateway_sessions_to_an_upstream_that_never_closes_count_in_the_share(self):
        upstream = PopUpstream()
        self.addCleanup(upstream.close)
        port = free_port()
        daemon = Daemon(adapter_ini({"PopServerPort": port, "ConfigPort": free_port()}, ["PopServer"],
                                    "[MAILPARAMETER]\nMailBaseDir=mail\nOnlyMailGateway=1\n"))
        self.addCleanup(daemon.close)
        start_with_descriptor_limit(daemon, DESCRIPTOR_LIMIT)
        held = []
        self.addCleanup(lambda: [s.close() for s in held])

        def session(source=None):
            """A gateway session: (socket, the answer to its first line)."""
            s = connect(port, source)
            reader = s.makefile("rb")
            self.assertTrue(reader.readline().startswith(b"+OK "))
            s.sendall(f"USER alice@{ORIGIN}:{upstream.port}\r\n".encode())
            return s, reader.readline()

        refusal = None
        for _ in range(200):
            s, answer = session()
            if answer != b"+OK upstream hello\r\n":
                refusal = answer
                s.close()
                break
            held.append(s)
        self.assertIsNotNone(refusal, f"{len(held)} gateway sessions of one address, none refused")
        self.assertTrue(refusal.startswith(b"-ERR "), refusal)
        self.assertGreaterEqual(len(held), 16)
        self.assertTrue(daemon.wait_for_log("Too many relays from 127.0.0.1 "), daemon.log())
        # Another address is served meanwhile.
        s, answer = session(SECOND_CLIENT)
        self.assertEqual(answer, b"+OK upstream hello\r\n")
        s.close()


if __name__ == "__main__":
    unittest.main()
