"""Hostile clients end to end: slow heads, TLS clients that stop inside their
handshake, chunked bodies, access files reached through includes and links,
descriptor exhaustion and a flood of bad remote-control datagrams."""
import base64
import os
import re
import resource
import select
import socket
import ssl
import threading
import time
import unittest

from ixta import LOOPBACK, Daemon, cpu_seconds, free_port, remote, wait_until
from webtools import SECRET_DIGEST, client_hello, demo_messages, raw_request, self_signed_pem, web_ini

REMOTE_PORT = 4295
HEAD_TIMEOUT = 60
SLOW_HEADS = 50
PROTECTED = "AuthType Basic\nAuthName Private\nrequire valid-user\nAuthUserFile users/.htpasswd\n"


def status_lines(answer):
    return [line for line in answer.split(b"\r\n") if line.startswith(b"HTTP/1.")]


class SlowHeads:
    """Clients that send a request head one byte every five seconds, and
    when the server closed each of them, counted from its first byte."""

    def __init__(self, port, count):
        self.sockets = [socket.create_connection((LOOPBACK, port), timeout=5) for _ in range(count)]
        self.first_byte = None
        self.closed_after = {}
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        head = b"GET /index.htm HTTP/1.1\r\nHost: localhost\r\n\r\n"
        self.first_byte = time.monotonic()
        deadline = self.first_byte + HEAD_TIMEOUT + 20
        sent = 0
        while len(self.closed_after) < len(self.sockets) and time.monotonic() < deadline:
            for index, s in enumerate(self.sockets):
                if index not in self.closed_after:
                    try:
                        s.send(head[sent % len(head):sent % len(head) + 1])
                    except OSError:
                        self.closed_after[index] = time.monotonic() - self.first_byte
            sent += 1
            self.watch_closes(time.monotonic() + 5)
        for s in self.sockets:
            s.close()

    def watch_closes(self, until):
        while time.monotonic() < until:
            open_ones = [s for i, s in enumerate(self.sockets) if i not in self.closed_after]
            if not open_ones:
                return
            readable, _, _ = select.select(open_ones, [], [], max(0.0, until - time.monotonic()))
            for s in readable:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                # A 408 page may come first; the close follows it.
                if not data:
                    self.closed_after[self.sockets.index(s)] = time.monotonic() - self.first_byte


class HostileWebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port, cls.https_port = free_port(), free_port()
        files = demo_messages()
        files.update({
            "cert.pem": self_signed_pem(),
            "users/.htpasswd": "admin:" + SECRET_DIGEST + "\n",
            "www/index.htm": "public index\n",
            "www/public.txt": "public text\n",
            "www/private/.htaccess": PROTECTED,
            "www/private/secret.txt": "the secret\n",
            "www/page.shtml": '<!--#config errmsg="[refused]" -->'
                              'A<!--#include file="public.txt" -->'
                              'B<!--#include file="private/secret.txt" -->'
                              'C<!--#fsize file="private/secret.txt" -->'
                              'D<!--#flastmod file="private/secret.txt" -->E\n',
            "www/cgi/echo.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\ncat\n",
        })
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
HttpPort={cls.port}
HttpsPort={cls.https_port}
ConfigPort={free_port()}

[127.0.0.1]
HttpServer=1
HttpsServer=1

[HTTPSERVER]
HttpBaseDir=www
HttpsBaseDir=www
OrgStatusCodes=1

[EXECUTE]
sh=sh

[MIMETYPE]
htm=text/html
txt=text/plain
shtml=text/html
""", files)
        www = os.path.join(cls.daemon.folder, "www")
        os.symlink(os.path.join(www, "private", "secret.txt"), os.path.join(www, "link_to_private.txt"))
        os.symlink(os.path.join(www, "private"), os.path.join(www, "private_folder_link"))
        cls.daemon.start()
        assert cls.daemon.wait_for_log("SSL-Modul geladen."), cls.daemon.log()
        # They trickle while the other tests run; their test waits for them.
        cls.slow_heads = SlowHeads(cls.port, SLOW_HEADS)

    @classmethod
    def tearDownClass(cls):
        cls.slow_heads.thread.join(timeout=HEAD_TIMEOUT + 30)
        cls.daemon.close()

    def get(self, path, extra=b""):
        return raw_request(self.port, b"GET " + path.encode() + b" HTTP/1.0\r\nHost: localhost\r\n" + extra + b"\r\n")

    def assert_served(self):
        answer = self.get("/index.htm")
        self.assertTrue(answer.startswith(b"HTTP/1.0 200"), answer[:200])
        self.assertIn(b"public index", answer)

    def test_slow_heads_end_within_the_head_time_out_while_others_are_served(self):
        self.assert_served()
        self.slow_heads.thread.join(timeout=HEAD_TIMEOUT + 30)
        closed = self.slow_heads.closed_after
        self.assertEqual(len(closed), SLOW_HEADS, "connections still open after the head time-out")
        # The time-out counts from the first byte (plus the engine's one-second granularity
        # and one trickle interval for the test to see the close).
        self.assertLess(max(closed.values()), HEAD_TIMEOUT + 8, closed)
        self.assertGreater(min(closed.values()), HEAD_TIMEOUT - 5, closed)
        self.assert_served()

    def test_chunked_request_body_is_never_read_as_requests(self):
        smuggled = b"GET /public.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
        body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
        head = b"POST /cgi/echo.sh HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
        for extra, status in ((b"", b"411"), (b"Content-Length: %d\r\n" % len(body), b"400")):
            with self.subTest(status=status):
                answer = raw_request(self.port, head + extra + b"\r\n" + body + smuggled)
                lines = status_lines(answer)
                self.assertEqual(len(lines), 1, answer)
                self.assertIn(status, lines[0])
                self.assertNotIn(b"public text", answer)
        self.assert_served()

    def test_include_file_obeys_the_access_files_of_the_named_file(self):
        answer = self.get("/page.shtml")
        self.assertIn(b"Apublic text\nB[refused]C[refused]D[refused]E", answer)
        self.assertNotIn(b"the secret", answer)
        login = b"Authorization: Basic " + base64.b64encode(b"admin:secret") + b"\r\n"
        answer = self.get("/page.shtml", login)
        self.assertIn(b"Bthe secret\nC", answer)

    def test_links_into_a_protected_folder_need_its_login(self):
        login = b"Authorization: Basic " + base64.b64encode(b"admin:secret") + b"\r\n"
        for path in ("/link_to_private.txt", "/private_folder_link/secret.txt", "/private/secret.txt"):
            with self.subTest(path=path):
                answer = self.get(path)
                self.assertTrue(answer.startswith(b"HTTP/1.0 401"), answer[:200])
                self.assertNotIn(b"the secret", answer)
                self.assertIn(b"the secret", self.get(path, login))

    def test_tls_clients_silent_after_their_hello_delay_nobody_and_are_closed(self):
        hello = client_hello()
        silent = []
        for _ in range(4):
            s = socket.create_connection((LOOPBACK, self.https_port), timeout=5)
            s.sendall(hello)
            silent.append(s)
        started = time.monotonic()
        with socket.create_connection((LOOPBACK, self.port), timeout=5) as s:
            s.sendall(b"GET /index.htm HTTP/1.0\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.0 200"))
        # Each is closed at the handshake's bound, with nothing but handshake bytes sent.
        for s in silent:
            s.settimeout(30)
            received = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
            s.close()
            self.assertNotIn(b"HTTP/", received)
        self.assertLess(time.monotonic() - started, 25)
        self.assert_served()

    def test_a_tls_client_reset_between_requests_is_closed_without_a_network_error(self):
        def failures():
            # The HTTPS service and the plain one each name their own class.
            return self.daemon.log().count("Server 2 -> class CHttp")

        before = failures()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        for _ in range(3):
            raw = socket.create_connection((LOOPBACK, self.https_port), timeout=10)
            tls = context.wrap_socket(raw, server_hostname="localhost")
            tls.sendall(b"GET /index.htm HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer = b""
            while b"public index" not in answer:
                chunk = tls.recv(65536)
                self.assertTrue(chunk, answer)
                answer += chunk
            # Kept for the next request, the connection is reset instead.
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            tls.close()
        self.assert_served()
        time.sleep(1)
        self.assertEqual(failures(), before, self.daemon.log())

    def test_tls12_offers_only_forward_secret_aead_suites(self):
        def handshake(ciphers):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.set_ciphers(ciphers)
            with socket.create_connection((LOOPBACK, self.https_port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    return tls.cipher()[0]

        for refused in ("AES128-GCM-SHA256", "AES256-SHA256", "AES128-SHA", "ECDHE-RSA-AES128-SHA256"):
            with self.subTest(suite=refused), self.assertRaises(ssl.SSLError):
                handshake(refused)
        for accepted in ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305", "DHE-RSA-AES256-GCM-SHA384"):
            with self.subTest(suite=accepted):
                self.assertEqual(handshake(accepted), accepted)


class RemoteFloodTest(unittest.TestCase):
    def test_a_flood_of_bad_datagrams_leaves_a_few_lines_with_a_count(self):
        daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
ConfigPort={free_port()}

[127.0.0.1]
""")
        self.addCleanup(daemon.close)
        daemon.start()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for sent in range(1000):
                s.sendto(b"\x00\x01\x01" + b"x" * 597, (LOOPBACK, REMOTE_PORT))
                # In bursts the receive buffer takes whole.
                if sent % 50 == 49:
                    time.sleep(0.01)
        self.assertTrue(daemon.wait_for_log("weitere dieser Art ausgelassen"), daemon.log())
        lines = [line for line in daemon.log().splitlines() if "Server 2 -> class CRemote" in line]
        self.assertLessEqual(len(lines), 5, lines)
        counts = [int(n) for line in lines for n in re.findall(r"\[(\d+) weitere dieser Art ausgelassen\]", line)]
        # The datagrams the socket took are in the log: as a line or in a count.
        self.assertGreater(sum(counts) + len(lines), 50, lines)
        self.assertEqual(remote(REMOTE_PORT, 1)[4:13], b"127.0.0.1")


class DescriptorExhaustionTest(unittest.TestCase):
    def test_out_of_descriptors_the_daemon_rests_and_serves_again(self):
        port = free_port()
        daemon = Daemon(web_ini(port), {"www/index.htm": "index\n"})
        self.addCleanup(daemon.close)
        daemon.start()
        pid = daemon.process.pid
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (64, 64))
        clients = []
        try:
            for _ in range(200):
                clients.append(socket.create_connection((LOOPBACK, port), timeout=5))
            self.assertTrue(wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) >= 64))
            ticks = os.sysconf("SC_CLK_TCK")
            before = cpu_seconds(pid, ticks)
            time.sleep(3)
            used = cpu_seconds(pid, ticks) - before
            self.assertLess(used, 0.6, "CPU seconds in 3 s while out of descriptors")
        finally:
            for s in clients:
                s.close()

        def served():
            try:
                return raw_request(port, b"GET /index.htm HTTP/1.0\r\n\r\n", timeout=2).startswith(b"HTTP/1.0 200")
            except OSError:
                return False

        self.assertTrue(wait_until(served, timeout=30), daemon.log())
        # Out of descriptors, the log file can't be opened: the console shows the
        # line, once per shortage, not once per refused accept. A slow machine
        # may free the descriptors and run short again while the closed clients
        # are taken from the queue: a second shortage, with a line of its own.
        daemon.stop()
        self.assertIn(daemon.output().count("no descriptor free (10024)"), (1, 2))


if __name__ == "__main__":
    unittest.main()
