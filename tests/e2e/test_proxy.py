"""The HTTP proxy end to end: curl and raw sockets through Ixtad to origins on 192.0.2.10."""
import base64
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from ixta import Daemon, free_port, remote, wait_until
from proxytools import (LONE_CR_CHUNKS, MALFORMED_ANSWERS, MIXED_BODY, MIXED_HEADS, ORIGIN, MasterProxy, Origin,
                        add_address, connect, half_closed_exchange, pattern, proxy_exchange)
from webtools import demo_messages, self_signed

FIXTURES = os.environ.get("ISAPI_FIXTURES", "")
OUTSIDER = "198.51.100.7"


def proxy_ini(proxy, web, config, extra=""):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
HttpPort={web}
ConfigPort={config}
ProxyServerPort={proxy}

[127.0.0.1]
HttpServer=1
ProxyServer=1

[HTTPSERVER]
HttpBaseDir=www
OrgStatusCodes=1
UseStdDokumente=1
StdDokumente=index.htm

[PROXYSERVER]
AllowDisallow=1
OrgStatusCodes=1
Domains=+*/forbidden/open*,*/forbidden/*
{extra}
"""


def curl(*args, timeout=10):
    return subprocess.run(["curl", "-s", "--max-time", str(timeout), *args], capture_output=True, check=False)


CAN_ADD_ADDRESSES = add_address(ORIGIN) and add_address(OUTSIDER)


class DroppingOrigin(Origin):
    """Closes a connection unanswered when a request after its first asks for "drop"."""

    def __init__(self):
        self.asked = {}
        super().__init__()

    def answer(self, conn, method, path, head, body):
        count = self.asked[conn] = self.asked.get(conn, 0) + 1
        if "drop" in path and count > 1:
            return False
        return super().answer(conn, method, path, head, body)


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.tls_folder = tempfile.mkdtemp(prefix="proxy-tls-")
        certificate, _ = self_signed(cls.tls_folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, os.path.join(cls.tls_folder, "key.pem"))
        cls.tls_origin = Origin(context=context)
        cls.port, cls.web, cls.config = free_port(), free_port(), free_port()
        files = dict(demo_messages(), **{"www/index.htm": "home page\n", "intern/icon.txt": "icon\n"})
        extra = ""
        if FIXTURES and os.path.exists(os.path.join(FIXTURES, "highfilter.dll")):
            extra = "\n[ISAPIFILTERPROXY]\nItem0=filters/highfilter.dll\n"
        cls.daemon = Daemon(proxy_ini(cls.port, cls.web, cls.config, extra), files)
        if extra:
            os.makedirs(os.path.join(cls.daemon.folder, "filters"), exist_ok=True)
            shutil.copy(os.path.join(FIXTURES, "highfilter.dll"), os.path.join(cls.daemon.folder, "filters"))
        cls.daemon.start()
        cls.proxy = f"http://127.0.0.1:{cls.port}"
        cls.base = f"http://{ORIGIN}:{cls.origin.port}"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.origin.close()
        cls.tls_origin.close()
        shutil.rmtree(cls.tls_folder, ignore_errors=True)

    def via(self, *args, timeout=10):
        return curl("-x", self.proxy, *args, timeout=timeout)

    def test_get_head_and_post_pass_byte_for_byte(self):
        got = self.via(f"{self.base}/data/100000")
        self.assertEqual(got.stdout, pattern(100000))
        head = self.via("-I", f"{self.base}/data/100000").stdout
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n"), head)
        body = pattern(300000, 5)
        posted = subprocess.run(["curl", "-s", "-x", self.proxy, "--data-binary", "@-", "-H",
                                 "Content-Type: application/octet-stream", f"{self.base}/echo"],
                                input=body, capture_output=True, timeout=20)
        self.assertEqual(posted.stdout, body)

    def test_expect_100_continue_and_chunked_request_bodies(self):
        body = pattern(2000, 9)
        answer = subprocess.run(["curl", "-s", "-x", self.proxy, "-H", "Expect: 100-continue", "--data-binary", "@-",
                                 f"{self.base}/echo"], input=body, capture_output=True, timeout=20)
        self.assertEqual(answer.stdout, body)
        chunked = subprocess.run(["curl", "-s", "-x", self.proxy, "-H", "Transfer-Encoding: chunked",
                                  "--data-binary", "@-", f"{self.base}/echo"], input=body, capture_output=True,
                                 timeout=20)
        self.assertEqual(chunked.stdout, body)

    def test_origins_that_frame_their_answers_in_odd_ways(self):
        self.assertEqual(self.via(f"{self.base}/three").stdout, b"hello")
        self.assertEqual(self.via(f"{self.base}/chunked").stdout, b"hello, world")
        self.assertEqual(self.via(f"{self.base}/toclose").stdout, b"until the close")
        partial = proxy_exchange(self.port, f"GET {self.base}/closehead HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual(partial, b"HTTP/1.1 200 OK\r\nX-Partial: 1\r\n")
        nothing = proxy_exchange(self.port, f"GET {self.base}/nothing HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertTrue(nothing.startswith(b"HTTP/1.1 502 "), nothing[:80])

    def test_a_head_ends_at_its_first_empty_line_however_its_lines_end(self):
        for path in MIXED_HEADS:
            with self.subTest(path=path):
                got = self.via("-i", f"{self.base}{path}")
                self.assertTrue(got.stdout.startswith(b"HTTP/1.1 200 OK\r\n"), got.stdout[:80])
                self.assertEqual(got.stdout.partition(b"\r\n\r\n")[2], MIXED_BODY)

    def test_an_answer_with_a_zero_byte_or_a_bare_cr_in_its_head_is_refused(self):
        for path in MALFORMED_ANSWERS:
            with self.subTest(path=path):
                answer = proxy_exchange(self.port, f"GET {self.base}{path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                self.assertTrue(answer.startswith(b"HTTP/1.1 502 "), answer[:80])
                for passed in (b"\0", b"\r\r", b"forged", b"<p>a page</p>"):
                    self.assertNotIn(passed, answer)

    def test_a_chunked_answer_with_a_lone_cr_in_its_framing_ends_the_connection_there(self):
        # The client keeps its connection; the proxy passes on nothing from
        # the broken line on and closes, so nothing can answer a next request.
        for path, chunks in LONE_CR_CHUNKS.items():
            with self.subTest(path=path), connect(self.port) as client:
                client.sendall(f"GET {self.base}{path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                answer = b""
                while chunk := client.recv(65536):
                    answer += chunk
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                self.assertIn(b"Transfer-Encoding: chunked", head)
                lone = next(i for i in range(len(chunks)) if chunks[i:i + 1] == b"\r" and chunks[i + 1:i + 2] != b"\n")
                self.assertTrue(chunks.startswith(body), body)
                self.assertLessEqual(len(body), lone)
                self.assertNotIn(b"EVIL", answer)

    def test_an_http10_client_gets_a_chunked_answer_as_its_data_ended_by_the_close(self):
        for field in ("", "Connection: keep-alive\r\n"):
            with self.subTest(field=field):
                answer = proxy_exchange(self.port, f"GET {self.base}/chunked HTTP/1.0\r\n{field}\r\n".encode())
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                self.assertNotIn(b"transfer-encoding", head.lower())
                self.assertNotIn(b"keep-alive", head.lower())
                self.assertIn(b"\r\nConnection: close", head)
                self.assertEqual(body, b"hello, world")

    def test_kept_and_pipelined_requests_get_whole_answers_in_order(self):
        # Two URLs on one curl reuse the connection.
        both = self.via("-v", f"{self.base}/data/70000", f"{self.base}/chunked")
        self.assertEqual(both.stdout, pattern(70000) + b"hello, world")
        self.assertIn(b"Re-using existing connection", both.stderr)
        # Three requests in one write: every answer arrives whole, none is cut.
        requests = b"".join(f"GET {self.base}/data/{n} HTTP/1.1\r\nHost: x\r\n\r\n".encode() for n in (5000, 70000))
        requests += f"GET {self.base}/chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
        answer = proxy_exchange(self.port, requests)
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 3)
        self.assertIn(pattern(5000) + b"HTTP/1.1 200 OK", answer)
        self.assertIn(pattern(70000) + b"HTTP/1.1 200 OK", answer)
        self.assertTrue(answer.endswith(b"0\r\nX-Trailer: 1\r\n\r\n"))

    def test_only_a_request_that_may_go_twice_takes_a_kept_origin_connection(self):
        origin = DroppingOrigin()
        try:
            base = f"http://{ORIGIN}:{origin.port}"
            self.assertEqual(self.via(f"{base}/data/10").stdout, pattern(10))
            # The kept connection is closed unanswered: the GET goes again on a fresh one.
            self.assertEqual(self.via(f"{base}/data/20?drop").stdout, pattern(20))
            self.assertEqual(origin.connections, 2)
            paths = [head.split(" ")[1] for head, _ in origin.requests]
            self.assertEqual(paths, ["/data/10", "/data/20?drop", "/data/20?drop"])
            # A POST can't be sent twice, so it never goes on a kept connection:
            # it gets the origin's answer on a fresh one, sent once.
            posted = self.via("--data", "x=1", f"{base}/echo?drop")
            self.assertEqual(posted.stdout, b"x=1")
            self.assertEqual(origin.connections, 3)
            self.assertEqual([head.split(" ")[1] for head, _ in origin.requests[3:]], ["/echo?drop"])
        finally:
            origin.close()

    def test_the_proxys_own_fields_stop_at_the_proxy(self):
        request = (f"GET {self.base}/head HTTP/1.1\r\nHost: elsewhere.test\r\n"
                   "Proxy-Authorization: Basic YTpi\r\nproxy-authorization:Basic YzpkZA==\r\n"
                   "Proxy-Connection: keep-alive\r\nPROXY-CONNECTION: x\r\nConnection: close\r\n\r\n")
        answer = proxy_exchange(self.port, request.encode())
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:80])
        seen = answer.split(b"\r\n\r\n", 1)[1].decode("latin-1").lower().split("\r\n")
        self.assertFalse([line for line in seen if line.startswith("proxy-")], seen)
        self.assertEqual([line for line in seen if line.startswith("host:")], [f"host: {ORIGIN}:{self.origin.port}"])

    def test_a_tunnel_client_that_ends_its_sending_still_gets_the_answer(self):
        # Through a tunnel the end goes on to the origin, and its answer comes
        # back (outside a tunnel the end of a client's sending is its leaving:
        # test_gone_clients).
        tunnel = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        tunnel.sendall(f"CONNECT {ORIGIN}:{self.origin.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            byte = tunnel.recv(1)
            self.assertTrue(byte, head)
            head += byte
        self.assertIn(b" 200 ", head.split(b"\r\n")[0])
        answer = half_closed_exchange(self.port, b"GET /data/100000 HTTP/1.1\r\nHost: x\r\n\r\n", conn=tunnel)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        self.assertTrue(answer.endswith(pattern(100000)))

    def test_connect_tunnels_tls_to_an_origin(self):
        got = self.via("-k", f"https://{ORIGIN}:{self.tls_origin.port}/data/30000")
        self.assertEqual(got.stdout, pattern(30000))
        line = wait_until(lambda: [l for l in self.daemon.log("Proxy.log").splitlines()
                                   if f'"CONNECT {ORIGIN}:{self.tls_origin.port}' in l])
        self.assertTrue(line)
        self.assertIn(" 200 ", line[0])

    def test_targets_on_this_machine_are_refused(self):
        for url in ["http://127.0.0.1:4295/", f"http://localhost:{self.web}/x", "http://127.1:4295/"]:
            answer = self.via("-i", url).stdout
            self.assertTrue(answer.startswith(b"HTTP/1.1 403 "), (url, answer[:80]))
        refused = proxy_exchange(self.port, b"CONNECT 127.0.0.1:4295 HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(refused.startswith(b"HTTP/1.1 403 "), refused[:80])
        target = f"localhost:{self.web}"
        refused = proxy_exchange(self.port, f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        self.assertTrue(refused.startswith(b"HTTP/1.1 403 "), refused[:80])

    def test_clients_outside_the_own_networks_are_closed_unanswered(self):
        answer = proxy_exchange(self.port, f"GET {self.base}/data/10 HTTP/1.0\r\n\r\n".encode(), source=OUTSIDER)
        self.assertEqual(answer, b"")
        self.assertEqual(proxy_exchange(self.port, f"GET {self.base}/data/10 HTTP/1.0\r\n\r\n".encode())[-10:],
                         pattern(10))

    def test_own_names_are_handed_to_the_web_server(self):
        self.assertEqual(self.via(f"http://ixta.intern:{self.web}/").stdout, b"home page\n")
        self.assertEqual(self.via(f"http://127.0.0.1:{self.web}/index.htm").stdout, b"home page\n")
        # The internal name on any port reaches the internal tree.
        self.assertEqual(self.via("http://ixta.intern:1/ixta-intern/icon.txt").stdout, b"icon\n")
        # After a handed-off answer the connection carries proxied requests again.
        both = self.via(f"http://ixta.intern:{self.web}/", f"{self.base}/data/10")
        self.assertEqual(both.stdout, b"home page\n" + pattern(10))
        self.assertTrue(wait_until(lambda: '"GET /index.htm' in self.daemon.log("Http.log")
                                   or '"GET / ' in self.daemon.log("Http.log")))

    def test_options_asterisk_is_answered_by_the_proxy(self):
        answer = proxy_exchange(self.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertIn(b"Connection: close\r\nAllow: GET, HEAD, POST, CONNECT\r\nContent-Length: 0\r\n\r\n", answer)

    def test_url_lists_refuse_and_except_by_the_normalised_url(self):
        for url in [f"{self.base}/forbidden/x", f"http://{ORIGIN.upper()}.:{self.origin.port}/%66orbidden/x"]:
            self.assertTrue(self.via("-i", url).stdout.startswith(b"HTTP/1.1 403 "), url)
        self.assertEqual(self.via(f"{self.base}/forbidden/open").stdout, b"missing")

    def test_bad_requests_are_refused(self):
        ambiguous = (f"POST {self.base}/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n").encode()
        self.assertTrue(proxy_exchange(self.port, ambiguous).startswith(b"HTTP/1.1 400 "))
        self.assertTrue(proxy_exchange(self.port, b"GET /relative HTTP/1.1\r\nHost: x\r\n\r\n")
                        .startswith(b"HTTP/1.1 400 "))
        # An HTTP/1.1 request names its host in a field, also beside an absolute URL;
        # one of HTTP/1.0 needs none.
        self.assertTrue(proxy_exchange(self.port, f"GET {self.base}/data/10 HTTP/1.1\r\n\r\n".encode())
                        .startswith(b"HTTP/1.1 400 "))
        self.assertEqual(proxy_exchange(self.port, f"GET {self.base}/data/10 HTTP/1.0\r\n\r\n".encode())[-10:],
                         pattern(10))
        huge = f"GET {self.base}/data/1 HTTP/1.1\r\nHost: x\r\nX-Big: {'a' * 70000}\r\n\r\n".encode()
        self.assertTrue(proxy_exchange(self.port, huge).startswith(b"HTTP/1.1 400 "))
        # Schemes without a fetcher of their own.
        self.assertTrue(proxy_exchange(self.port, f"GET wais://{ORIGIN}/file HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                        .startswith(b"HTTP/1.1 501 "))

    def test_a_slow_reader_does_not_stall_others(self):
        size = 30 << 20
        with socket.socket() as slow:
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            slow.connect(("127.0.0.1", self.port))
            slow.sendall(f"GET {self.base}/data/{size} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            slow.recv(100)
            # While the slow reader's answer waits, other clients are served;
            # curl's own limit only ends a test that would hang.
            for _ in range(5):
                self.assertEqual(self.via(f"{self.base}/data/1000", timeout=20).stdout, pattern(1000))

    def test_proxy_log_lines(self):
        self.via("-A", "agent", f"{self.base}/data/1234?query=yes")
        lines = wait_until(lambda: [l for l in self.daemon.log("Proxy.log").split("\r\n") if "/data/1234" in l])
        self.assertTrue(lines)
        self.assertRegex(lines[0], r'^127\.0\.0\.1 - - \[[^]]+\] "GET 192\.0\.2\.10:\d+ /data/1234 HTTP/1\.1" 200 1234 "-" "agent"$')
        self.assertNotIn("query=yes", lines[0])
        # A field that would begin a line of its own leaves a head that is refused.
        forged = self.via("-o", "/dev/null", "-w", "%{http_code}", "-A", "agent\r\nforged", f"{self.base}/data/4321")
        self.assertEqual(forged.stdout, b"400")
        self.assertTrue(wait_until(lambda: "/data/4321" in self.daemon.log("Proxy.log")))
        self.assertFalse([l for l in self.daemon.log("Proxy.log").split("\r\n") if l.startswith("forged")])

    @unittest.skipUnless(FIXTURES and os.path.exists(os.path.join(FIXTURES, "highfilter.dll")), "filter fixture")
    def test_a_proxy_filter_changes_a_header_and_finishes_a_request(self):
        seen = self.via("-H", "X-Rewrite: 1", "-A", "original", f"{self.base}/head").stdout.decode("latin-1")
        self.assertIn("User-Agent: rewritten", seen)
        self.assertIn("X-Added: yes", seen)
        finished = self.via("-i", f"{self.base}/blocked").stdout
        self.assertTrue(finished.startswith(b"HTTP/1.0 403 Forbidden"), finished)
        self.assertTrue(finished.endswith(b"blocked by filter"), finished)


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class ProxyLoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.master = MasterProxy()
        cls.port, cls.web, cls.config = free_port(), free_port(), free_port()
        account = "0,{},{},1,1,1,1,1,1,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0"
        extra = f"""UseMasterProxy=1
MasterProxy={ORIGIN},{cls.master.port},muser,mpass
ProxyAusnahme=*.direct.test,{ORIGIN}

[USERRIGHTS]
ActivateUserRights=1

[USERRIGHTSENTRYS]
User1={account.format("anna", "secret")}
User2={account.format("bert", "right")}
User1Domains=*/not-for-anna*
"""
        cls.daemon = Daemon(proxy_ini(cls.port, cls.web, cls.config, extra), demo_messages())
        cls.daemon.start()
        cls.proxy = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.origin.close()
        cls.master.close()

    def test_logins_the_guard_and_the_master_proxy(self):
        url = "http://far.example/page"
        refused = curl("-i", "-x", self.proxy, url).stdout
        self.assertTrue(refused.startswith(b"HTTP/1.1 407 "), refused[:80])
        self.assertIn(b'Proxy-Authenticate: Basic realm="Ixta Server"', refused)
        # Three wrong passwords block the pair, even for the right one.
        for _ in range(3):
            self.assertTrue(curl("-i", "-x", self.proxy, "-U", "bert:wrong", url).stdout.startswith(b"HTTP/1.1 407"))
        self.assertTrue(curl("-i", "-x", self.proxy, "-U", "bert:right", url).stdout.startswith(b"HTTP/1.1 407"))
        self.assertNotIn("wrong", self.daemon.log("Proxy.log") + self.daemon.log())

    def test_master_proxy_gets_the_absolute_url_and_its_own_login(self):
        # A logged-in address: the rights entry admits it without a login.
        entry_less = curl("-x", self.proxy, "-U", "anna:secret", "http://far.example/page?q=1").stdout.decode()
        expected = base64.b64encode(b"muser:mpass").decode()
        self.assertEqual(entry_less, f"master saw GET http://far.example/page?q=1 auth=Basic {expected}")
        # A host that ProxyAusnahme names goes straight to the origin.
        direct = curl("-x", self.proxy, "-U", "anna:secret", f"http://{ORIGIN}:{self.origin.port}/data/10").stdout
        self.assertEqual(direct, pattern(10))
        # The logged-in user's own URL list applies on top of the proxy's.
        refused = curl("-i", "-x", self.proxy, "http://far.example/not-for-anna?x=1").stdout
        self.assertTrue(refused.startswith(b"HTTP/1.1 403 "), refused[:80])


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class ProxyDialUpTest(unittest.TestCase):
    """A target outside the local networks needs the dial-up line; the dial lock refuses even local ones."""

    def test_no_line_and_the_dial_lock(self):
        port, web, config = free_port(), free_port(), free_port()
        origin = Origin()
        daemon = Daemon(proxy_ini(port, web, config, "\n[RASPARAMETER]\nUseRas=1\nRasNrOfRetryes=1\n"),
                        demo_messages())
        try:
            daemon.start()
            url = f"http://{ORIGIN}:{origin.port}/data/10"
            # No phone-book entry: the line can't come up.
            offline = curl("-i", "-x", f"http://127.0.0.1:{port}", url).stdout
            self.assertTrue(offline.startswith(b"HTTP/1.1 502 "), offline[:80])
            self.assertIn(b"<title>Offline</title>", offline)
            self.assertEqual(remote(4295, 6)[2], 1)
            locked = curl("-i", "-x", f"http://127.0.0.1:{port}", url).stdout
            self.assertTrue(locked.startswith(b"HTTP/1.1 502 "), locked[:80])
            self.assertIn(b"<title>Line locked</title>", locked)
        finally:
            daemon.close()
            origin.close()


if __name__ == "__main__":
    unittest.main()
