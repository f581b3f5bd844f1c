"""The daemon's monitor on TCP 4295: password line, status records, live log lines."""
import socket
import struct
import unittest

from ixta import LOOPBACK, Daemon, remote, wait_until

PORT = 4295
SHORT = 36
LONG = 548

INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=3

[127.0.0.1]
"""


def receive(sock, count, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        try:
            part = sock.recv(count - len(data))
        except socket.timeout:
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


def connect():
    return socket.create_connection((LOOPBACK, PORT), timeout=10)


class MonitorWithoutAccessFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(INI)
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def test_local_client_gets_records(self):
        with connect() as sock:
            record = ask(sock, b"anything")
            self.assertIsNotNone(record)
            self.assertEqual(record["kind"], 1)
            self.assertGreaterEqual(record["connections"], 1)
            self.assertEqual((record["online"], record["idle"], record["address"]), (0, -1, b"0.0.0.0"))
            self.assertIsNotNone(ask(sock))

    def test_live_log_lines_arrive(self):
        with connect() as sock:
            self.assertIsNotNone(ask(sock))
            # An oversized datagram makes the remote control log a failure line.
            remote(PORT, 0, raw=b"\x00\x01\x01" + b"x" * 597, timeout=0.5)
            lines = []

            def collected():
                record = ask(sock)
                lines.extend(record["lines"])
                return any("CRemote" in line for line in lines)

            self.assertTrue(wait_until(collected, timeout=10, step=0.1), lines)


class MonitorWithAccessFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(INI, files={
            "admin/admin/.htaccess": "AuthName Admin\nAuthUserFile users.pwd\n",
            "users.pwd": "admin:0123456789abcdef\n",
        })
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def test_right_line_is_answered(self):
        with connect() as sock:
            record = ask(sock, b"admin:0123456789abcdef\r\n")
            self.assertIsNotNone(record)
            self.assertEqual(record["kind"], 1)

    def test_wrong_line_is_closed_silently(self):
        with connect() as sock:
            sock.sendall(b"admin:0123456789abcdeX\r\n")
            self.assertEqual(receive(sock, 1), b"")


if __name__ == "__main__":
    unittest.main()
