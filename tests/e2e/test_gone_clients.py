"""Clients that give up while a relay waits for its far side: a browser's
stop while the origin is silent, a SOCKS client that closes while the
connect hangs. The daemon ends the exchange within seconds: it closes the
far connection (the silent origin reads its end, the hanging connect and a
bound or associated socket go) and gives the address's relay place back."""
import os
import socket
import struct
import subprocess
import threading
import unittest

from ixta import Daemon, free_port, start_with_descriptor_limit, wait_until
from proxytools import ORIGIN, Origin, add_address, connect, pattern, read_head
from streamtools import EchoServer, receive_exactly
from test_pna_proxy import opening, options

CAN_ADD_ADDRESSES = add_address(ORIGIN)
# How long the daemon may take to see a client gone and end its exchange:
# seconds, where the exchanges' own time-outs are minutes.
GONE_WITHIN = 10


class SilentOrigin(EchoServer):
    """Accepts and never answers; with `head`, sends it and half a body
    first. Counts the connections it accepted and those whose end it read."""

    def __init__(self, head=b""):
        self.head = head
        self.ended = 0
        self.held = []
        super().__init__(ORIGIN)

    def serve(self, conn):
        self.held.append(conn)
        try:
            if self.head:
                conn.sendall(self.head)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        self.ended += 1

    def close(self):
        super().close()
        for conn in self.held:
            conn.close()


class Backlogged:
    """A listener whose backlog is full and that never accepts: the SYNs of
    further connects are dropped, and a connect to it hangs."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind((ORIGIN, 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(2):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((ORIGIN, self.port))
            self.fillers.append(s)

    def hanging(self):
        """The connects to it from elsewhere than the fillers that wait for an answer."""
        shown = subprocess.run(["ss", "-Htn", "state", "syn-sent", f"dport = :{self.port}"],
                               capture_output=True, text=True).stdout
        return len(shown.splitlines())

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


def socket_open(kind, port):
    """True while a socket of this namespace has local port `port` (`kind`: "-tl" or "-u")."""
    shown = subprocess.run(["ss", "-Hn", kind + "a", f"sport = :{port}"], capture_output=True, text=True).stdout
    return bool(shown.strip())


def socks5_request(command, target, target_port):
    """A SOCKS 5 client's greeting and request; the first reply follows the
    two bytes of the method's."""
    return (b"\x05\x01\x00\x05" + bytes([command]) + b"\x00\x01" + socket.inet_aton(target)
            + struct.pack("!H", target_port))


def drained(s):
    """The client with everything the daemon sent it read: its close then
    sends an end (FIN), not the reset that unread bytes would make."""
    s.setblocking(False)
    try:
        while s.recv(65536):
            pass
    except BlockingIOError:
        pass
    s.settimeout(10)
    return s


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class GoneClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.silent = SilentOrigin()
        cls.midway = SilentOrigin(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(5000))
        cls.backlogged = Backlogged()
        cls.origin = Origin()
        cls.echo = EchoServer(ORIGIN)
        cls.ports = {name: free_port()
                     for name in ("socks", "proxy", "tcp", "debug", "telnet", "ftp", "pop3", "rtsp", "pna")}
        p = cls.ports
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
SocksServerPort={p['socks']}
ProxyServerPort={p['proxy']}
TelnetGatePort={p['telnet']}
FtpGatePort={p['ftp']}
PopServerPort={p['pop3']}
RtspProxy={p['rtsp']}
PnaProxy={p['pna']}
ConfigPort={free_port()}

[127.0.0.1]
SocksServer=1
ProxyServer=1
ExtraGateways=1
DebugBridge=1
TelnetGateway=1
FtpGateway=1
PopServer=1
RealProxy=1

[PROXYSERVER]
AllowDisallow=1

[TCPGATEWAY]
Gate1={p['tcp']},{ORIGIN},{cls.backlogged.port}

[DEBUGBRIDGE]
VonPort={p['debug']}
NachHost={ORIGIN}
NachPort={cls.backlogged.port}

[MAILPARAMETER]
MailBaseDir=mail
OnlyMailGateway=1
""")
        # A low limit makes an address's share of relays a few dozen.
        start_with_descriptor_limit(cls.daemon, 1024)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        for peer in (cls.silent, cls.midway, cls.backlogged, cls.origin, cls.echo):
            peer.close()

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.daemon.process.pid}/fd"))

    # ---- clients in the middle of their exchange: (socket, far side gone) ----

    def silent_answer(self, request, service="proxy", greeted=False, origin=None, answer=b""):
        """A client whose request went to a silent origin; `greeted`: a
        gateway that greets first and then waits for its target's greeting;
        `answer`: what the client gets before the origin falls silent."""
        origin = origin or self.silent
        accepted = origin.connections
        held = accepted - origin.ended
        s = connect(self.ports[service])
        if greeted:
            self.assertTrue(s.recv(4096))
        s.sendall(request)
        self.assertTrue(wait_until(lambda: origin.connections > accepted), "the origin was never asked")
        self.assertEqual(receive_exactly(s, len(answer)), answer)
        return drained(s), lambda: origin.connections - origin.ended <= held

    def proxy_waiting_for_the_head(self):
        return self.silent_answer(f"GET http://{ORIGIN}:{self.silent.port}/x HTTP/1.1\r\nHost: x\r\n\r\n".encode())

    def proxy_post_waiting_for_the_head(self):
        return self.silent_answer(f"POST http://{ORIGIN}:{self.silent.port}/x HTTP/1.1\r\nHost: x\r\n"
                                  "Content-Length: 3\r\n\r\nx=1".encode())

    def proxy_ftp_fetch(self):
        return self.silent_answer(f"GET ftp://{ORIGIN}:{self.silent.port}/x HTTP/1.1\r\nHost: x\r\n\r\n".encode())

    def proxy_gopher_fetch(self):
        return self.silent_answer(f"GET gopher://{ORIGIN}:{self.silent.port}/1 HTTP/1.1\r\nHost: x\r\n\r\n".encode())

    def rtsp_proxy(self):
        return self.silent_answer(f"OPTIONS rtsp://{ORIGIN}:{self.silent.port}/clip RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                                  .encode(), "rtsp")

    def pna_proxy(self):
        return self.silent_answer(options(self.silent.port, offset=3) + opening(9), "pna")

    def proxy_in_the_body(self):
        # The proxy passes the origin's head and the first piece of the body on as they are.
        return self.silent_answer(f"GET http://{ORIGIN}:{self.midway.port}/x HTTP/1.1\r\nHost: x\r\n\r\n".encode(),
                                  origin=self.midway, answer=self.midway.head)

    def hanging_connect(self, service, request=b""):
        """A client whose relay's connect to the backlogged target hangs."""
        hanging = self.backlogged.hanging()
        s = connect(self.ports[service])
        s.sendall(request)
        self.assertTrue(wait_until(lambda: self.backlogged.hanging() > hanging), "no connect to the target")
        return drained(s), lambda: self.backlogged.hanging() <= hanging

    def proxy_connect(self):
        return self.hanging_connect("proxy", f"CONNECT {ORIGIN}:{self.backlogged.port} HTTP/1.1\r\nHost: x\r\n\r\n"
                                    .encode())

    def socks5_connect(self):
        return self.hanging_connect("socks", socks5_request(1, ORIGIN, self.backlogged.port))

    def socks4_connect(self):
        return self.hanging_connect("socks", b"\x04\x01" + struct.pack("!H", self.backlogged.port)
                                    + socket.inet_aton(ORIGIN) + b"\x00")

    def socks4a_connect(self):
        return self.hanging_connect("socks", b"\x04\x01" + struct.pack("!H", self.backlogged.port)
                                    + b"\x00\x00\x00\x01\x00" + ORIGIN.encode() + b"\x00")

    def socks5_bound(self, command, target, kind):
        """A BIND or UDP ASSOCIATE granted: the client and whether the
        daemon's socket (`kind` for ss) has gone."""
        s = connect(self.ports["socks"])
        s.sendall(socks5_request(command, target, 9))
        reply = receive_exactly(s, 12)
        self.assertEqual(reply[2:4], b"\x05\x00")
        port = struct.unpack("!H", reply[10:12])[0]
        self.assertTrue(socket_open(kind, port))
        return drained(s), lambda: not socket_open(kind, port)

    def socks5_bind(self):
        return self.socks5_bound(2, ORIGIN, "-tl")

    def socks5_associate(self):
        return self.socks5_bound(3, "0.0.0.0", "-u")

    def tcp_gateway(self):
        return self.hanging_connect("tcp")

    def debug_relay(self):
        return self.hanging_connect("debug")

    def telnet_gateway(self):
        return self.hanging_connect("telnet", f"{ORIGIN}:{self.backlogged.port}\r\n".encode())

    def ftp_gateway(self):
        return self.silent_answer(f"USER anonymous@{ORIGIN}:{self.silent.port}\r\n".encode(), "ftp", True)

    def pop3_gateway(self):
        return self.silent_answer(f"USER alice@{ORIGIN}:{self.silent.port}\r\n".encode(), "pop3", True)

    KINDS = ["proxy_waiting_for_the_head", "proxy_post_waiting_for_the_head", "proxy_in_the_body", "proxy_ftp_fetch",
             "proxy_gopher_fetch", "proxy_connect",
             "socks5_connect", "socks4_connect", "socks4a_connect", "socks5_bind", "socks5_associate", "tcp_gateway",
             "debug_relay", "telnet_gateway", "ftp_gateway", "pop3_gateway", "rtsp_proxy", "pna_proxy"]

    def test_every_relay_kind_ends_its_far_side_when_its_client_closes(self):
        for kind in self.KINDS:
            with self.subTest(kind):
                # The second round counts the daemon's descriptors, once the
                # first has opened the kind's log file.
                for _ in range(2):
                    before = self.descriptors()
                    s, far_gone = getattr(self, kind)()
                    self.assertFalse(far_gone())
                    s.close()
                    self.assertTrue(wait_until(far_gone, timeout=GONE_WITHIN), "the far side is still open")
                self.assertTrue(wait_until(lambda: self.descriptors() <= before, timeout=GONE_WITHIN),
                                f"{self.descriptors()} descriptors held, {before} before")

    def test_an_address_that_gives_up_again_and_again_keeps_its_share(self):
        # Far more exchanges than an address's share of relays, each given up
        # while the origin is silent.
        for n in range(80):
            s, far_gone = self.proxy_waiting_for_the_head()
            s.close()
            self.assertTrue(wait_until(far_gone, timeout=GONE_WITHIN), f"exchange {n + 1}'s origin connection")
        # The same address is served: a SOCKS relay and a proxied page.
        s = connect(self.ports["socks"])
        s.sendall(socks5_request(1, ORIGIN, self.echo.port))
        self.assertEqual(receive_exactly(s, 12)[2:4], b"\x05\x00")
        s.sendall(b"through")
        self.assertEqual(receive_exactly(s, 7), b"through")
        s.close()
        with connect(self.ports["proxy"]) as s:
            s.sendall(f"GET http://{ORIGIN}:{self.origin.port}/data/1000 HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            head, body = read_head(s)
            self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
            self.assertEqual(body + receive_exactly(s, 1000 - len(body)), pattern(1000))
        self.assertNotIn("Too many relays from 127.0.0.1 ", self.daemon.log())


if __name__ == "__main__":
    unittest.main()
