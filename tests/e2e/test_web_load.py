"""The web server under load end to end: slow readers, keep-alive with ab and
wrk, many idle connections and the idle time-out of a kept connection."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

from ixta import LOOPBACK, Daemon, free_port, wait_until
from programs import needs_programs
from webtools import curl, demo_messages

FIXTURES = os.environ.get("ISAPI_FIXTURES", "")
HUGE_SIZE = 100 * 1024 * 1024
BLOCK = hashlib.sha256(b"ixta").digest() * (1 << 15)  # 1 MiB that is no run of one byte


def read_head(s):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return head.decode("latin-1")


def digest_of_rest(s, length, first=b""):
    digest = hashlib.sha256(first)
    got = len(first)
    while got < length:
        chunk = s.recv(min(1 << 20, length - got))
        if not chunk:
            break
        digest.update(chunk)
        got += len(chunk)
    return got, digest.hexdigest()


class WebLoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        files = demo_messages()
        files.update({
            "www/small.htm": "x" * 1024,
            "www/cgi/length.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\nContent-Length: 5\\r\\n\\r\\nhello'\n",
        })
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
HttpPort={cls.port}
ConfigPort={free_port()}

[127.0.0.1]
HttpServer=1

[HTTPSERVER]
HttpBaseDir=www
OrgStatusCodes=1

[EXECUTE]
sh=sh
dll=www/echo.dll

[MIMETYPE]
htm=text/html
bin=application/octet-stream
""", files)
        huge = os.path.join(cls.daemon.folder, "www", "huge.bin")
        with open(huge, "wb") as f:
            for _ in range(HUGE_SIZE // len(BLOCK)):
                f.write(BLOCK)
        cls.huge_digest = hashlib.sha256(BLOCK * (HUGE_SIZE // len(BLOCK))).hexdigest()
        if FIXTURES:
            shutil.copy(os.path.join(FIXTURES, "echo.dll"), os.path.join(cls.daemon.folder, "www", "echo.dll"))
        cls.daemon.start()
        cls.base = f"http://{LOOPBACK}:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def connect(self, receive_buffer=None):
        s = socket.socket()
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(30)
        s.connect((LOOPBACK, self.port))
        self.addCleanup(s.close)
        return s

    def test_stalled_readers_hold_no_worker_and_get_their_whole_file(self):
        readers = []
        for _ in range(3):
            s = self.connect(receive_buffer=65536)
            s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            head = read_head(s)
            self.assertIn("200 OK", head)
            readers.append((s, s.recv(100000)))
        # Two workers, three readers that stopped reading: a small page still
        # comes, long before a stalled reader's send would time out (the bound
        # leaves room for a loaded machine and a sanitized daemon).
        started = time.monotonic()
        self.assertEqual(curl(self.base + "/small.htm"), b"x" * 1024)
        self.assertLess(time.monotonic() - started, 10)
        time.sleep(1)
        for s, first in readers:
            self.assertEqual(digest_of_rest(s, HUGE_SIZE, first), (HUGE_SIZE, self.huge_digest))

    def test_slow_reader_gets_a_large_file_intact(self):
        s = self.connect(receive_buffer=16384)
        s.sendall(b"GET /huge.bin HTTP/1.0\r\n\r\n")
        head = read_head(s)
        self.assertIn("Content-Length: %d" % HUGE_SIZE, head)
        self.assertIn("Connection: close", head)
        digest = hashlib.sha256()
        got = 0
        for _ in range(40):  # a reader that takes small bites with pauses between
            chunk = s.recv(8192)
            digest.update(chunk)
            got += len(chunk)
            time.sleep(0.01)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            digest.update(chunk)
            got += len(chunk)
        self.assertEqual((got, digest.hexdigest()), (HUGE_SIZE, self.huge_digest))

    def test_many_idle_kept_connections_and_a_new_client(self):
        idle = []
        for _ in range(500):
            s = socket.create_connection((LOOPBACK, self.port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(b"GET /small.htm HTTP/1.1\r\nHost: x\r\n\r\n")
            idle.append(s)
        for s in idle:
            head = read_head(s)
            self.assertIn("Connection: Keep-Alive", head)
            self.assertEqual(digest_of_rest(s, 1024)[0], 1024)
        # Served before the kept connections' idle time (15 s) could free a worker.
        started = time.monotonic()
        self.assertEqual(curl(self.base + "/small.htm"), b"x" * 1024)
        self.assertLess(time.monotonic() - started, 8)
        # The kept connections still serve their next request.
        for s in idle[::50]:
            s.sendall(b"GET /small.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertIn("Connection: close", read_head(s))

    def test_kept_connection_ends_quietly_after_its_idle_time(self):
        s = self.connect()
        s.sendall(b"GET /small.htm HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn("200 OK", read_head(s))
        self.assertEqual(digest_of_rest(s, 1024)[0], 1024)
        started = time.monotonic()
        self.assertEqual(s.recv(100), b"")  # closed without an answer
        self.assertGreater(time.monotonic() - started, 13)

    def test_client_decides_whether_the_connection_is_kept(self):
        cases = [
            (b"HTTP/1.1", b"", "Keep-Alive"),
            (b"HTTP/1.1", b"Connection: close\r\n", "close"),
            (b"HTTP/1.0", b"", "close"),
            (b"HTTP/1.0", b"Connection: Keep-Alive\r\n", "Keep-Alive"),
        ]
        for version, field, expected in cases:
            with self.subTest(version=version, field=field):
                s = self.connect()
                s.sendall(b"GET /small.htm " + version + b"\r\nHost: x\r\n" + field + b"\r\n")
                head = read_head(s)
                self.assertIn("Connection: " + expected, head)
                digest_of_rest(s, 1024)
                s.settimeout(2)
                if expected == "close":
                    self.assertEqual(s.recv(10), b"")
                else:
                    s.sendall(b"GET /small.htm " + version + b"\r\nHost: x\r\n" + field + b"\r\n")
                    self.assertIn("200 OK", read_head(s))

    def targets(self):
        paths = ["/small.htm", "/cgi/length.sh"]
        if FIXTURES:
            paths += ["/echo.dll?length", "/echo.dll?chunks"]
        return paths

    @needs_programs("ab")
    def test_ab_keep_alive_without_failures(self):
        for path in self.targets():
            with self.subTest(path=path):
                out = subprocess.run(["ab", "-k", "-n", "300", "-c", "4", self.base + path],
                                     capture_output=True, text=True, timeout=120).stdout
                self.assertRegex(out, r"Failed requests:\s+0\n")
                self.assertRegex(out, r"Complete requests:\s+300\n")
                if not path.endswith("chunks"):  # HTTP/1.0 can't be told where a lengthless answer ends
                    self.assertRegex(out, r"Keep-Alive requests:\s+300\n")

    @needs_programs("wrk")
    def test_wrk_without_errors(self):
        for path in self.targets():
            with self.subTest(path=path):
                out = subprocess.run(["wrk", "-t", "1", "-c", "8", "-d", "1s", self.base + path],
                                     capture_output=True, text=True, timeout=60).stdout
                self.assertNotIn("Socket errors", out)
                self.assertNotIn("Non-2xx", out)
                self.assertRegex(out, r"(\d+) requests in")


if __name__ == "__main__":
    unittest.main()
