"""The daemon's monitor on TCP 4295: password line, status records, live log lines."""
import socket
import ssl
import struct
import unittest

from ixta import LOOPBACK, Daemon, wait_until
from webtools import self_signed_pem

PORT = 4295
SHORT = 36
LONG = 548

# The second adapter's remote control is where the tests make the daemon log
# a line: an address of its own, which no other daemon on the machine shares.
SECOND = "127.0.0.3"
INI = f"""[SERVERADAPTER]
ServerIp=127.0.0.1,{SECOND}
NumberThreads=3

[127.0.0.1]

[{SECOND}]
AdminTool=1
"""


def receive(sock, count, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        try:
            part = sock.recv(count - len(data))
        except (socket.timeout, ssl.SSLError, ConnectionError):
            break
        if not part:
            break
        data += part
    return data


def ask(sock, chunk=b"status\r\n"):
    """Sends one chunk and answers the decoded record, or None when the monitor closed."""
    sock.sendall(chunk)
    head = receive(sock, SHORT)
    if len(head) < SHORT:
        return None
    kind, connections, online, idle, length = struct.unpack("!iiiii", head[:20])
    record = {"kind": kind, "connections": connections, "online": online, "idle": idle,
              "address": head[20:20 + length], "lines": []}
    # A record leaves in one piece; the long form's tail is there with its head.
    tail = receive(sock, LONG - SHORT, timeout=0.5)
    if tail:
        kind2, count = struct.unpack("!ii", tail[:8])
        assert kind2 == 2 and len(tail) == LONG - SHORT, (kind2, len(tail))
        record["lines"] = [line.decode("latin-1") for line in tail[8:].split(b"\0")[:count]]
    return record


class MonitorCase(unittest.TestCase):
    """Runs one daemon per class; its monitor speaks TLS, as the daemon loads TLS at start."""
    files = {}

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(INI, files=dict(cls.files, **{"cert.pem": self_signed_pem().encode()}))
        cls.daemon.start()
        if not cls.daemon.wait_for_log("SSL-Modul geladen."):
            cls.daemon.close()
            raise AssertionError("the daemon did not load TLS")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def connect(self, address=LOOPBACK):
        sock = socket.create_connection((address, PORT), timeout=10)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return context.wrap_socket(sock)


class MonitorWithoutAccessFileTest(MonitorCase):
    def test_local_client_gets_records(self):
        with self.connect() as sock:
            record = ask(sock, b"anything")
            self.assertIsNotNone(record)
            self.assertEqual(record["kind"], 1)
            self.assertGreaterEqual(record["connections"], 1)
            self.assertEqual((record["online"], record["idle"], record["address"]), (0, -1, b"0.0.0.0"))
            self.assertIsNotNone(ask(sock))

    def test_adapter_with_admin_tool_has_a_monitor(self):
        with self.connect(SECOND) as sock:
            record = ask(sock)
            self.assertIsNotNone(record)
            self.assertEqual(record["kind"], 1)

    def test_live_log_lines_arrive(self):
        with self.connect() as sock:
            self.assertIsNotNone(ask(sock))
            # An oversized datagram makes the remote control log a failure line.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                udp.sendto(b"\x00\x01\x01" + b"x" * 597, (SECOND, PORT))
            self.assertTrue(self.daemon.wait_for_log("class CRemote"))
            lines = []

            def collected():
                record = ask(sock)
                lines.extend(record["lines"])
                return any("CRemote" in line for line in lines)

            self.assertTrue(wait_until(collected, timeout=10, step=0.1), (lines, self.daemon.log()))


class MonitorWithAccessFileTest(MonitorCase):
    files = {
        "admin/admin/.htaccess": "AuthName Admin\nAuthUserFile users.pwd\n",
        "users.pwd": "admin:0123456789abcdef\n",
    }

    def test_right_line_is_answered(self):
        with self.connect() as sock:
            record = ask(sock, b"admin:0123456789abcdef\r\n")
            self.assertIsNotNone(record)
            self.assertEqual(record["kind"], 1)

    def test_wrong_line_is_closed_silently(self):
        with self.connect() as sock:
            sock.sendall(b"admin:0123456789abcdeX\r\n")
            self.assertEqual(receive(sock, 1), b"")


if __name__ == "__main__":
    unittest.main()
