"""The web server end to end: the real daemon driven by curl, http.client and raw sockets."""
import base64
import http.client
import http.server
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from email.utils import formatdate

from ixta import LOOPBACK, Daemon, free_port, ixta_ini, wait_until
from webtools import DEMO, SECRET_DIGEST, curl, demo_messages, self_signed, self_signed_pem, send_and_read
from webtools import raw_request as raw_request_within


def raw_request(port, data, timeout=5.0):
    return raw_request_within(port, data, timeout)



def read_answer(s):
    """One answer with a Content-Length from a kept connection: its head and its body."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(4096)
        if not piece:
            raise AssertionError("connection closed inside an answer: %r" % data)
        data += piece
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?i)\r\nContent-Length: (\d+)", head).group(1))
    while len(body) < length:
        piece = s.recv(4096)
        if not piece:
            raise AssertionError("connection closed inside a body")
        body += piece
    return head + b"\r\n\r\n", body


def read_one_answer(reader):
    """One answer of any kind from a socket's reader: a body of its
    Content-Length, none for a 304, else up to the close. The Date and
    Expires lines are dropped: they tell when, not what."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = reader.readline()
        if not line:
            return head
        head += line
    length = re.search(rb"(?i)\r\nContent-Length: (\d+)", head)
    if length:
        body = reader.read(int(length.group(1)))
    else:
        body = b"" if b" 304 " in head.split(b"\r\n")[0] else reader.read()
    return re.sub(rb"\r\n(Date|Expires): [^\r]*", b"", head) + body


class ForwardTarget(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("target saw %s host=%s xff=%s" % (self.path, self.headers.get("Host"),
                                                  self.headers.get("X-Forwarded-For"))).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class WebServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.config_port = free_port()
        cls.target = http.server.HTTPServer((LOOPBACK, 0), ForwardTarget)
        threading.Thread(target=cls.target.serve_forever, daemon=True).start()
        target_port = cls.target.server_address[1]
        cls.big = os.urandom(300000)
        files = demo_messages()
        files.update({
            "www/index.htm": "<p>home</p>\n",
            "www/page.htm": "<p>a page</p>\n",
            "www/big.bin": cls.big,
            "www/docs/index.html": "<p>docs</p>\n",
            "www/private/.htaccess": "AuthType Basic\nAuthName Intranet\nrequire valid-user\n"
                                     "AuthUserFile users/.htpasswd\n",
            "www/private/index.htm": "<p>private</p>\n",
            "www/run/script.cgi": "#!/bin/sh\necho secret source\n",
            "www/run/ext.dll": "MZ library bytes",
            "www/run/page.shtml": "<!--#include file=\"x\"-->\n",
            "www/.hidden.htm": "hidden\n",
            "users/.htpasswd": "admin:" + SECRET_DIGEST + "\n",
            "manual/guide.htm": "<p>guide</p>\n",
            "shop/index.htm": "<p>shop front</p>\n",
            "secret.txt": "outside the root\n",
            "outside/secret.txt": "outside the root\n",
            "admin/admin/index.htm": "<p>administration</p>\n",
        })
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
HttpPort={cls.port}
ConfigPort={cls.config_port}

[127.0.0.1]
HttpServer=1

[HTTPSERVER]
HttpBaseDir=www
UseStdDokumente=1
StdDokumente=index.htm,index.html
OrgStatusCodes=1
Dir1=manual,manual

[HTTPHOST]
shop.example=shop
forward.example=http://127.0.0.1:{target_port},1

[EXECUTE]
cgi=

[MIMETYPE]
htm=text/html
bin=application/octet-stream
""", files)
        os.symlink(os.path.join(cls.daemon.folder, "outside"), os.path.join(cls.daemon.folder, "www", "link"))
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.target.shutdown()
        cls.target.server_close()

    def request(self, method, path, headers=None, port=None):
        conn = http.client.HTTPConnection(LOOPBACK, port or self.port, timeout=10)
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response, body

    def http_log(self):
        return self.daemon.log("Http.log")

    def test_kept_connection_takes_its_next_requests_in_pieces(self):
        # Between requests a kept connection waits without a request record;
        # the next head, whichever way its bytes are cut, is read as one.
        agent = "pieces-%d" % time.monotonic_ns()
        pages = (("/page.htm", b"<p>a page</p>\n"), ("/index.htm", b"<p>home</p>\n"),
                 ("/page.htm", b"<p>a page</p>\n"))
        with socket.create_connection((LOOPBACK, self.port), timeout=10) as s:
            for number, (path, expected) in enumerate(pages):
                request = f"GET {path} HTTP/1.1\r\nHost: x\r\nUser-Agent: {agent}\r\n\r\n".encode()
                cuts = (0, 1, 5, 19, len(request) - 2, len(request)) if number else (0, len(request))
                for start, end in zip(cuts, cuts[1:]):
                    s.sendall(request[start:end])
                    time.sleep(0.05)
                head, body = read_answer(s)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                self.assertIn(b"Connection: Keep-Alive\r\n", head)
                self.assertEqual(body, expected)
            # A client that ends while kept is let go without an answer.
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(s.recv(100), b"")
        self.assertTrue(wait_until(lambda: self.http_log().count(agent) == len(pages)), self.http_log())

    def test_static_file_bytes_and_head(self):
        response, body = self.request("GET", "/big.bin")
        self.assertEqual(response.status, 200)
        self.assertEqual(body, self.big)
        self.assertEqual(response.getheader("Content-Length"), str(len(self.big)))
        self.assertEqual(response.getheader("Content-Type"), "application/octet-stream")
        # An HTTP/1.1 client keeps the connection for an answer with a length.
        self.assertEqual(response.getheader("Connection"), "Keep-Alive")
        self.assertTrue(response.getheader("Server").startswith("Ixta-Server/"))
        mtime = os.path.getmtime(os.path.join(self.daemon.folder, "www", "big.bin"))
        self.assertEqual(response.getheader("Last-Modified"), formatdate(int(mtime), usegmt=True))
        self.assertRegex(response.getheader("Date"), r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")

        self.assertEqual(curl(f"http://{LOOPBACK}:{self.port}/big.bin"), self.big)

        response, body = self.request("HEAD", "/page.htm")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Length"), "14")
        self.assertEqual(body, b"")

    def test_default_documents_and_folder_redirect(self):
        self.assertEqual(self.request("GET", "/")[1], b"<p>home</p>\n")
        self.assertEqual(self.request("GET", "/docs/")[1], b"<p>docs</p>\n")
        response, _ = self.request("GET", "/docs?x=1")
        self.assertEqual(response.status, 302)
        self.assertEqual(response.getheader("Location"), f"http://{LOOPBACK}:{self.port}/docs/")
        response, _ = self.request("GET", "/docs", {"Host": "name.example:81"})
        self.assertEqual(response.getheader("Location"), "http://name.example:81/docs/")

    def test_if_modified_since(self):
        response, _ = self.request("GET", "/page.htm")
        stamp = response.getheader("Last-Modified")
        response, body = self.request("GET", "/page.htm", {"If-Modified-Since": stamp})
        self.assertEqual(response.status, 304)
        self.assertEqual(body, b"")
        self.assertEqual(response.getheader("Last-Modified"), stamp)
        response, body = self.request("GET", "/page.htm", {"If-Modified-Since": stamp + "; length=14"})
        self.assertEqual(response.status, 304)
        response, body = self.request("GET", "/page.htm", {"If-Modified-Since": stamp + "; length=15"})
        self.assertEqual(response.status, 200)
        mtime = os.path.getmtime(os.path.join(self.daemon.folder, "www", "page.htm"))
        later = formatdate(int(mtime) + 1, usegmt=True)
        self.assertEqual(self.request("GET", "/page.htm", {"If-Modified-Since": later})[0].status, 200)
        out = curl("-o", "/dev/null", "-w", "%{http_code}", "-z", stamp, f"http://{LOOPBACK}:{self.port}/page.htm")
        self.assertEqual(out, b"304")

    def test_not_found_and_message_page(self):
        response, body = self.request("GET", "/missing.htm")
        self.assertEqual(response.status, 404)
        self.assertIn(b"Page not found", body)
        self.assertIn(b"font-family", body)  # the style sheet was included
        self.assertEqual(response.getheader("Content-Type"), "text/html; charset=iso-8859-1")
        response, body = self.request("HEAD", "/missing.htm")
        self.assertEqual((response.status, body), (404, b""))
        response, body = self.request("GET", "/robots.txt")
        self.assertEqual((response.status, body), (404, b""))
        self.assertEqual(self.request("GET", "/.hidden.htm")[0].status, 404)
        self.assertTrue(wait_until(lambda: "File not found or _access restricted. File: www/missing.htm"
                                   in self.daemon.log("Http_Error.log")))

    def test_traversal_attempts_are_refused(self):
        for path in ["/../secret.txt", "/%2e%2e/secret.txt", "/docs/..%2f..%2fsecret.txt",
                     "/docs%5c..%5c..%5csecret.txt", "/link/secret.txt", "/private/.htaccess"]:
            with self.subTest(path=path):
                out = curl("--path-as-is", "-w", "\n%{http_code}", f"http://{LOOPBACK}:{self.port}{path}")
                self.assertNotIn(b"outside the root", out)
                self.assertNotIn(b"AuthUserFile", out)
                self.assertEqual(out[-3:], b"403")

    def test_virtual_host_and_alias(self):
        self.assertEqual(self.request("GET", "/", {"Host": "shop.example"})[1], b"<p>shop front</p>\n")
        self.assertEqual(self.request("GET", "/", {"Host": "shop.example:" + str(self.port)})[1],
                         b"<p>shop front</p>\n")
        self.assertEqual(self.request("GET", "/", {"Host": "other.example"})[1], b"<p>home</p>\n")
        self.assertEqual(self.request("GET", "/manual/guide.htm")[1], b"<p>guide</p>\n")
        self.assertEqual(self.request("GET", "/manual")[0].status, 302)

    def test_forward_to_another_server(self):
        response, body = self.request("GET", "/some/path?q=1", {"Host": "forward.example"})
        self.assertEqual(response.status, 200)
        self.assertEqual(body, f"target saw /some/path?q=1 host=127.0.0.1 xff={LOOPBACK}".encode())

    def test_basic_authentication(self):
        url = f"http://{LOOPBACK}:{self.port}/private/"
        response, body = self.request("GET", "/private/")
        self.assertEqual(response.status, 401)
        self.assertEqual(response.getheader("WWW-Authenticate"), "Basic realm=Intranet")
        self.assertIn(b"Login required", body)
        self.assertEqual(curl("-w", "%{http_code}", "-o", "/dev/null", "--user", "admin:wrong", url), b"401")
        self.assertEqual(curl("-w", "%{http_code}", "-o", "/dev/null", "--user", "adminx:secret", url), b"401")
        self.assertEqual(curl("--user", "admin:secret", url), b"<p>private</p>\n")
        self.assertTrue(wait_until(lambda: re.search(r" - admin \[.*\] \"GET /private/ HTTP/1\.1\" 200 15 ",
                                                     self.http_log())))
        # Its bytes are kept in memory now: a client without the login still gets none of them.
        for _ in range(3):
            self.assertEqual(curl("--user", "admin:secret", url), b"<p>private</p>\n")
            self.assertEqual(curl("-w", "%{http_code}", "-o", "/dev/null", url), b"401")
            self.assertEqual(curl("-w", "%{http_code}", "-o", "/dev/null", "--user", "admin:wrong", url), b"401")

    def test_programs_extensions_and_parsed_pages_are_not_sent(self):
        # The script is not executable, the page includes a missing file.
        for path, status in [("/run/script.cgi", 500), ("/run/page.shtml", 200)]:
            with self.subTest(path=path):
                response, body = self.request("GET", path)
                self.assertEqual(response.status, status)
                self.assertNotIn(b"secret source", body)
                self.assertNotIn(b"MZ library", body)
                self.assertNotIn(b"#include", body)

    def test_a_dll_that_is_no_library_is_sent_as_a_file(self):
        for path in ["/run/ext.dll", "/run/EXT.DLL"]:
            with self.subTest(path=path):
                response, body = self.request("GET", path)
                self.assertEqual((response.status, body), (200, b"MZ library bytes"))

    def test_pipelined_requests_on_one_connection(self):
        agent = "pipeline-%d" % time.monotonic_ns()
        request = (f"GET /page.htm HTTP/1.1\r\nHost: x\r\nUser-Agent: {agent}\r\n\r\n"
                   f"GET /index.htm HTTP/1.1\r\nHost: x\r\nUser-Agent: {agent}\r\n\r\n").encode()
        answer = raw_request(self.port, request)
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK\r\n"), 2)
        self.assertIn(b"<p>a page</p>\n", answer)
        self.assertTrue(answer.endswith(b"<p>home</p>\n"))
        self.assertTrue(wait_until(lambda: self.http_log().count(agent) == 2))
        lines = [line for line in self.http_log().splitlines() if agent in line]
        self.assertIn('"GET /page.htm HTTP/1.1" 200 14 ', lines[0])
        self.assertIn('"GET /index.htm HTTP/1.1" 200 12 ', lines[1])

    def test_a_kept_connections_next_request_sees_nothing_of_the_last(self):
        """A kept connection's next request is read into the record the last
        one left: nothing that request brought (its fields, login, version,
        condition) may show in the answer or log line of the next, whether
        the next waited or came in the same read."""
        page = os.path.join(self.daemon.folder, "www", "page.htm")
        agent = "leak-%d" % time.monotonic_ns()
        login = base64.b64encode(b"admin:secret").decode()
        name_only = base64.b64encode(b"admin").decode()
        first = (f"GET /page.htm HTTP/1.1\r\nHost: x\r\nUser-Agent: {agent}\r\nReferer: http://ref.example/\r\n"
                 f"Authorization: Basic {login}\r\nConnection: keep-alive\r\n"
                 f"If-Modified-Since: {formatdate(os.stat(page).st_mtime, usegmt=True)}\r\n\r\n").encode()
        seconds = {
            "plain": b"GET /page.htm HTTP/1.1\r\nHost: x\r\n\r\n",
            "no host": b"GET /page.htm HTTP/1.1\r\n\r\n",
            "no version": b"GET /page.htm\r\n\r\n",
            "HTTP/1.0": b"GET /page.htm HTTP/1.0\r\n\r\n",
            "a bad field": b"GET /page.htm HTTP/1.1\r\nHost: x\r\nBad Field: y\r\n\r\n",
            "a second host": b"GET /page.htm HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n",
            "a login without password": (f"GET /private/index.htm HTTP/1.1\r\nHost: x\r\n"
                                         f"Authorization: Basic {name_only}\r\n\r\n").encode(),
        }
        # Refused logins count against the client's address in the login
        # guard: this test's own address keeps them from the other tests'.
        client = ("127.0.0.3", 0)
        for name, second in seconds.items():
            with socket.create_connection((LOOPBACK, self.port), timeout=10, source_address=client) as s:
                s.sendall(second)
                alone = read_one_answer(s.makefile("rb"))
            for pipelined in (False, True):
                with self.subTest(second=name, pipelined=pipelined):
                    with socket.create_connection((LOOPBACK, self.port), timeout=10, source_address=client) as s:
                        reader = s.makefile("rb")
                        s.sendall(first + second if pipelined else first)
                        self.assertIn(b"HTTP/1.1 304 Not Modified\r\n", read_one_answer(reader))
                        if not pipelined:
                            s.sendall(second)
                        self.assertEqual(read_one_answer(reader), alone)
        # The log line of a plain request after the first names no user, referer or agent.
        lines = lambda: [line for line in self.http_log().splitlines() if agent in line]
        self.assertTrue(wait_until(lambda: len(lines()) == 2 * len(seconds)))
        self.assertIn(' - admin [', lines()[0])
        self.assertIn('"GET /page.htm HTTP/1.1" 304 0 "http://ref.example/" "%s"' % agent, lines()[0])
        log = self.http_log().splitlines()
        after = log[log.index(lines()[0]) + 1]
        self.assertRegex(after, r'^127\.0\.0\.3 - - \[[^]]+\] "GET /page.htm HTTP/1.1" 200 14 "-" "-"$')

    def test_clients_served_at_once_see_only_their_own_requests(self):
        """A worker thread hands the record one connection left to the next
        connection it serves: with clients served at once, each answer and
        log line holds only what its own request brought."""
        run = time.monotonic_ns()
        login = base64.b64encode(b"admin:secret").decode()
        pages = {}
        for i in range(8):
            pages[i] = f"page of client {i}, run {run}".encode()
            with open(os.path.join(self.daemon.folder, "www", f"own-{run}-{i}.htm"), "wb") as f:
                f.write(pages[i])

        def client(i):
            marked = i % 2 == 0
            headers = {"User-Agent": f"agent-{run}-{i}", "Referer": f"http://ref{i}.example/",
                       "Authorization": f"Basic {login}"} if marked else {}
            conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=10)
            try:
                for _ in range(25):
                    conn.request("GET", f"/own-{run}-{i}.htm", headers=headers)
                    response = conn.getresponse()
                    assert (response.status, response.read()) == (200, pages[i]), i
            finally:
                conn.close()

        with ThreadPoolExecutor(8) as pool:
            list(pool.map(client, range(8)))
        mine = lambda: [line for line in self.http_log().splitlines() if f"/own-{run}-" in line]
        self.assertTrue(wait_until(lambda: len(mine()) == 8 * 25), len(mine()))
        for line in mine():
            i = int(re.search(rf"/own-{run}-(\d+)\.htm", line).group(1))
            if i % 2 == 0:
                self.assertIn(" - admin [", line)
                self.assertTrue(line.endswith(f'"http://ref{i}.example/" "agent-{run}-{i}"'), line)
            else:
                self.assertIn(" - - [", line)
                self.assertTrue(line.endswith('"-" "-"'), line)

    def test_changes_between_requests_show_on_the_next_request(self):
        """Statuses are kept between requests: a file written, removed or
        made anew, and an access file put in its folder, must show on the
        very next request of the same kept connection."""
        folder = os.path.join(self.daemon.folder, "www", "changing")
        os.makedirs(folder, exist_ok=True)
        page = os.path.join(folder, "page.htm")
        conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=10)

        def get():
            conn.request("GET", "/changing/page.htm")
            response = conn.getresponse()
            return response.status, response.read(), response.getheader("Last-Modified")

        def write(text, stamp):
            with open(page, "w") as f:
                f.write(text)
            os.utime(page, (stamp, stamp))
            return formatdate(stamp, usegmt=True)

        try:
            first = write("first", 1000000000)
            self.assertEqual(get(), (200, b"first", first))
            second = write("second, longer", 1100000000)
            self.assertEqual(get(), (200, b"second, longer", second))
            os.remove(page)
            self.assertEqual(get()[0], 404)
            conn.close()
            third = write("third", 1200000000)
            self.assertEqual(get(), (200, b"third", third))
            # In other letters than looked for: found through the folder's listing.
            with open(os.path.join(folder, ".HTACCESS"), "w") as f:
                f.write("AuthType Basic\nAuthName Intranet\nrequire valid-user\nAuthUserFile users/.htpasswd\n")
            self.assertEqual(get()[0], 401)
        finally:
            conn.close()
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_small_file_asked_again_and_again_shows_each_change_at_once(self):
        """Small files are served from memory while their status stands:
        clients asking on kept connections at once must each get the file as
        another program left it before their request, whether it wrote the
        file in place (same size, its time set back) or put a new one over
        it, and a write that no close tells of must show soon, while its
        writer still holds the file open."""
        folder = os.path.join(self.daemon.folder, "www", "often")
        os.makedirs(folder, exist_ok=True)
        page, other = os.path.join(folder, "page.htm"), os.path.join(folder, "other.htm")
        letters = [chr(ord("A") + n) for n in range(26)]
        done = [0]

        def settle(path):
            os.utime(path, (1000000000, 1000000000))
            # A stamp as recent as the clock's tick is not kept: give the
            # clients time to be served from memory before the next change.
            time.sleep(0.05)

        def change(n):
            body = letters[n].encode() * 1024
            if n % 2:
                with open(page, "r+b") as f:
                    f.write(body)
            else:
                with open(page + ".new", "wb") as f:
                    f.write(body)
                os.rename(page + ".new", page)
            settle(page)
            done[0] = n

        with open(other, "wb") as f:
            f.write(b"the other file")
        settle(other)
        change(0)
        stop = threading.Event()
        failures = []

        def client(i):
            conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=10)
            try:
                while not stop.is_set():
                    before = done[0]
                    conn.request("GET", "/often/other.htm" if i % 3 == 0 else "/often/page.htm")
                    response = conn.getresponse()
                    body = response.read()
                    if i % 3 == 0:
                        if (response.status, body) != (200, b"the other file"):
                            failures.append((i, response.status, body[:20]))
                    # A write in place that a request meets may show in part:
                    # every byte is then the one before or the new one.
                    elif response.status != 200 or len(body) != 1024 or min(body) < ord(letters[before]):
                        failures.append((i, before, response.status, body[:20]))
            finally:
                conn.close()

        try:
            with ThreadPoolExecutor(6) as pool:
                runs = [pool.submit(client, i) for i in range(6)]
                for n in range(1, 25):
                    change(n)
                stop.set()
                for run in runs:
                    run.result()
            self.assertEqual(failures, [])
            with open(page, "r+b") as writer:
                writer.write(b"Z" * 1024)
                writer.flush()
                self.assertTrue(wait_until(lambda: curl(f"http://{LOOPBACK}:{self.port}/often/page.htm") == b"Z" * 1024,
                                           timeout=5))
        finally:
            stop.set()
            shutil.rmtree(folder, ignore_errors=True)

    def test_an_access_file_put_into_a_folder_left_alone_holds_at_once(self):
        """A folder left alone has its missing access file remembered with
        the folder's state. One put into it, in the web root or below, must
        hold from the very next request and go on holding once the folder is
        left alone again; so must its removal."""
        root = os.path.join(self.daemon.folder, "www")
        folder = os.path.join(root, "settled")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "page.htm"), "w") as f:
            f.write("settled")
        conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=10)

        def get(path):
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.read()

        def answers():
            return get("/settled/page.htm")[0], get("/")[1]

        def left_alone():
            states = [os.stat(path) for path in (root, folder)]
            return all(time.time() - max(state.st_mtime, state.st_ctime) >= 3 for state in states)

        open_answers = (200, b"<p>home</p>\n")
        closed_answers = (403, b"<p>a page</p>\n")
        folder_access = os.path.join(folder, ".htaccess")
        root_access = os.path.join(root, ".HTACCESS")
        try:
            self.assertTrue(wait_until(left_alone, timeout=30))
            for _ in range(2):  # the second answered from what the first found
                self.assertEqual(answers(), open_answers)
            with open(folder_access, "w") as f:
                f.write("deny from all\n")
            with open(root_access, "w") as f:
                f.write("Default page.htm\n")
            self.assertEqual(answers(), closed_answers)
            self.assertTrue(wait_until(left_alone, timeout=30))
            self.assertEqual(answers(), closed_answers)
            os.remove(folder_access)
            os.remove(root_access)
            self.assertEqual(answers(), open_answers)
            self.assertTrue(wait_until(left_alone, timeout=30))
            self.assertEqual(answers(), open_answers)
        finally:
            conn.close()
            for path in (folder_access, root_access):
                if os.path.exists(path):
                    os.remove(path)
            shutil.rmtree(folder, ignore_errors=True)

    def test_settings_changes_show_on_the_next_request_of_every_kept_connection(self):
        """The server keeps what it reads from the settings between requests:
        a change saved between two rounds in which several kept connections
        ask at once must show on the very next request of each of them."""
        self.daemon.write("www/changing/page.chg", "changing")
        self.daemon.write("renamed/page.chg", "renamed")
        connections = [http.client.HTTPConnection(LOOPBACK, self.port, timeout=10) for _ in range(4)]

        def get(conn, path):
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()

        def each_at_once(path):
            with ThreadPoolExecutor(len(connections)) as pool:
                return set(pool.map(lambda conn: get(conn, path), connections))

        def change(section, key, value):
            done = ixta_ini(self.daemon.folder, "set", section, key, value, env={"IXTA_LOCK_DIR": self.daemon.folder})
            self.assertEqual(done.returncode, 0, done.stderr)

        try:
            self.assertEqual(each_at_once("/changing/page.chg"), {(200, None, b"changing")})
            kept = [conn.sock.getsockname() for conn in connections]
            for mime in ("text/x-first", "text/x-second"):
                change("MIMETYPE", "chg", mime)
                self.assertEqual(each_at_once("/changing/page.chg"), {(200, mime, b"changing")})
            change("HTTPSERVER", "Dir9", "moved," + os.path.join(self.daemon.folder, "renamed"))
            self.assertEqual(each_at_once("/moved/page.chg"), {(200, "text/x-second", b"renamed")})
            self.assertEqual([conn.sock.getsockname() for conn in connections], kept)
        finally:
            for conn in connections:
                conn.close()

    def test_access_log_line_format(self):
        agent = "format-%d" % time.monotonic_ns()
        self.request("GET", "/page.htm?query=1", {"Referer": "http://ref.example/", "User-Agent": agent})
        self.assertTrue(wait_until(lambda: agent in self.http_log()))
        line = [line for line in self.http_log().splitlines() if agent in line][0]
        self.assertRegex(line, r'^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                               r'"GET /page\.htm HTTP/1\.1" 200 14 "http://ref\.example/" "' + agent + '"$')

    def test_client_text_cannot_break_log_lines(self):
        marker = "inject%d" % time.monotonic_ns()
        user = base64.b64encode(f"a\r\n{marker}-user:pw".encode()).decode()
        raw_request(self.port, f"GET /page.htm HTTP/1.0\r\nAuthorization: Basic {user}\r\n\r\n".encode())
        self.assertTrue(wait_until(lambda: f"{marker}-user" in self.http_log()))
        # A CR inside a field ends no line: the head is refused as a whole.
        refused = raw_request(self.port, f"GET /page.htm HTTP/1.0\r\nUser-Agent: ua\r{marker}-agent\r\n\r\n".encode())
        self.assertTrue(refused.startswith(b"HTTP/1.0 400 Bad Request\r\n"), refused[:40])
        for line in self.http_log().splitlines():
            self.assertFalse(line.startswith(marker), line)

    def test_bad_heads_are_refused(self):
        # Fields whose name or length readers could take differently.
        for head in (b"POST /page.htm HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
                     b"POST /page.htm HTTP/1.1\r\nHost: x\r\nContent-Length:0\r\nContent-Length: 5\r\n\r\nhello",
                     b"POST /page.htm HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello",
                     b"POST /page.htm HTTP/1.1\r\nHost: x\r\nX: a\r\n Content-Length: 5\r\n\r\nhello",
                     b"POST /page.htm HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:chunked\r\nContent-Length: 5\r\n\r\n"
                     b"hello",
                     # Two sites named, or a zero byte that hides the head's end
                     # from some readers: refused at once, not at the head's time-out.
                     b"GET /page.htm HTTP/1.1\r\nHost: a.test\r\nhost: b.test\r\n\r\n",
                     b"GET /page.htm HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n",
                     b"GET /page.htm HTTP/1.1\r\nHost: x\r\nX: \0",
                     # Lines ending in CR CR LF: their "empty" line holds a CR.
                     b"GET /page.htm HTTP/1.1\r\r\nHost: x\r\r\n\r\r\n"):
            answer = raw_request(self.port, head)
            self.assertTrue(answer.startswith(b"HTTP/1.0 400 Bad Request\r\n"), head)
        # An HTTP/1.1 request names its host; one of HTTP/1.0 needs not.
        answer = raw_request(self.port, b"GET /page.htm HTTP/1.1\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.0 400 Bad Request\r\n"), answer[:40])
        answer = raw_request(self.port, b"GET /page.htm HTTP/1.0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"), answer[:40])
        self.assertTrue(answer.endswith(b"<p>a page</p>\n"), answer[-40:])
        answer = raw_request(self.port, b"GET /page.htm HTTP/1.1\r\nHost: x\r\nX-Big: " + b"x" * 70000 + b"\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.0 400 Bad Request\r\n"), answer[:40])
        answer = raw_request(self.port, b"GET /page.htm HTTP/1.1\r\n" + b"X-Big: y\r\n" * 8000)
        self.assertTrue(answer.startswith(b"HTTP/1.0 400 Bad Request\r\n"), answer[:40])

    def test_command_url(self):
        response, body = self.request("GET", "/ixta_login")
        self.assertEqual(response.status, 200)
        self.assertIn(b"user rights are switched on", body)

    def test_administration_tree_only_on_the_configuration_port(self):
        self.assertEqual(self.request("GET", "/ixta-admin/admin/index.htm",
                                      {"Host": f"x:{self.config_port}"})[0].status, 404)
        response, body = self.request("GET", "/ixta-admin/admin/index.htm", {"Host": f"x:{self.config_port}"},
                                      port=self.config_port)
        self.assertEqual((response.status, body), (200, b"<p>administration</p>\n"))
        self.assertEqual(self.request("GET", "/ixta-admin/admin/index.htm", {"Host": "x"},
                                      port=self.config_port)[0].status, 404)


def tls_request(port, data, ca, timeout=5.0):
    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection((LOOPBACK, port), timeout=timeout) as raw:
        with context.wrap_socket(raw, server_hostname=LOOPBACK) as s:
            return send_and_read(s, data)


class HttpsTest(unittest.TestCase):
    """The TLS web server, the configuration port with HttpsConfig=1 and forwarding to an https:// target."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ixta-https-")
        cls.ca, pem = self_signed(cls.scratch)
        cls.port, cls.https_port, cls.config_port = free_port(), free_port(), free_port()

        cls.target = http.server.HTTPServer((LOOPBACK, 0), ForwardTarget)
        pem_file = os.path.join(cls.scratch, "target.pem")
        with open(pem_file, "w") as f:
            f.write(pem)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem_file)
        cls.target.socket = context.wrap_socket(cls.target.socket, server_side=True)
        threading.Thread(target=cls.target.serve_forever, daemon=True).start()
        # A target whose certificate nobody trusts.
        cls.stranger = http.server.HTTPServer((LOOPBACK, 0), ForwardTarget)
        stranger_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        stranger_file = os.path.join(cls.scratch, "stranger.pem")
        with open(stranger_file, "w") as f:
            f.write(self_signed_pem())
        stranger_context.load_cert_chain(stranger_file)
        cls.stranger.socket = stranger_context.wrap_socket(cls.stranger.socket, server_side=True)
        threading.Thread(target=cls.stranger.serve_forever, daemon=True).start()
        # A target that hangs up without a word.
        cls.mute = socket.create_server((LOOPBACK, 0))

        def hang_up():
            while True:
                try:
                    peer, _ = cls.mute.accept()
                except OSError:
                    return
                peer.close()
        threading.Thread(target=hang_up, daemon=True).start()

        cls.big = os.urandom(200000)
        # Around the block that rides with the head: one byte, a block less
        # one, a block, a block and one.
        cls.edges = {n: os.urandom(n) for n in (1, 65535, 65536, 65537)}
        files = demo_messages()
        files.update({f"wwws/edge{n}.bin": data for n, data in cls.edges.items()})
        files.update({
            "certs/cert.pem": pem,
            "certs/127.0.0.1.cert.pem": pem,
            "certs/0.0.0.0.cert.pem": pem,
            "www/index.htm": "<p>plain</p>\n",
            "wwws/index.htm": "<p>secure</p>\n",
            "wwws/page.htm": "<p>a secure page</p>\n",
            "wwws/big.bin": cls.big,
            "wwws/docs/index.htm": "<p>docs</p>\n",
            "admin/admin/index.htm": "<p>administration</p>\n",
        })
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[ALLGEMEIN]
HttpsConfig=1

[PORTNUMBERS]
HttpPort={cls.port}
HttpsPort={cls.https_port}
ConfigPort={cls.config_port}

[127.0.0.1]
HttpServer=1
HttpsServer=1

[HTTPSERVER]
HttpBaseDir=www
HttpsBaseDir=wwws
UseStdDokumente=1
StdDokumente=index.htm

[HTTPHOST]
secure.example=https://127.0.0.1:{cls.target.server_address[1]},1
stranger.example=https://127.0.0.1:{cls.stranger.server_address[1]},1
mute.example=http://127.0.0.1:{cls.mute.getsockname()[1]},1

[MIMETYPE]
htm=text/html
bin=application/octet-stream
""", files)
        # The daemon checks the target's certificate against the trusted ones.
        saved = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = cls.ca
        try:
            cls.daemon.start()
        finally:
            if saved is None:
                del os.environ["SSL_CERT_FILE"]
            else:
                os.environ["SSL_CERT_FILE"] = saved
        if not cls.daemon.wait_for_log("SSL-Modul geladen."):
            cls.tearDownClass()
            raise AssertionError("TLS not loaded:\n" + cls.daemon.log())

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        for server in (cls.target, cls.stranger):
            server.shutdown()
            server.server_close()
        cls.mute.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def https(self, path, port=None, *args):
        return curl("--cacert", self.ca, *args, f"https://{LOOPBACK}:{port or self.https_port}{path}")

    def test_static_files_over_https(self):
        self.assertEqual(self.https("/big.bin"), self.big)
        for size, data in self.edges.items():
            self.assertEqual(self.https(f"/edge{size}.bin"), data, size)
        self.assertEqual(self.https("/"), b"<p>secure</p>\n")
        head = self.https("/page.htm", None, "-I")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"Content-Length: 21\r\n", head)
        # A folder named without '/' is sent to the https:// address.
        head = self.https("/docs", None, "-D", "-", "-o", "/dev/null")
        self.assertIn(f"Location: https://{LOOPBACK}:{self.https_port}/docs/\r\n".encode(), head)
        # The plain web server keeps its own root and stays plain.
        self.assertEqual(curl(f"http://{LOOPBACK}:{self.port}/"), b"<p>plain</p>\n")
        self.assertEqual(curl(f"http://{LOOPBACK}:{self.https_port}/"), b"")

    def test_a_file_changed_while_it_is_sent_goes_out_at_the_length_its_head_said(self):
        """Another program appends to or cuts a file while a slow client takes
        it, over plain HTTP (sent from the file) and TLS (read and
        enciphered): an answer carries exactly the length its head said, so
        the kept connection's next answer is whole; a file that ends before
        it ends the connection after what it still had, so the client sees
        the answer cut short instead of taking the next one for its rest."""
        size = 16 << 20
        original = os.urandom(size)
        requests = b"GET /moving.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n"
        for scheme, root, port, index in (("http", "www", self.port, b"<p>plain</p>\n"),
                                          ("https", "wwws", self.https_port, b"<p>secure</p>\n")):
            for change in ("grows", "shrinks"):
                with self.subTest(scheme=scheme, change=change):
                    path = os.path.join(self.daemon.folder, root, "moving.bin")
                    with open(path, "wb") as f:
                        f.write(original)
                    with self.slow_client(scheme, port) as s:
                        s.sendall(requests)
                        reader = s.makefile("rb")
                        head = b""
                        while not head.endswith(b"\r\n\r\n"):
                            head += reader.readline()
                        self.assertIn(f"Content-Length: {size}\r\n".encode(), head)
                        # The daemon can't be past what the socket buffers hold, far from the end.
                        with open(path, "r+b") as f:
                            if change == "grows":
                                f.seek(0, os.SEEK_END)
                                f.write(b"x" * 1000)
                            else:
                                f.truncate(size // 2)
                        if change == "grows":
                            self.assertEqual(reader.read(size), original)
                            answer = read_one_answer(reader)
                            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:80])
                            self.assertTrue(answer.endswith(b"\r\n\r\n" + index), answer[-80:])
                        else:
                            body = b""
                            try:
                                while piece := reader.read1(65536):
                                    body += piece
                            except (ssl.SSLError, ConnectionError):
                                pass
                            self.assertEqual(body, original[:size // 2])

    def slow_client(self, scheme, port):
        """A client that takes its answers slowly: a small receive buffer,
        so the daemon waits on it well before the end of a large file."""
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        raw.settimeout(30)
        raw.connect((LOOPBACK, port))
        if scheme == "http":
            return raw
        return ssl.create_default_context(cafile=self.ca).wrap_socket(raw, server_hostname=LOOPBACK)

    def test_openssl_handshake(self):
        result = subprocess.run(["openssl", "s_client", "-connect", f"{LOOPBACK}:{self.https_port}", "-CAfile",
                                 self.ca, "-verify_return_error", "-ign_eof"],
                                input=b"GET /page.htm HTTP/1.0\r\n\r\n", capture_output=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Verify return code: 0 (ok)", result.stdout)
        self.assertIn(b"HTTP/1.0 200 OK\r\n", result.stdout)
        self.assertIn(b"<p>a secure page</p>", result.stdout)

    def test_keep_alive_over_tls(self):
        agent = "tls-pipeline-%d" % time.monotonic_ns()
        request = (f"GET /page.htm HTTP/1.1\r\nHost: x\r\nUser-Agent: {agent}\r\n\r\n"
                   f"GET /index.htm HTTP/1.1\r\nHost: x\r\nUser-Agent: {agent}\r\n\r\n").encode()
        answer = tls_request(self.https_port, request, self.ca)
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK\r\n"), 2, answer)
        self.assertIn(b"<p>a secure page</p>\n", answer)
        self.assertTrue(answer.endswith(b"<p>secure</p>\n"))
        self.assertTrue(wait_until(lambda: self.daemon.log("Http.log").count(agent) == 2))

    def test_configuration_port_speaks_tls(self):
        url = "/ixta-admin/admin/index.htm"
        self.assertEqual(self.https(url, self.config_port), b"<p>administration</p>\n")
        head = self.https("/ixta-admin", self.config_port, "-D", "-", "-o", "/dev/null")
        self.assertIn(f"Location: https://{LOOPBACK}:{self.config_port}/ixta-admin/\r\n".encode(), head)
        self.assertEqual(curl(f"http://{LOOPBACK}:{self.config_port}{url}"), b"")

    def test_forward_to_an_https_target(self):
        answer = curl("-H", "Host: secure.example", f"http://{LOOPBACK}:{self.port}/over/tls?x=1")
        self.assertEqual(answer, f"target saw /over/tls?x=1 host=127.0.0.1 xff={LOOPBACK}".encode())
        answer = self.https("/again", None, "-H", "Host: secure.example")
        self.assertEqual(answer, f"target saw /again host=127.0.0.1 xff={LOOPBACK}".encode())
        # The access log counts the bytes the client really got.
        self.assertTrue(wait_until(lambda: '"GET /over/tls HTTP/1.1" 200 ' in self.daemon.log("Http.log")),
                        self.daemon.log("Http.log"))
        line = next(l for l in self.daemon.log("Http.log").splitlines() if "/over/tls " in l)
        self.assertGreater(int(line.split('" 200 ')[1].split()[0]), len(answer))

    def test_forward_to_a_target_whose_certificate_is_refused(self):
        answer = curl("-i", "-H", "Host: stranger.example", f"http://{LOOPBACK}:{self.port}/secret")
        self.assertTrue(answer.startswith(b"HTTP/1.1 502 "), answer)
        self.assertIn(b"Bad gateway", answer)
        self.assertNotIn(b"target saw", answer)
        self.assertTrue(wait_until(lambda: '"GET /secret HTTP/1.1" 502 ' in self.daemon.log("Http.log")),
                        self.daemon.log("Http.log"))
        self.assertIn("Forward failed.", self.daemon.log("Http_Error.log"))

    def test_forward_to_a_target_that_hangs_up_without_an_answer(self):
        answer = curl("-i", "-H", "Host: mute.example", f"http://{LOOPBACK}:{self.port}/silence")
        self.assertTrue(answer.startswith(b"HTTP/1.1 502 "), answer)
        self.assertTrue(wait_until(lambda: '"GET /silence HTTP/1.1" 502 ' in self.daemon.log("Http.log")))


class CommandUrlLoginTest(unittest.TestCase):
    """"/ixta_login" logs a client in through the rights table; "/ixta_dail" brings a scripted line up."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        account = "0,guest,pw,1,1,1,1,1,0,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0"
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
HttpPort={cls.port}

[127.0.0.1]
HttpServer=1

[HTTPSERVER]
HttpBaseDir=www

[USERRIGHTS]
ActivateUserRights=1

[USERRIGHTSENTRYS]
User1={account}

[RASPARAMETER]
UseRas=1
RasNrOfRetryes=1
RasTimeOut=600
RasConn1=Provider,user,secret,,,1,1,1,1,1,1,1,00:00,23:59,,#1
""", dict(demo_messages(), **{"www/index.htm": "home\n"}))
        cls.dialer = os.path.join(cls.daemon.folder, "dialer")
        os.mkdir(cls.dialer)
        os.environ["IXTA_DIALER"] = "script:" + cls.dialer
        try:
            cls.daemon.start()
        finally:
            os.environ.pop("IXTA_DIALER", None)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def calls(self):
        try:
            with open(os.path.join(self.dialer, "calls.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def page(self, *args):
        return curl(*args, f"http://{LOOPBACK}:{self.port}/ixta_login")

    @staticmethod
    def title(page):
        """The first paragraph of a demo message page, which tells the pages apart."""
        with open(os.path.join(DEMO, "Messages", page), "rb") as f:
            return f.read().split(b"<p>")[1].split(b"</p>")[0]

    def test_login_with_a_right_and_a_wrong_account(self):
        welcome, refused = self.title("UserLogedOn.htm"), self.title("NotAllowed.htm")
        self.assertIn(b"<form", self.page())
        self.assertIn(refused, self.page("--data", "to=/&user=guest&password=wrong"))
        self.assertIn(refused, curl(f"http://{LOOPBACK}:{self.port}/ixta_login?to=/&user=nobody&password=pw"))
        self.assertIn(welcome, self.page("--data", "to=/&user=guest&password=pw"))
        self.assertIn(welcome, curl(f"http://{LOOPBACK}:{self.port}/ixta_login?to=/&user=guest&password=pw"))
        self.assertTrue(self.daemon.wait_for_log("guest", name="user.log"), self.daemon.log())
        # The last one logged in going away lets the line go.
        logout = curl(f"http://{LOOPBACK}:{self.port}/ixta_logout")
        self.assertIn(self.title("LogOffAndOff.htm"), logout)

    def test_going_online(self):
        dials = self.calls().count("dial Provider")
        with open(os.path.join(self.dialer, "Provider.dial"), "w") as f:
            f.write("fail 715\n")
        url = f"http://{LOOPBACK}:{self.port}/ixta_dail"
        self.assertIn(self.title("NoOnline.htm"), curl(url))
        self.assertIn(self.title("Online.htm"), curl(url))
        self.assertEqual(self.calls().count("dial Provider"), dials + 2)
        # A line that is up is not dialled again.
        self.assertIn(self.title("Online.htm"), curl(url))
        self.assertEqual(self.calls().count("dial Provider"), dials + 2)


class RestartUrlTest(unittest.TestCase):
    """The restart page on the configuration port restarts the services; the web port never does."""

    def setUp(self):
        self.port = free_port()
        self.config_port = free_port()
        files = demo_messages()
        files.update({"www/index.htm": "home\n", "admin/admin/index.htm": "admin\n"})
        self.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
HttpPort={self.port}
ConfigPort={self.config_port}

[127.0.0.1]
HttpServer=1

[HTTPSERVER]
HttpBaseDir=www
UseStdDokumente=1
StdDokumente=index.htm
""", files)
        self.daemon.start()

    def tearDown(self):
        self.daemon.close()

    def get(self, port, host):
        conn = http.client.HTTPConnection(LOOPBACK, port, timeout=10)
        # As a click on the pages' own link sends it.
        conn.request("GET", "/ixta-admin/admin/index.htm?Restart=True",
                     headers={"Host": host, "Referer": f"http://{host}/ixta-admin/admin/index.htm"})
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response, body

    def test_restart_only_from_the_configuration_port(self):
        # Without OrgStatusCodes the not-found page goes out with status 200.
        response, body = self.get(self.port, f"x:{self.config_port}")
        self.assertIn(b"Page not found", body)

        # The old pass still answers on the configuration port, and the one
        # restart that follows is this request's: a restart asked for before
        # it would have been carried out first.
        response, body = self.get(self.config_port, f"{LOOPBACK}:{self.config_port}")
        self.assertEqual(response.status, 200)
        self.assertIn(b"Der Server startet seine Dienste neu", body)
        self.assertIn(f"http://{LOOPBACK}:{self.config_port}/ixta-admin/admin.dll?load=admin/index".encode(), body)
        self.assertTrue(wait_until(lambda: self.daemon.log().count("Server gestartet") == 2))
        # The web server of the new pass answers.
        conn = wait_until(lambda: self._home())
        self.assertEqual(conn, b"home\n")
        self.assertEqual(self.daemon.log().count("Server gestoppt"), 1)
        self.assertEqual(self.daemon.log().count("Server gestartet"), 2)

    def test_the_restart_page_names_the_configuration_port_the_restart_opens(self):
        # A save changed the port since the start: the page must not send the
        # administrator back to the port that closes with the restart.
        moved = free_port()
        with open(os.path.join(self.daemon.folder, "Ixta.ini"), "rb") as f:
            ini = f.read()
        with open(os.path.join(self.daemon.folder, "Ixta.ini"), "wb") as f:
            f.write(ini.replace(f"ConfigPort={self.config_port}".encode(), f"ConfigPort={moved}".encode()))
        response, body = self.get(self.config_port, f"localhost:{self.config_port}")
        self.assertEqual(response.status, 200)
        self.assertIn(f"http://localhost:{moved}/ixta-admin/admin.dll?load=admin/index".encode(), body)
        self.assertNotIn(f":{self.config_port}/".encode(), body)
        self.assertTrue(wait_until(lambda: self.daemon.log().count("Server gestartet") == 2))
        response, body = self.get(moved, f"{LOOPBACK}:{moved}")
        self.assertIn(b"Der Server startet seine Dienste neu", body)

    def _home(self):
        try:
            conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=5)
            conn.request("GET", "/")
            body = conn.getresponse().read()
            conn.close()
            return body
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main()
