"""A right taken away ends every relay it opened at the once-a-minute
recheck, whatever the relay: the proxy's CONNECT tunnel and its plain
responses, SOCKS 4 and 5 and SOCKS 5 UDP, the TCP, UDP, Telnet and FTP
gateways, the RTSP and PNA proxies; the log tells why each ended. Each relay
here is open, and idle or busy, when the right goes."""
import select
import socket
import struct
import threading
import time
import unittest

import test_pna_proxy as pna
import test_rtsp_proxy as rtsp
from ixta import Daemon, free_port, ixta_ini, wait_until
from webtools import demo_messages
from proxytools import ORIGIN, add_address, connect
from streamtools import receive_exactly

CAN_ADD_ADDRESSES = add_address(ORIGIN)

# An address entry for the client's address: proxy and SOCKS, FTP gateway,
# Telnet gateway, RTSP and PNA, TCP and UDP gateways; then the same without them.
GRANTED = "1,127.0.0.1,,1,1,1,1,1,1,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0"
WITHDRAWN = "1,127.0.0.1,,0,0,0,0,0,1,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0"

# The recheck comes a minute after the relay's start or last check; a busy
# machine gets time beyond it.
RECHECK_WAIT = 150


class Origin:
    """A TCP origin on ORIGIN: each connection gets a session of its own."""

    def __init__(self):
        self.listener = socket.create_server((ORIGIN, 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.run, args=(conn,), daemon=True).start()

    def run(self, conn):
        with conn:
            try:
                self.session(conn)
            except OSError:
                return

    @staticmethod
    def session(conn):
        raise NotImplementedError

    def close(self):
        self.listener.close()


class Echo(Origin):
    """Echoes what each connection sends."""

    @staticmethod
    def session(conn):
        while data := conn.recv(4096):
            conn.sendall(data)


class FtpOrigin(Origin):
    """The control connection of an FTP server: greets, takes any login, keeps the session."""

    @staticmethod
    def session(conn):
        replies = {b"USER": b"331 Password please\r\n", b"PASS": b"230 Logged in\r\n"}
        conn.sendall(b"220 ready\r\n")
        for line in conn.makefile("rb"):
            conn.sendall(replies.get(line[:4].upper(), b"200 OK\r\n"))


class Trickle(Origin):
    """An HTTP origin whose answer runs until the close, a piece each half second."""

    @staticmethod
    def session(conn):
        conn.recv(65536)
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
        while True:
            conn.sendall(b"piece\n")
            time.sleep(0.5)


class UdpStream:
    """Answers each sender's first datagram with a stream of datagrams, one each half second."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((ORIGIN, 0))
        self.port = self.socket.getsockname()[1]
        self.running = True
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        senders = set()
        while self.running:
            try:
                _, sender = self.socket.recvfrom(65536)
            except OSError:
                return
            if sender not in senders:
                senders.add(sender)
                threading.Thread(target=self.stream, args=(sender,), daemon=True).start()

    def stream(self, sender):
        try:
            while self.running:
                self.socket.sendto(b"frame", sender)
                time.sleep(0.5)
        except OSError:
            return

    def close(self):
        self.running = False
        self.socket.close()


def closed(sock):
    """The peer has closed (or reset) the connection; what it sent before is read away."""
    try:
        while select.select([sock], [], [], 0)[0]:
            if not sock.recv(65536):
                return True
    except OSError:
        return True
    return False


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class RelayRightsTest(unittest.TestCase):
    def setUp(self):
        self.echo, self.trickle, self.stream = Echo(), Trickle(), UdpStream()
        self.rtsp_server, self.pna_server = rtsp.StubServer(0), pna.StubRealServer()
        self.ftp = FtpOrigin()
        for server in (self.echo, self.trickle, self.stream, self.rtsp_server, self.pna_server, self.ftp):
            self.addCleanup(server.close)
        self.ports = {name: free_port() for name in ("proxy", "socks", "telnet", "ftp", "rtsp", "pna", "tcp")}
        self.ports["udp"] = free_port(socket.SOCK_DGRAM)
        self.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={free_port()}
ProxyServerPort={self.ports["proxy"]}
SocksServerPort={self.ports["socks"]}
TelnetGatePort={self.ports["telnet"]}
FtpGatePort={self.ports["ftp"]}
RtspProxy={self.ports["rtsp"]}
PnaProxy={self.ports["pna"]}

[127.0.0.1]
ProxyServer=1
SocksServer=1
TelnetGateway=1
FtpGateway=1
RealProxy=1
ExtraGateways=1

[PROXYSERVER]
AllowDisallow=1

[TCPGATEWAY]
Gate1={self.ports["tcp"]},{ORIGIN},{self.echo.port}

[UDPGATEWAY]
Gate1={self.ports["udp"]},{ORIGIN},{self.stream.port}

[USERRIGHTS]
ActivateUserRights=1

[USERRIGHTSENTRYS]
User1={GRANTED}
""", demo_messages())
        self.addCleanup(self.daemon.close)
        self.daemon.start()

    def client(self, name):
        sock = socket.create_connection(("127.0.0.1", self.ports[name]), timeout=10)
        self.addCleanup(sock.close)
        return sock

    @staticmethod
    def echoed(sock, data=b"ping"):
        sock.sendall(data)
        receive_until(sock, data)
        return sock

    # ---- each relay, opened and shown working --------------------------------

    def proxy_connect(self):
        sock = self.client("proxy")
        sock.sendall(f"CONNECT {ORIGIN}:{self.echo.port} HTTP/1.1\r\nHost: {ORIGIN}\r\n\r\n".encode())
        self.assertIn(b" 200 ", receive_until(sock, b"\r\n\r\n"))
        return self.echoed(sock)

    def proxy_plain(self):
        sock = self.client("proxy")
        sock.sendall(f"GET http://{ORIGIN}:{self.trickle.port}/ HTTP/1.1\r\nHost: {ORIGIN}\r\n\r\n".encode())
        self.assertIn(b"piece", receive_until(sock, b"piece"))
        return sock

    def socks4(self):
        sock = self.client("socks")
        sock.sendall(b"\x04\x01" + struct.pack("!H", self.echo.port) + socket.inet_aton(ORIGIN) + b"\x00")
        self.assertEqual(receive_exactly(sock, 8)[1], 90)
        return self.echoed(sock)

    def socks5(self):
        sock = self.client("socks")
        sock.sendall(b"\x05\x01\x00")
        self.assertEqual(receive_exactly(sock, 2), b"\x05\x00")
        sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(ORIGIN) + struct.pack("!H", self.echo.port))
        self.assertEqual(receive_exactly(sock, 10)[1], 0)
        return self.echoed(sock)

    def socks5_udp(self):
        sock = self.client("socks")
        sock.sendall(b"\x05\x01\x00")
        self.assertEqual(receive_exactly(sock, 2), b"\x05\x00")
        sock.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + b"\x00\x00")
        reply = receive_exactly(sock, 10)
        self.assertEqual(reply[1], 0)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.settimeout(10)
        relay = (socket.inet_ntoa(reply[4:8]), struct.unpack("!H", reply[8:10])[0])
        udp.sendto(b"\x00\x00\x00\x01" + socket.inet_aton(ORIGIN) + struct.pack("!H", self.stream.port) + b"go", relay)
        self.assertTrue(udp.recvfrom(65536)[0].endswith(b"frame"))
        # The association lives as long as its control connection.
        return sock

    def tcp_gateway(self):
        return self.echoed(self.client("tcp"))

    def telnet_gateway(self):
        sock = self.client("telnet")
        receive_until(sock, b"Eingabe Servername[:Port] : ")
        sock.sendall(f"{ORIGIN}:{self.echo.port}\r\n".encode())
        receive_until(sock, b"\r\n")
        return self.echoed(sock)

    def ftp_gateway(self):
        sock = self.client("ftp")
        receive_until(sock, b"ready")
        sock.sendall(f"USER anonymous@{ORIGIN}:{self.ftp.port}\r\n".encode())
        receive_until(sock, b"331")
        sock.sendall(b"PASS x\r\n")
        receive_until(sock, b"230")
        return sock

    def rtsp_proxy(self):
        sock = self.client("rtsp")
        sock.sendall(f"OPTIONS rtsp://{ORIGIN}:{self.rtsp_server.port}/clip RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
        self.assertIn(b"CSeq: 1", receive_until(sock, b"\r\n\r\n"))
        return sock

    def pna_proxy(self):
        sock = self.client("pna")
        sock.sendall(pna.options(self.pna_server.port, extra=pna.option(5, b"\x01")) + b"tcp only stream")
        self.assertEqual(receive_exactly(sock, 4 + len(pna.SUCCESS)), pna.VERSION + pna.SUCCESS)
        return sock

    def udp_gateway(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.settimeout(10)
        udp.sendto(b"go", ("127.0.0.1", self.ports["udp"]))
        self.assertEqual(udp.recvfrom(65536)[0], b"frame")
        return udp

    # ---- the test --------------------------------------------------------------

    def test_every_relay_ends_at_the_recheck_once_its_right_is_taken(self):
        relays = {
            "HTTP-Proxy CONNECT": self.proxy_connect(), "HTTP-Proxy": self.proxy_plain(), "SOCKS 4": self.socks4(),
            "SOCKS 5": self.socks5(), "SOCKS UDP": self.socks5_udp(), "TCP-Gateway": self.tcp_gateway(),
            "Telnet-Gateway": self.telnet_gateway(), "FTP-Gateway": self.ftp_gateway(),
            "RTSP-Proxy": self.rtsp_proxy(), "PNA-Proxy": self.pna_proxy(),
        }
        frames = self.udp_gateway()
        taken = ixta_ini(self.daemon.folder, "set", "USERRIGHTSENTRYS", "User1", WITHDRAWN,
                         env={"IXTA_LOCK_DIR": self.daemon.folder})
        self.assertEqual(taken.returncode, 0, taken.stderr)
        # New requests are refused at once.
        with connect(self.ports["proxy"]) as sock:
            sock.sendall(f"CONNECT {ORIGIN}:{self.echo.port} HTTP/1.1\r\nHost: {ORIGIN}\r\n\r\n".encode())
            self.assertIn(b" 407 ", receive_until(sock, b"\r\n\r\n"))
        # The running ones end at their recheck. The RTSP proxy ends a relay
        # idle for a minute by itself: its player keeps talking.
        open_relays = dict(relays)
        deadline = time.monotonic() + RECHECK_WAIT
        while open_relays and time.monotonic() < deadline:
            for name in [name for name, sock in open_relays.items() if closed(sock)]:
                del open_relays[name]
            if "RTSP-Proxy" in open_relays:
                try:
                    open_relays["RTSP-Proxy"].sendall(b" ")
                except OSError:
                    del open_relays["RTSP-Proxy"]
            time.sleep(0.5)
        self.assertEqual(sorted(open_relays), [])
        # The UDP gateway's exchange is closed: the stream no longer gets through.
        self.assertTrue(wait_until(lambda: not receives(frames), timeout=RECHECK_WAIT), "frames still relayed")
        log = self.daemon.log()
        for name in ("HTTP-Proxy CONNECT", "HTTP-Proxy", "SOCKS", "SOCKS UDP", "TCP-Gateway", "UDP-Gateway", "Telnet-Gateway",
                     "FTP-Gateway", "RTSP-Proxy", "PNA-Proxy"):
            self.assertIn(f"{name}: Verbindung von 127.0.0.1 beendet, das Recht", log)


def receive_until(sock, mark):
    data = b""
    while mark not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"closed before {mark!r}; got {data!r}")
        data += chunk
    return data


def receives(udp):
    """A datagram arrives within three seconds (a live stream sends two a
    second; those queued before the end are read away one a call)."""
    udp.settimeout(3)
    try:
        udp.recvfrom(65536)
        return True
    except socket.timeout:
        return False


if __name__ == "__main__":
    unittest.main()
