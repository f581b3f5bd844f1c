"""Clients that give up while a relay waits for its far side: a browser's
stop while the origin is silent, a SOCKS client that closes while the
connect hangs, a client that sent more (a pipelined request) before it
closed, and a client whose link is cut, so that neither an end nor a reset
ever comes. The daemon ends the exchange within seconds (the vanished
client's with its keep-alive probes shortened for the test): it closes the
far connection (the silent origin reads its end, the hanging connect and a
bound or associated socket go) and gives the address's relay place back."""
import os
import socket
import struct
import subprocess
import threading
import time
import unittest

from childnetwork import ChildNetwork
from ixta import Daemon, free_port, in_own_network_namespace, start_with_descriptor_limit, wait_until
from proxytools import ORIGIN, Origin, add_address, pattern, read_head
from streamtools import EchoServer, receive_exactly
from test_pna_proxy import opening, options

CAN_ADD_ADDRESSES = add_address(ORIGIN)
# How long the daemon may take to see a client gone and end its exchange:
# seconds, where the exchanges' own time-outs are minutes.
GONE_WITHIN = 10
# The vanished client's daemon probes after 2 s without a byte, 3 probes 1 s
# apart, and gives up on bytes unacknowledged for 5 s; what follows allows
# for a busy machine's steps. Its own default is minutes.
KEEPALIVE = "2,1,3"
VANISHED_WITHIN = 40
# Bytes a client sends behind its request before it closes: a pipelined
# request, for the target of a SOCKS client bytes ahead of the reply.
MORE = b"GET /next HTTP/1.1\r\nHost: x\r\n\r\n"


class SilentOrigin(EchoServer):
    """Accepts and never answers; with `head`, sends it and half a body
    first, once `answer` is set when given. Counts the connections it
    accepted and those whose end it read."""

    def __init__(self, head=b"", answer=None):
        self.head = head
        self.answer = answer
        self.ended = 0
        self.held = []
        super().__init__(ORIGIN)

    def serve(self, conn):
        self.held.append(conn)
        try:
            if self.answer:
                self.answer.wait()
            if self.head:
                conn.sendall(self.head)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        self.ended += 1

    def close(self):
        if self.answer:
            self.answer.set()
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
        """The local ends of the connects to it that wait for an answer."""
        shown = subprocess.run(["ss", "-Htn", "state", "syn-sent", f"dport = :{self.port}"],
                               capture_output=True, text=True).stdout
        return {line.split()[2] for line in shown.splitlines()}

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


def socks5_request_by_name(target, target_port):
    """The same for a CONNECT to a host name."""
    return (b"\x05\x01\x00\x05\x01\x00\x03" + bytes([len(target)]) + target.encode()
            + struct.pack("!H", target_port))


class RelayKinds:
    """One daemon with every relay kind on `ADAPTER`, the peers behind them,
    and clients in the middle of their exchange with each kind. The TCP
    gateway "tcp" leads to the backlogged listener, "tcp_relay" to the silent
    origin; the debug relay to the backlogged listener, or with
    `debug_relays` to the silent origin."""

    ADAPTER = "127.0.0.1"
    # The address the clients come from; None: the system's choice.
    source = None

    @classmethod
    def start_daemon(cls, debug_relays=False, env=None):
        cls.silent = SilentOrigin()
        cls.midway = SilentOrigin(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(5000))
        cls.backlogged = Backlogged()
        cls.origin = Origin()
        cls.echo = EchoServer(ORIGIN)
        cls.peers = [cls.silent, cls.midway, cls.backlogged, cls.origin, cls.echo]
        cls.ports = {name: free_port() for name in ("socks", "proxy", "tcp", "tcp_relay", "debug", "telnet", "ftp",
                                                    "pop3", "rtsp", "pna", "http")}
        p = cls.ports
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp={cls.ADAPTER}
NumberThreads=4

[PORTNUMBERS]
SocksServerPort={p['socks']}
ProxyServerPort={p['proxy']}
TelnetGatePort={p['telnet']}
FtpGatePort={p['ftp']}
PopServerPort={p['pop3']}
RtspProxy={p['rtsp']}
PnaProxy={p['pna']}
HttpPort={p['http']}
ConfigPort={free_port()}

[{cls.ADAPTER}]
SocksServer=1
ProxyServer=1
ExtraGateways=1
DebugBridge=1
TelnetGateway=1
FtpGateway=1
PopServer=1
RealProxy=1
HttpServer=1

[PROXYSERVER]
AllowDisallow=1

[HTTPSERVER]
HttpBaseDir=www

[HTTPHOST]
hanging.example=http://{ORIGIN}:{cls.backlogged.port},1
silent.example=http://{ORIGIN}:{cls.silent.port},1

[TCPGATEWAY]
Gate1={p['tcp']},{ORIGIN},{cls.backlogged.port}
Gate2={p['tcp_relay']},{ORIGIN},{cls.silent.port}

[DEBUGBRIDGE]
VonPort={p['debug']}
NachHost={ORIGIN}
NachPort={(cls.silent if debug_relays else cls.backlogged).port}

[MAILPARAMETER]
MailBaseDir=mail
OnlyMailGateway=1
""", {"www/index.htm": "served"})
        # A low limit makes an address's share of relays a few dozen.
        start_with_descriptor_limit(cls.daemon, 1024, env)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        for peer in cls.peers:
            peer.close()

    def descriptors(self):
        """The daemon's sockets: the log files its writer keeps open come and
        go with its batches, not with the relays."""
        folder = f"/proc/{self.daemon.process.pid}/fd"
        sockets = 0
        for fd in os.listdir(folder):
            try:
                sockets += os.readlink(os.path.join(folder, fd)).startswith("socket:")
            except FileNotFoundError:
                pass
        return sockets

    def new_socket(self):
        return socket.socket()

    def client(self, service):
        """A client of the service's port, from `source` when set."""
        s = self.new_socket()
        s.settimeout(10)
        if self.source:
            s.bind((self.source, 0))
        s.connect((self.ADAPTER, self.ports[service]))
        return s

    # ---- clients in the middle of their exchange: (socket, far side gone) ----

    def silent_answer(self, request, service="proxy", greeted=False, origin=None, answer=b""):
        """A client whose request went to a silent origin; `greeted`: a
        gateway that greets first and then waits for its target's greeting;
        `answer`: what the client gets before the origin falls silent."""
        origin = origin or self.silent
        accepted = origin.connections
        held = accepted - origin.ended
        s = self.client(service)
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

    def proxy_tunnel(self):
        return self.silent_answer(f"CONNECT {ORIGIN}:{self.silent.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode(),
                                  answer=b"HTTP/1.1 200 Connection established\r\n\r\n")

    def forward_waiting_for_the_answer(self):
        return self.silent_answer(b"GET /x HTTP/1.1\r\nHost: silent.example\r\n\r\n", "http")

    def tcp_gateway_relaying(self):
        return self.silent_answer(b"", "tcp_relay")

    def debug_relay_relaying(self):
        return self.silent_answer(b"", "debug")

    def socks5_relaying(self):
        accepted = self.silent.connections
        held = accepted - self.silent.ended
        s = self.client("socks")
        s.sendall(socks5_request(1, ORIGIN, self.silent.port))
        self.assertEqual(receive_exactly(s, 12)[2:4], b"\x05\x00")
        self.assertTrue(wait_until(lambda: self.silent.connections > accepted), "the target never took the relay")
        return drained(s), lambda: self.silent.connections - self.silent.ended <= held

    def hanging_connect(self, service, request=b""):
        """A client whose relay's connect to the backlogged target hangs."""
        before = self.backlogged.hanging()
        s = self.client(service)
        s.sendall(request)
        own = wait_until(lambda: self.backlogged.hanging() - before)
        self.assertTrue(own, "no connect to the target")
        return drained(s), lambda: not own & self.backlogged.hanging()

    def proxy_connect(self):
        return self.hanging_connect("proxy", f"CONNECT {ORIGIN}:{self.backlogged.port} HTTP/1.1\r\nHost: x\r\n\r\n"
                                    .encode())

    def forward_connect(self):
        return self.hanging_connect("http", b"GET /x HTTP/1.1\r\nHost: hanging.example\r\n\r\n")

    def socks5_connect(self):
        return self.hanging_connect("socks", socks5_request(1, ORIGIN, self.backlogged.port))

    def socks5_connect_by_name(self):
        return self.hanging_connect("socks", socks5_request_by_name(ORIGIN, self.backlogged.port))

    def socks4_connect(self):
        return self.hanging_connect("socks", b"\x04\x01" + struct.pack("!H", self.backlogged.port)
                                    + socket.inet_aton(ORIGIN) + b"\x00")

    def socks4a_connect(self):
        return self.hanging_connect("socks", b"\x04\x01" + struct.pack("!H", self.backlogged.port)
                                    + b"\x00\x00\x00\x01\x00" + ORIGIN.encode() + b"\x00")

    def socks5_bound(self, command, target, kind):
        """A BIND or UDP ASSOCIATE granted: the client and whether the
        daemon's socket (`kind` for ss) has gone."""
        s = self.client("socks")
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


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class GoneClientTest(RelayKinds, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_daemon()

    def tearDown(self):
        self.source = None

    KINDS = ["proxy_waiting_for_the_head", "proxy_post_waiting_for_the_head", "proxy_in_the_body", "proxy_ftp_fetch",
             "proxy_gopher_fetch", "proxy_connect",
             "socks5_connect", "socks4_connect", "socks4a_connect", "socks5_bind", "socks5_associate", "tcp_gateway",
             "debug_relay", "telnet_gateway", "ftp_gateway", "pop3_gateway", "rtsp_proxy", "pna_proxy",
             "forward_connect", "forward_waiting_for_the_answer"]
    # The kinds whose exchange ends also when the client sent more before
    # its end. The gateways, the streaming proxies and the debug relay carry
    # such bytes (and the end behind them) on to the target once connected.
    GONE_BEHIND_MORE = ["proxy_waiting_for_the_head", "proxy_post_waiting_for_the_head", "proxy_in_the_body",
                        "proxy_ftp_fetch", "proxy_gopher_fetch", "proxy_connect", "socks5_connect",
                        "socks5_connect_by_name", "socks4_connect", "socks4a_connect", "socks5_bind",
                        "socks5_associate", "forward_connect", "forward_waiting_for_the_answer"]

    def test_every_relay_kind_ends_its_far_side_when_its_client_closes(self):
        cases = [(kind, b"") for kind in self.KINDS] + [(kind, MORE) for kind in self.GONE_BEHIND_MORE]
        for kind, more in cases:
            with self.subTest(kind, sent_more=bool(more)):
                # The second round counts the daemon's sockets, once the
                # first has made whatever the kind keeps for later.
                for _ in range(2):
                    before = self.descriptors()
                    s, far_gone = getattr(self, kind)()
                    self.assertFalse(far_gone())
                    # Bytes the daemon doesn't read while it waits for the far side.
                    s.sendall(more)
                    s.close()
                    self.assertTrue(wait_until(far_gone, timeout=GONE_WITHIN), "the far side is still open")
                self.assertTrue(wait_until(lambda: self.descriptors() <= before, timeout=GONE_WITHIN),
                                f"{self.descriptors()} descriptors held, {before} before")

    def fresh_address_is_served(self):
        """A SOCKS relay and a proxied page for the client address."""
        s = self.client("socks")
        s.sendall(socks5_request(1, ORIGIN, self.echo.port))
        self.assertEqual(receive_exactly(s, 12)[2:4], b"\x05\x00")
        s.sendall(b"through")
        self.assertEqual(receive_exactly(s, 7), b"through")
        s.close()
        with self.client("proxy") as s:
            s.sendall(f"GET http://{ORIGIN}:{self.origin.port}/data/1000 HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            head, body = read_head(s)
            self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
            self.assertEqual(body + receive_exactly(s, 1000 - len(body)), pattern(1000))

    def test_an_address_that_gives_up_again_and_again_keeps_its_share(self):
        # Far more exchanges than an address's share of relays, each given up
        # while the origin is silent.
        for n in range(80):
            s, far_gone = self.proxy_waiting_for_the_head()
            s.close()
            self.assertTrue(wait_until(far_gone, timeout=GONE_WITHIN), f"exchange {n + 1}'s origin connection")
        self.fresh_address_is_served()
        self.assertNotIn("Too many relays from 127.0.0.1 ", self.daemon.log())

    def test_fifty_addresses_that_send_more_and_close_leave_every_address_served(self):
        # Held, the places of these exchanges would be far more than the
        # relays' bound over all at 1,024 descriptors: each one after that
        # would be refused (proxy 503, SOCKS reply 2), and a fresh address's too.
        for n in range(1, 51):
            self.source = f"127.0.3.{n}"
            for kind in ("proxy_waiting_for_the_head", "socks4_connect", "socks4a_connect", "socks5_connect_by_name",
                         "forward_connect"):
                try:
                    s, _ = getattr(self, kind)()
                except AssertionError as error:
                    self.fail(f"{kind} of {self.source}: {error}")
                s.sendall(MORE)
                s.close()
        self.source = "127.0.4.1"
        self.fresh_address_is_served()
        self.assertNotIn("Too many relays", self.daemon.log())


@unittest.skipUnless(CAN_ADD_ADDRESSES and in_own_network_namespace(),
                     "needs a network namespace of its own for test addresses and a veth pair")
class VanishedClientTest(RelayKinds, unittest.TestCase):
    """Clients in a namespace of their own whose link goes down in the middle
    of their exchange: nothing they send, not even a reset, reaches the
    daemon any more."""

    ADAPTER = "198.18.7.1"
    CLIENT = "198.18.7.2"

    @classmethod
    def setUpClass(cls):
        cls.network = ChildNetwork("gone0", "gone1", cls.ADAPTER, client_address=cls.CLIENT)
        cls.addClassCleanup(cls.network.close)
        cls.late = SilentOrigin(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(5000),
                                threading.Event())
        cls.addClassCleanup(cls.late.close)
        # The debug relay's target takes its connect: its relay waits, idle.
        cls.start_daemon(debug_relays=True, env={"IXTA_KEEPALIVE": KEEPALIVE})

    def new_socket(self):
        return self.network.client_socket()

    def proxy_answered_after_the_cut(self):
        # The answer goes out to a client that acknowledges nothing any more.
        return self.silent_answer(f"GET http://{ORIGIN}:{self.late.port}/x HTTP/1.1\r\nHost: x\r\n\r\n".encode(),
                                  origin=self.late)

    KINDS = ["proxy_waiting_for_the_head", "proxy_answered_after_the_cut", "proxy_in_the_body", "proxy_tunnel",
             "socks5_relaying", "socks5_connect", "socks5_bind", "socks5_associate", "tcp_gateway_relaying",
             "debug_relay_relaying", "telnet_gateway", "ftp_gateway", "pop3_gateway", "rtsp_proxy", "pna_proxy",
             "forward_waiting_for_the_answer"]

    def test_every_relay_kind_ends_when_its_clients_link_is_cut(self):
        exchanges = {kind: getattr(self, kind)() for kind in self.KINDS}
        self.addCleanup(lambda: [s.close() for s, _ in exchanges.values()])
        self.network.link(False)
        self.late.answer.set()
        # One bound for all: they vanished together.
        deadline = time.monotonic() + VANISHED_WITHIN
        for kind, (_, far_gone) in exchanges.items():
            with self.subTest(kind):
                self.assertTrue(wait_until(far_gone, timeout=max(0.0, deadline - time.monotonic())),
                                "the far side is still open")


if __name__ == "__main__":
    unittest.main()
