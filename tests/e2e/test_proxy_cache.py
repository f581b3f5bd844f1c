"""The proxy's disk cache end to end: curl through Ixtad to http.server origins on 192.0.2.10."""
import glob
import http.server
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from ixta import Daemon, free_port, wait_until
from proxytools import MIXED_BODY, ORIGIN, add_address, cache_ini

LAST_MODIFIED = "Sun, 06 Nov 1994 08:49:37 GMT"
# Clients that revalidate one cached URL at the same time.
TOGETHER = 8
# Revalidations of one cached URL, one after the other.
REVALIDATIONS = 5


def cache_name(key, n=1):
    """The cache file of a key: the ELF hash over its bytes taken as signed."""
    h = 0
    for byte in key.encode("latin-1"):
        c = byte - 256 if byte >= 128 else byte
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return f"{h:08x}.{n}"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.do_GET()

    def do_GET(self):
        self.server.seen.append((self.command, self.path, dict(self.headers)))
        path = self.path.split("?")[0]
        body = f"{self.server.label} {path}\n".encode()
        extra = {}
        for sized in ("/size/", "/slow/"):
            if path.startswith(sized):
                size = int(path[len(sized):])
                body = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
        if path == "/cookie":
            extra["Set-Cookie"] = "id=1"
        if path == "/nostore":
            extra["Cache-Control"] = "no-store"
        if path in ("/private", "/cookiepage"):
            # One page per user, and a 304 to whoever asks with its date.
            user = self.headers.get("X-User") or (self.headers.get("Cookie") or "").partition("user=")[2]
            body = f"private page of {user}\n".encode()
        if path == "/private":
            extra["Cache-Control"] = "max-age=0, no-cache, no-store, must-revalidate, private"
        if path == "/growing":
            self.send_growing()
            return
        if path == "/together" and self.headers.get("If-Modified-Since"):
            # Revalidations are answered only once all of them are open at once.
            try:
                self.server.together.wait()
            except threading.BrokenBarrierError:
                self.send_error(500)
                return
        if path == "/pieces":
            for piece in (b"HTTP/1.1 200 OK\r\nLast-Modified: " + LAST_MODIFIED.encode() + b"\r\nCont",
                          b"ent-Length: 6\r\n\r", b"\npie", b"ces"):
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(0.05)
            return
        if path == "/bare-lf":
            self.send_bare_lf()
            return
        if path in ("/chunked", "/chunked-first") and self.headers.get("If-Modified-Since") == LAST_MODIFIED:
            self.wfile.write(b"HTTP/1.1 304 Not Modified\r\n\r\n")
            return
        if path in ("/chunked", "/chunked-first"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nLast-Modified: " + LAST_MODIFIED.encode() +
                             b"\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
            self.wfile.flush()
            time.sleep(0.1)
            self.wfile.write(b"6\r\n world\r\n0\r\n\r\n")
            return
        if path == "/closing":
            extra["Connection"] = "close"
        if self.headers.get("If-Modified-Since") == LAST_MODIFIED and path not in ("/cookie", "/nostore"):
            self.send_response(304)
            self.send_header("Content-Length", "0")
            for name, value in extra.items():
                self.send_header(name, value)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Last-Modified", LAST_MODIFIED)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        if path.startswith("/slow/"):
            # Slow enough for a second client to ask meanwhile, or to hang up.
            for offset in range(0, len(body), 65536):
                self.wfile.write(body[offset:offset + 65536])
                self.wfile.flush()
                time.sleep(0.05)
        else:
            self.wfile.write(body)


    def send_bare_lf(self):
        """Head lines ended by a bare LF, the body's empty CR LF lines in the same piece."""
        if self.headers.get("If-Modified-Since") == LAST_MODIFIED:
            self.wfile.write(b"HTTP/1.1 304 Not Modified\n\n")
            return
        self.wfile.write(b"HTTP/1.1 200 OK\nLast-Modified: " + LAST_MODIFIED.encode() + b"\nContent-Length: " +
                         str(len(MIXED_BODY)).encode() + b"\n\n" + MIXED_BODY)

    def send_growing(self):
        """A stream that grows until the test releases it."""
        self.wfile.write(b"HTTP/1.1 200 OK\r\nLast-Modified: " + LAST_MODIFIED.encode() +
                         b"\r\nTransfer-Encoding: chunked\r\n\r\n")
        while not self.server.release.wait(0.05):
            try:
                self.wfile.write(b"6\r\nmore.\n\r\n")
                self.wfile.flush()
            except OSError:
                return
        self.wfile.write(b"0\r\n\r\n")


class OriginServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, label):
        super().__init__((ORIGIN, port), Handler)
        self.label = label
        self.seen = []
        self.release = threading.Event()
        self.together = threading.Barrier(TOGETHER, timeout=60)
        self.accepted = 0
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def get_request(self):
        request = super().get_request()
        self.accepted += 1
        return request


def curl(proxy, *args, timeout=10):
    return subprocess.run(["curl", "-s", "--max-time", str(timeout), "-x", proxy, *args],
                          capture_output=True, check=False)


CAN_ADD = add_address(ORIGIN)


class CacheCase(unittest.TestCase):
    extra = ""

    @classmethod
    def setUpClass(cls):
        cls.origin = OriginServer(80, "port80")
        cls.other = OriginServer(8080, "port8080")
        cls.port = free_port()
        cls.daemon = Daemon(cache_ini(cls.port, "cache", cls.extra))
        cls.cache = os.path.join(cls.daemon.folder, "cache")
        os.makedirs(cls.cache)
        cls.daemon.start()
        cls.proxy = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        for server in (cls.origin, cls.other):
            server.shutdown()
            server.server_close()

    def get(self, url, *args):
        return curl(self.proxy, *args, url)

    def cached(self, key):
        path = os.path.join(self.cache, cache_name(key))
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_cached(self, key):
        self.assertTrue(wait_until(lambda: self.cached(key) is not None, 5), key)
        return self.cached(key)

    def get_then_another(self, url, *args):
        """url's body, fetched before a second page over the same client connection: once
        that page is in, the proxy has finished url's exchange, its cache file included."""
        ended = b"[1]port80 /another\n[0]"
        answer = curl(self.proxy, *args, "-w", "[%{num_connects}]", url, f"http://{ORIGIN}/another").stdout
        self.assertTrue(answer.endswith(ended), answer[-200:])
        return answer[:-len(ended)]


@unittest.skipUnless(CAN_ADD, "needs a network namespace of its own to add test addresses")
class ProxyCacheTest(CacheCase):
    def test_second_get_is_served_from_the_cache_file(self):
        url = f"http://{ORIGIN}/page"
        first = self.get(url, "-i").stdout
        stored = self.wait_cached(f"{ORIGIN}/page")
        self.assertTrue(stored.startswith(f"{ORIGIN}/page\r\nHTTP/1.1 200 OK\r\n".encode()), stored)
        self.assertTrue(stored.endswith(b"port80 /page\n"), stored)
        second = self.get(url, "-i").stdout
        # The origin was asked with the cached date and answered 304; the client got the file,
        # its head telling its age.
        self.assertEqual(self.origin.seen[-1][2].get("If-Modified-Since"), LAST_MODIFIED)
        head, _, body = stored.split(b"\r\n", 1)[1].partition(b"\r\n\r\n")
        self.assertRegex(second, re.escape(head) + rb"\r\nAge: \d+\r\n\r\n" + re.escape(body) + b"$")
        self.assertEqual(first.split(b"\r\n\r\n")[1], second.split(b"\r\n\r\n")[1])

        # The client's own copy is current.
        answer = self.get(url, "-i", "-z", LAST_MODIFIED).stdout
        self.assertTrue(answer.startswith(b"HTTP/1.1 304 NotModified\r\n"), answer)

    def test_what_must_not_be_cached_leaves_no_file(self):
        cases = [
            ("/post", ["--data", "a=b"]),
            ("/nostore", []),
            ("/askednostore", ["-H", "Cache-Control: no-store"]),
            ("/cookie", []),
            ("/authorized", ["-H", "Authorization: Basic eDp5"]),
        ]
        for path, args in cases:
            answer = self.get_then_another(f"http://{ORIGIN}{path}", *args)
            self.assertEqual(answer, f"port80 {path}\n".encode(), path)
            self.assertIsNone(self.cached(f"{ORIGIN}{path}"), path)

    def test_response_above_the_file_limit_is_relayed_whole_and_not_kept(self):
        size = 1536 * 1024
        answer = self.get_then_another(f"http://{ORIGIN}/size/{size}")
        self.assertEqual(len(answer), size)
        self.assertIsNone(self.cached(f"{ORIGIN}/size/{size}"))
        self.assertEqual(glob.glob(os.path.join(self.cache, "*.tmp")), [])

    def test_two_clients_at_once_get_the_same_bytes(self):
        url = f"http://{ORIGIN}/slow/{600 * 1024}"
        results = [None, None]

        def fetch(i):
            results[i] = self.get(url).stdout
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(2)]
        threads[0].start()
        time.sleep(0.2)
        threads[1].start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(results[0]), 600 * 1024)
        self.assertEqual(results[0], results[1])
        # The second found the file busy and was relayed without the cache.
        asked = [seen for seen in self.origin.seen if seen[1] == f"/slow/{600 * 1024}"]
        self.assertEqual(len(asked), 2)
        self.assertIsNone(asked[1][2].get("If-Modified-Since"))

    def test_clients_of_one_cached_url_are_served_from_it_side_by_side(self):
        url = f"http://{ORIGIN}/together"
        self.assertEqual(self.get(url).stdout, b"port80 /together\n")
        self.wait_cached(f"{ORIGIN}/together")
        asked = len(self.origin.seen)
        results = [None] * TOGETHER

        def fetch(i):
            results[i] = curl(self.proxy, url, timeout=90).stdout
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(TOGETHER)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [b"port80 /together\n"] * TOGETHER)
        # Every one revalidated the copy while the others did: none was
        # turned away to a plain relay by another's open entry.
        dates = [seen[2].get("If-Modified-Since") for seen in self.origin.seen[asked:] if seen[1] == "/together"]
        self.assertEqual(dates, [LAST_MODIFIED] * TOGETHER)

    def test_revalidations_one_after_another_share_one_origin_connection(self):
        # An origin of its own: no connection kept from another test.
        origin = OriginServer(8081, "port8081")
        try:
            for path, kept in (("/kept", True), ("/closing", False)):
                url = f"http://{ORIGIN}:8081{path}"
                self.assertEqual(self.get(url).stdout, f"port8081 {path}\n".encode())
                self.wait_cached(f"{ORIGIN}:8081{path}")
                accepted = origin.accepted
                for _ in range(REVALIDATIONS):
                    self.assertEqual(self.get(url).stdout, f"port8081 {path}\n".encode(), path)
                    # A connection that carried a 304 serves again once it has
                    # stayed quiet for its settle time (10 ms).
                    time.sleep(0.1)
                dates = [seen[2].get("If-Modified-Since") for seen in origin.seen if seen[1] == path]
                self.assertEqual(dates, [None] + [LAST_MODIFIED] * REVALIDATIONS, path)
                # A connection the origin closes after its answer is not kept.
                self.assertEqual(origin.accepted - accepted, 0 if kept else REVALIDATIONS, path)
            self.assertEqual(origin.accepted, 1 + REVALIDATIONS)
        finally:
            origin.shutdown()
            origin.server_close()

    def test_a_second_client_of_a_growing_url_is_served_at_once(self):
        request = f"GET http://{ORIGIN}/growing HTTP/1.1\r\nHost: {ORIGIN}\r\n\r\n".encode()
        self.origin.release.clear()
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as first, \
                 socket.create_connection(("127.0.0.1", self.port), timeout=30) as second:
                first.sendall(request)
                self.assertIn(b"200 OK", first.recv(65536))
                second.sendall(request)
                # While the first download still runs, the second gets its own.
                got = b""
                while b"more." not in got:
                    chunk = second.recv(65536)
                    self.assertTrue(chunk, got)
                    got += chunk
                self.assertFalse(self.origin.release.is_set())
        finally:
            self.origin.release.set()

    def test_private_pages_stay_with_their_user(self):
        for path, field in (("/private", "X-User: {}"), ("/cookiepage", "Cookie: user={}")):
            for user in ("alice", "bob"):
                answer = self.get(f"http://{ORIGIN}{path}", "-H", field.format(user))
                self.assertEqual(answer.stdout, f"private page of {user}\n".encode(), path)
                # Nothing kept, so the origin was never asked to confirm alice's copy for bob.
                self.assertIsNone(self.origin.seen[-1][2].get("If-Modified-Since"), path)
            self.assertIsNone(self.cached(f"{ORIGIN}{path}"), path)

    def test_ports_80_and_8080_are_different_entries(self):
        self.assertEqual(self.get(f"http://{ORIGIN}/both").stdout, b"port80 /both\n")
        self.assertEqual(self.get(f"http://{ORIGIN}:8080/both").stdout, b"port8080 /both\n")
        self.assertTrue(self.wait_cached(f"{ORIGIN}/both").endswith(b"port80 /both\n"))
        self.assertTrue(self.wait_cached(f"{ORIGIN}:8080/both").endswith(b"port8080 /both\n"))
        self.assertEqual(self.get(f"http://{ORIGIN}:8080/both").stdout, b"port8080 /both\n")
        self.assertEqual(self.get(f"http://{ORIGIN}/both").stdout, b"port80 /both\n")

    def test_heads_in_pieces_and_chunked_bodies_are_stored_whole(self):
        self.assertEqual(self.get(f"http://{ORIGIN}/pieces").stdout, b"pieces")
        stored = self.wait_cached(f"{ORIGIN}/pieces")
        self.assertTrue(stored.endswith(b"Content-Length: 6\r\n\r\npieces"), stored)
        self.assertEqual(self.get(f"http://{ORIGIN}/chunked").stdout, b"hello world")
        stored = self.wait_cached(f"{ORIGIN}/chunked")
        self.assertTrue(stored.endswith(b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), stored)
        # From the cache to an HTTP/1.0 client: the data alone, ended by the close.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(f"GET http://{ORIGIN}/chunked HTTP/1.0\r\n\r\n".encode())
            answer = s.makefile("rb").read()
        self.assertEqual(self.origin.seen[-1][2].get("If-Modified-Since"), LAST_MODIFIED)
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertNotIn(b"Transfer-Encoding", head)
        self.assertRegex(head, rb"\r\nAge: \d+(\r\n|$)")
        self.assertEqual(body, b"hello world")

    def test_a_bare_lf_head_keeps_its_whole_body_in_the_file_and_the_hit(self):
        url = f"http://{ORIGIN}/bare-lf"
        self.assertEqual(self.get_then_another(url), MIXED_BODY)
        stored = self.wait_cached(f"{ORIGIN}/bare-lf")
        self.assertTrue(stored.endswith(b"\r\n\r\n" + MIXED_BODY), stored)
        second = self.get(url, "-i").stdout
        # Confirmed by the origin's 304, served from the file.
        self.assertEqual(self.origin.seen[-1][2].get("If-Modified-Since"), LAST_MODIFIED)
        self.assertRegex(second, rb"\r\nAge: \d+\r\n\r\n" + re.escape(MIXED_BODY) + b"$")

    def test_an_http10_client_first_to_ask_gets_the_data_and_the_file_the_chunks(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(f"GET http://{ORIGIN}/chunked-first HTTP/1.0\r\nConnection: keep-alive\r\n\r\n".encode())
            answer = s.makefile("rb").read()
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertNotIn(b"transfer-encoding", head.lower())
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual(body, b"hello world")
        stored = self.wait_cached(f"{ORIGIN}/chunked-first")
        self.assertTrue(stored.endswith(b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), stored)

    def test_a_client_cutting_off_mid_body_leaves_no_file(self):
        path = f"/slow/{900 * 1024}"
        writing = os.path.join(self.cache, cache_name(f"{ORIGIN}{path}") + ".tmp")
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(f"GET http://{ORIGIN}{path} HTTP/1.1\r\nHost: {ORIGIN}\r\n\r\n".encode())
            got = b""
            while len(got) < 100000:
                chunk = s.recv(65536)
                self.assertTrue(chunk, got[:200])
                got += chunk
            self.assertTrue(wait_until(lambda: os.path.exists(writing), 10))
        # The half-written copy goes once the proxy sees the client gone; a copy finished
        # regardless would show as the cache file.
        self.assertTrue(wait_until(lambda: not os.path.exists(writing), 20))
        self.assertIsNone(self.cached(f"{ORIGIN}{path}"))
        self.assertEqual(glob.glob(os.path.join(self.cache, "*.tmp")), [])


@unittest.skipUnless(CAN_ADD, "needs a network namespace of its own to add test addresses")
class CacheLimitTest(CacheCase):
    extra = "MaxCacheSize=1"

    def test_least_recently_used_files_go_until_under_the_limit(self):
        size = 900 * 1024
        for name in ("a", "b", "c"):
            self.assertEqual(len(self.get(f"http://{ORIGIN}/size/{size}?{name}").stdout), size)
            self.wait_cached(f"{ORIGIN}/size/{size}?{name}") if name == "c" else None
            time.sleep(1.1)
        total = lambda: sum(os.path.getsize(p) for p in glob.glob(os.path.join(self.cache, "*.1")))
        self.assertTrue(wait_until(lambda: total() <= 1024 * 1024, 5), total())
        self.assertIsNone(self.cached(f"{ORIGIN}/size/{size}?a"))
        self.assertIsNone(self.cached(f"{ORIGIN}/size/{size}?b"))
        self.assertIsNotNone(self.cached(f"{ORIGIN}/size/{size}?c"))


@unittest.skipUnless(CAN_ADD, "needs a network namespace of its own to add test addresses")
class CacheCrashTest(CacheCase):
    def test_index_is_rebuilt_after_a_kill_and_files_are_served(self):
        for name in ("x", "y"):
            self.assertEqual(self.get(f"http://{ORIGIN}/kept?{name}").stdout, f"port80 /kept\n".encode())
            self.wait_cached(f"{ORIGIN}/kept?{name}")
        # Killed while a transfer runs: the index is left open.
        busy = threading.Thread(target=lambda: self.get(f"http://{ORIGIN}/slow/{800 * 1024}"))
        busy.start()
        time.sleep(0.2)
        self.daemon.process.kill()
        self.daemon.process.wait()
        busy.join()
        self.daemon.start()
        asked = len(self.origin.seen)
        answer = self.get(f"http://{ORIGIN}/kept?x", "-i").stdout
        self.assertTrue(answer.endswith(b"port80 /kept\n"), answer)
        self.assertEqual(self.origin.seen[asked][2].get("If-Modified-Since"), LAST_MODIFIED)
        self.assertEqual(glob.glob(os.path.join(self.cache, "*.tmp")), [])
        # A clean stop records the index as closed.
        self.daemon.stop()
        with open(os.path.join(self.daemon.folder, "Registry.dat"), "rb") as f:
            registry = f.read()
        self.assertIn(b"CIndex=0", registry)


if __name__ == "__main__":
    unittest.main()
