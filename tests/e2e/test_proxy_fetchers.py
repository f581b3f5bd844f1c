"""The proxy's ftp:// and gopher:// fetchers end to end: curl and raw requests
through Ixtad to pyftpdlib and a Gopher stub on 192.0.2.10."""
import logging
import os
import re
import shutil
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest

from ixta import Daemon, free_port, wait_until
from programs import needs
from proxytools import ORIGIN, add_address, pattern, proxy_exchange
from webtools import DEMO, demo_messages

try:
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.ioloop import IOLoop
    from pyftpdlib.servers import FTPServer
except ImportError:  # Debian's python3-pyftpdlib, for the system interpreter
    FTPServer = None

CAN_ADD_ADDRESS = add_address(ORIGIN)
FILE_SIZE = 1_048_576 + 4099
ODD_NAME = "<b>x"
FILE_HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
ICONS = ("dir", "dirup", "text", "binary", "compressed", "unknown")


def shipped_icons():
    """The icons of demo/intern, as files for a Daemon."""
    files = {}
    for name in ICONS:
        with open(os.path.join(DEMO, "intern", name + ".gif"), "rb") as f:
            files[f"intern/{name}.gif"] = f.read()
    return files


def fetcher_ini(proxy, web, config, passive):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
HttpPort={web}
ConfigPort={config}
ProxyServerPort={proxy}

[127.0.0.1]
ProxyServer=1

[PROXYSERVER]
AllowDisallow=1
OrgStatusCodes=1
PassivFtp={1 if passive else 0}
"""


class FtpOrigin:
    """pyftpdlib on the test address: anonymous read-only, and "anna" who may delete."""

    def __init__(self, root, masquerade=None):
        authorizer = DummyAuthorizer()
        authorizer.add_anonymous(root)
        authorizer.add_user("anna", "se:cret", root, perm="elradfmw")
        attributes = {"authorizer": authorizer, "masquerade_address": masquerade}
        handler = type("Handler", (FTPHandler,), attributes)
        # Each server on a loop of its own: two servers on pyftpdlib's shared
        # loop from two threads trip over each other.
        self.server = FTPServer((ORIGIN, 0), handler, ioloop=IOLoop())
        self.port = self.server.socket.getsockname()[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()

    def close(self):
        self.server.close_all()


class GopherStub(socketserver.ThreadingTCPServer):
    """Answers selectors from a table; records the request lines it got."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, items):
        self.items = items
        self.requests = []
        super().__init__((ORIGIN, 0), GopherHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class GopherHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(65536)
        self.server.requests.append(line)
        answer = self.server.items.get(line.rstrip(b"\r\n"), b"3Not here\t\terror.host\t1\r\n.\r\n")
        for piece in answer if isinstance(answer, list) else [answer]:
            self.wfile.write(piece)
            self.wfile.flush()
            time.sleep(0.05)


def split_answer(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


@unittest.skipUnless(CAN_ADD_ADDRESS, "needs a network namespace of its own to add the test address")
@needs(FTPServer, "python3-pyftpdlib")
class FtpFetcherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        quiet = logging.getLogger("pyftpdlib")
        quiet.addHandler(logging.NullHandler())
        quiet.propagate = False
        cls.root = tempfile.mkdtemp(prefix="ftp-origin-")
        os.makedirs(os.path.join(cls.root, "pub", "sub dir"))
        cls.payload = pattern(FILE_SIZE, 3)
        cls.put("pub/data.bin", cls.payload)
        cls.put("pub/" + ODD_NAME, b"odd name\n")
        cls.put("pub/sub dir/notes.txt", b"notes\n")
        cls.origin = FtpOrigin(cls.root)
        cls.lying = FtpOrigin(cls.root, masquerade="198.51.100.99")
        cls.port, cls.web, cls.config = free_port(), free_port(), free_port()
        cls.daemon = Daemon(fetcher_ini(cls.port, cls.web, cls.config, passive=True),
                            dict(demo_messages(), **shipped_icons()))
        cls.daemon.start()
        cls.base = f"ftp://{ORIGIN}:{cls.origin.port}"
        cls.mode_changes = 0

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.origin.close()
        cls.lying.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def put(cls, name, data):
        with open(os.path.join(cls.root, name), "wb") as f:
            f.write(data)

    def set_passive(self, passive):
        """Rewrites Ixta.ini with a modification time of its own, so the daemon reads it again."""
        type(self).mode_changes += 1
        self.daemon.write("Ixta.ini", fetcher_ini(self.port, self.web, self.config, passive))
        stamp = time.time() + 10 * self.mode_changes
        os.utime(os.path.join(self.daemon.folder, "Ixta.ini"), (stamp, stamp))

    def via(self, url, *args, timeout=20):
        return subprocess.run(["curl", "-s", "-x", f"http://127.0.0.1:{self.port}", *args, url],
                              capture_output=True, timeout=timeout + 5, check=False)

    def raw(self, url):
        return proxy_exchange(self.port, f"GET {url} HTTP/1.0\r\n\r\n".encode(), timeout=20)

    def test_files_arrive_byte_for_byte_in_passive_and_active_mode(self):
        try:
            for passive in (True, False):
                self.set_passive(passive)
                got = self.via(f"{self.base}/pub/data.bin", "-D", "-")
                head, body = split_answer(got.stdout)
                self.assertIn("Content-Type: application/octet-stream", head, f"passive={passive}")
                self.assertNotIn("Content-Length", head)
                self.assertTrue(body == self.payload, f"passive={passive}: {len(body)} bytes")
        finally:
            self.set_passive(True)
        line = wait_until(lambda: [l for l in self.daemon.log("Proxy.log").splitlines() if "/pub/data.bin" in l])
        self.assertIn(f" 200 {FILE_SIZE + len(FILE_HEAD)} ", line[0])

    def test_head_gets_the_head_alone(self):
        answer = proxy_exchange(self.port, f"HEAD {self.base}/pub/data.bin HTTP/1.0\r\n\r\n".encode(), timeout=20)
        self.assertEqual(answer, FILE_HEAD)

    def test_directory_pages_escape_names_and_their_links_lead_on(self):
        head, page = split_answer(self.via(f"{self.base}/pub/", "-D", "-").stdout)
        self.assertIn("Content-Type: text/html", head)
        self.assertIn(f"Content-Length: {len(page)}", head)
        text = page.decode("latin-1")
        port = self.origin.port
        self.assertIn(f"<div>ftp://{ORIGIN}:{port}/pub/</div>", text)
        self.assertIn(f'href="ftp://{ORIGIN}:{port}/pub/data.bin">data.bin</a>', text)
        self.assertIn(f"<td>{FILE_SIZE}</td>", text)
        self.assertIn(f'href="ftp://{ORIGIN}:{port}/pub/sub%20dir">sub dir</a>', text)
        self.assertIn(f'href="ftp://{ORIGIN}:{port}">..</a>', text)
        self.assertNotIn(ODD_NAME, text)
        self.assertIn(f'href="ftp://{ORIGIN}:{port}/pub/%3Cb%3Ex">&lt;b&gt;x</a>', text)
        # The links work as they stand.
        self.assertEqual(self.via(f"{self.base}/pub/%3Cb%3Ex").stdout, b"odd name\n")
        self.assertIn(b">notes.txt</a>", self.via(f"{self.base}/pub/sub%20dir").stdout)
        top = self.via(f"{self.base}/").stdout
        self.assertIn(b'href="ftp://%s:%d/pub">pub</a>' % (ORIGIN.encode(), port), top)
        self.assertNotIn(b"dirup.gif", top)

    def test_the_icons_of_a_directory_page_load(self):
        self.put("pub/notes.txt", b"n\n")
        self.put("pub/tool.exe", b"x")
        self.put("pub/pack.zip", b"z")
        page = self.via(f"{self.base}/pub/").stdout.decode("latin-1")
        icons = set(re.findall(r'<img src="(http://[^"]+)"', page))
        self.assertEqual({url.rsplit("/", 1)[1] for url in icons}, {name + ".gif" for name in ICONS})
        shipped = shipped_icons()
        for url in icons:
            got = self.via(url, "-D", "-").stdout
            head, body = split_answer(got)
            self.assertTrue(head.startswith("HTTP/1.1 200 "), (url, head))
            self.assertEqual(body, shipped["intern/" + url.rsplit("/", 1)[1]], url)
            self.assertTrue(body.startswith(b"GIF89a"), url)

    def test_a_passive_reply_naming_another_host_is_not_followed(self):
        got = self.via(f"ftp://{ORIGIN}:{self.lying.port}/pub/data.bin", timeout=30)
        self.assertTrue(got.stdout == self.payload, f"{len(got.stdout)} bytes")

    def test_logins_and_server_errors(self):
        private = f"ftp://anna:se%3Acret@{ORIGIN}:{self.origin.port}/pub/sub%20dir/notes.txt"
        self.assertEqual(split_answer(self.raw(private))[1], b"notes\n")
        head, body = split_answer(self.raw(f"ftp://anna:wrong@{ORIGIN}:{self.origin.port}/pub/"))
        self.assertTrue(head.startswith("HTTP/1.0 502 "), head)
        self.assertIn("Content-Type: text/plain", head)
        self.assertIn(b"530 ", body)
        head, body = split_answer(self.raw(f"{self.base}/pub/missing/deeper/file"))
        self.assertTrue(head.startswith("HTTP/1.0 502 "), head)
        self.assertIn(b"550 ", body)

    def test_line_breaks_in_path_or_login_are_refused_before_any_command(self):
        target = f"{ORIGIN}:{self.origin.port}"
        for url in (f"ftp://anna:se%3Acret@{target}/pub/x%0D%0ADELE%20data.bin",
                    f"ftp://anna:se%3Acret@{target}/pub/x%0ADELE%20data.bin",
                    f"ftp://anna%0D%0ADELE%20pub%2Fdata.bin:se%3Acret@{target}/",
                    f"ftp://anna:se%3Acret%0D%0ADELE%20pub%2Fdata.bin@{target}/"):
            answer = self.raw(url)
            self.assertTrue(answer.startswith(b"HTTP/1.0 400 "), (url, answer[:60]))
        self.assertTrue(os.path.exists(os.path.join(self.root, "pub", "data.bin")))

    def test_targets_on_this_machine_are_refused(self):
        for url in (f"ftp://127.0.0.1:{self.web}/", f"gopher://localhost:{self.web}/"):
            answer = self.raw(url)
            self.assertTrue(answer.startswith(b"HTTP/1.0 403 "), (url, answer[:60]))


@unittest.skipUnless(CAN_ADD_ADDRESS, "needs a network namespace of its own to add the test address")
class GopherFetcherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.binary = pattern(200_000, 7)
        cls.stub = GopherStub({
            b"": [b"1Pub\t/pub\t192.0.2.10\t70\r\niWelcome <all>\tfake\t(NULL)\t0\r\n",
                  b"0Notes\tnotes list.txt\t192.0.2.10\t70\r\n.\r\n"],
            b"notes list.txt": b"plain text\r\n.\r\n",
            b"tool.bin": cls.binary,
            b"cut": b"9Tool\t/t.bin\thost\t70\r\n",
        })
        cls.port, cls.web, cls.config = free_port(), free_port(), free_port()
        cls.daemon = Daemon(fetcher_ini(cls.port, cls.web, cls.config, passive=True), demo_messages())
        cls.daemon.start()
        cls.base = f"gopher://{ORIGIN}:{cls.stub.port}"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.stub.close()

    def get(self, path):
        return split_answer(proxy_exchange(self.port, f"GET {self.base}{path} HTTP/1.0\r\n\r\n".encode(), timeout=20))

    def test_a_menu_becomes_a_page(self):
        head, page = self.get("/")
        self.assertEqual(head, f"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContens-Size: {len(page)}")
        self.assertIn(b'/ixta-intern/dir.gif"> <A HREF="gopher://192.0.2.10:70/1/pub">Pub</A>\r\n', page)
        self.assertIn(b"\tWelcome &lt;all&gt;\n", page)
        self.assertIn(b'<A HREF="gopher://192.0.2.10:70/0notes%20list.txt">Notes</A>', page)
        self.assertTrue(page.endswith(b"</BODY>\r\n</HTML>\r\n"))
        # A menu whose server closes before the end line shows what came.
        self.assertIn(b"gopher://host:70/9/t.bin", self.get("/1cut")[1])

    def test_documents_and_files_pass_unchanged(self):
        head, body = self.get("/0notes%20list.txt")
        self.assertEqual(head, "HTTP/1.0 200 OK\r\nContent-Type: text/plain")
        self.assertEqual(body, b"plain text\r\n.\r\n")
        head, body = self.get("/9tool.bin")
        self.assertEqual(head, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream")
        self.assertTrue(body == self.binary, f"{len(body)} bytes")
        line = wait_until(lambda: [l for l in self.daemon.log("Proxy.log").splitlines() if "tool.bin" in l])
        self.assertIn(f" 200 {len(self.binary) + len(FILE_HEAD)} ", line[0])

    def test_selectors_with_line_breaks_or_tabs_are_refused(self):
        before = len(self.stub.requests)
        for path in ("/0a%0D%0Ab", "/0a%0Ab", "/0a%09b", "/7search%09two%09tabs"):
            head, _ = self.get(path)
            self.assertTrue(head.startswith("HTTP/1.0 400 "), (path, head))
        # A search sends its words behind one tab, and is the only request
        # the server got since: the refused ones sent nothing.
        self.get("/7search%09two%20words")
        self.assertEqual(self.stub.requests[-1], b"search\ttwo words\r\n")
        self.assertEqual(len(self.stub.requests), before + 1)


if __name__ == "__main__":
    unittest.main()
