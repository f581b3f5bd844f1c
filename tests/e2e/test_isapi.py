"""Extension and filter libraries end to end: the real daemon loads the test
libraries built beside it and is driven by curl, http.client and raw sockets."""
import base64
import http.client
import os
import re
import shutil
import threading
import time
import unittest

from ixta import LOOPBACK, Daemon, adapter_ini, free_port, wait_until
from webtools import DEMO, SECRET_DIGEST, curl, demo_messages, raw_request

FIXTURES = os.environ.get("ISAPI_FIXTURES", "")


def install(daemon, library, target):
    path = os.path.join(daemon.folder, target)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copy(os.path.join(FIXTURES, library), path)


def split_answer(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def base_ini(port, config_port, extra=""):
    return adapter_ini({"HttpPort": port, "ConfigPort": config_port}, ["HttpServer"], f"""[HTTPSERVER]
HttpBaseDir=www
OrgStatusCodes=1
{extra}""")


@unittest.skipUnless(FIXTURES, "the test libraries are not built")
class IsapiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.config_port = free_port()
        files = demo_messages()
        files.update({
            "www/index.htm": "<p>home</p>\n",
            "www/page.php": "<?php source ?>\n",
            "www/page.gone": "source of a page for a missing library\n",
            "www/data.txt": "0123456789",
            "www/private/.htaccess": "AuthType Basic\nAuthName Intranet\nrequire valid-user\n"
                                     "AuthUserFile users/.htpasswd\n",
            "www/private/index.htm": "<p>private</p>\n",
            "users/.htpasswd": "admin:" + SECRET_DIGEST + "\n",
        })
        # The filter listed first has the lower priority: high runs before it.
        cls.daemon = Daemon(base_ini(cls.port, cls.config_port, """
[ISAPIFILTERHTTP]
Item0=filters/lowfilter.dll
Item1=filters/highfilter.dll
Item2=filters/authfilter.dll

[EXECUTE]
php=www/echo.dll
gone=www/missing.dll
"""), files)
        install(cls.daemon, "echo.dll", "www/echo.dll")
        install(cls.daemon, "echo.dll", "admin/admin.dll")
        for name in ["lowfilter.dll", "highfilter.dll", "authfilter.dll"]:
            install(cls.daemon, name, "filters/" + name)
        cls.daemon.start()
        # A pending call that never ends is ended by the connection's time-out
        # (60 s); it runs beside the other tests.
        cls.forever = {}
        cls.forever_thread = threading.Thread(target=cls._run_forever)
        cls.forever_thread.start()

    @classmethod
    def _run_forever(cls):
        started = time.monotonic()
        request = b"GET /echo.dll?forever=64000 HTTP/1.1\r\nHost: x\r\n\r\n"
        cls.forever["answer"] = raw_request(cls.port, request, timeout=120)
        cls.forever["seconds"] = time.monotonic() - started

    @classmethod
    def tearDownClass(cls):
        cls.forever_thread.join()
        cls.daemon.close()

    def get(self, path, headers=None, method="GET", body=None):
        conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=10)
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response, data

    def variable(self, name, headers=None, size=None):
        query = f"var={name}" + (f"&size={size}" if size is not None else "")
        return self.get("/echo.dll?" + query, headers)[1].decode("latin-1")

    def test_chunked_for_http11_plain_for_http10(self):
        head, body = split_answer(raw_request(self.port, b"GET /echo.dll HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertIn("\r\nTransfer-Encoding: chunked", head)
        self.assertRegex(head, r"\r\nServer: Ixta-Server/[\d.]+\r\n")
        self.assertRegex(head, r"\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n")
        # The empty write sends nothing, not even an empty chunk.
        self.assertEqual(body, b"4\r\none \r\n4\r\ntwo \r\n5\r\nthree\r\n0\r\n\r\n")

        head, body = split_answer(raw_request(self.port, b"GET /echo.dll HTTP/1.0\r\n\r\n"))
        self.assertTrue(head.startswith("HTTP/1.0 200 OK\r\n"), head)
        self.assertNotIn("Transfer-Encoding", head)
        self.assertEqual(body, b"one two three")

        self.assertEqual(self.get("/echo.dll")[1], b"one two three")
        self.assertEqual(curl(f"http://{LOOPBACK}:{self.port}/echo.dll"), b"one two three")

    def test_a_pipelined_request_follows_a_framed_answer(self):
        answer = raw_request(self.port, b"GET /echo.dll HTTP/1.1\r\nHost: x\r\n\r\n"
                                        b"GET /echo.dll?length HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK\r\n"), 2)
        self.assertIn(b"three\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", answer)
        self.assertTrue(answer.endswith(b"\r\n\r\nhello"), answer)

    def test_head_with_length_is_not_chunked(self):
        response, body = self.get("/echo.dll?length")
        self.assertEqual((response.status, body), (200, b"hello"))
        self.assertEqual(response.getheader("Content-Length"), "5")
        self.assertIsNone(response.getheader("Transfer-Encoding"))

    def test_heads_written_by_the_extension(self):
        head, body = split_answer(raw_request(self.port, b"GET /echo.dll?rawhead HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual(head, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close")
        self.assertEqual(body, b"raw body")
        # A head without its blank line: framing starts after the write that ends it.
        answer = raw_request(self.port, b"GET /echo.dll?partialhead HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.endswith(b"\r\nX-Extra: 1\r\n\r\n4\r\nbody\r\n0\r\n\r\n"), answer)
        # The head ends at its first empty line, a bare LF too, whichever write brings it.
        answer = raw_request(self.port, b"GET /echo.dll?splithead HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.endswith(b"\r\nContent-Type: text/plain\n\n4\r\nbody\r\n0\r\n\r\n"), answer)
        # Body bytes in the write that ends the head are framed like every later write.
        answer = raw_request(self.port, b"GET /echo.dll?endbody HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.endswith(b"\r\nX-Extra: 1\r\n\r\n4\r\nbody\r\n0\r\n\r\n"), answer)
        # So are those behind the header text's empty line, whatever they say.
        answer = raw_request(self.port, b"GET /echo.dll?headbody HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", answer)
        self.assertTrue(answer.endswith(b"\r\n\r\n13\r\nContent-Length: 9\r\n\r\n4\r\ntail\r\n0\r\n\r\n"), answer)
        response, body = self.get("/echo.dll?headbody")
        self.assertEqual((response.status, body), (200, b"Content-Length: 9\r\ntail"))
        response, body = self.get("/echo.dll?exheader")
        self.assertEqual((response.status, response.reason, body), (201, "Created", b"ex"))

    def test_a_head_with_a_cr_that_ends_no_line_is_refused(self):
        for query in ("crcrlfhead", "crrawhead"):
            with self.subTest(query=query):
                answer = raw_request(self.port, f"GET /echo.dll?{query} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                self.assertTrue(answer.startswith(b"HTTP/1.1 500 "), answer[:80])
                for passed in (b"\r\r", b"Location", b"forged", b"Forged", b"page", b"body"):
                    self.assertNotIn(passed, answer)
        self.assertTrue(wait_until(lambda: "ISAPI extension sent a CR that ends no line in its header" in
                                   self.daemon.log("Http_Error.log")))

    def test_upper_case_library_urls(self):
        for path in ["/ECHO.DLL?length", "/Echo.Dll?length"]:
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[1], b"hello")

    def test_mapped_extension_runs_the_library(self):
        self.assertEqual(self.variable("SCRIPT_NAME").replace("echo.dll", "page.php"), "ok:10:/page.php")
        body = self.get("/page.php?var=PATH_TRANSLATED")[1].decode()
        self.assertTrue(body.endswith("www/page.php"), body)
        self.assertNotIn(b"source", self.get("/page.php")[1])
        # The extension matches like the [EXECUTE] key, whatever its case.
        for path in ["/page.PHP?length", "/PAGE.Php?length"]:
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[1], b"hello")
        # A mapping whose library could not be loaded is neither sent nor run.
        response, body = self.get("/page.gone")
        self.assertEqual(response.status, 501)
        self.assertNotIn(b"source", body)

    def test_server_variables(self):
        headers = {"User-Agent": "agent/1", "Cookie": "a=b", "X-Some-Thing": "value",
                   "Authorization": "Basic " + base64.b64encode(b"joe:pass:word").decode()}
        expected = {
            "REQUEST_METHOD": "GET",
            "URL": "/echo.dll",
            "SCRIPT_NAME": "/echo.dll",
            "REQUEST_URI": "/echo.dll?var=REQUEST_URI",
            "QUERY_STRING": "var=QUERY_STRING",
            "SERVER_NAME": LOOPBACK,
            "SERVER_PORT": str(self.port),
            "SERVER_PORT_SECURE": "0",
            "HTTPS": "off",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "REMOTE_ADDR": LOOPBACK,
            "Remote_Addr": LOOPBACK,
            "REMOTE_HOST": LOOPBACK,
            "CONTENT_LENGTH": "",
            "CONTENT_TYPE": "",
            "HTTP_COOKIE": "a=b",
            "http_user_agent": "agent/1",
            "HTTP_X_SOME_THING": "value",
            "APPL_PHYSICAL_PATH": "www/",
            "APPL_MD_PATH": "www/",
            "PATH_INFO": "",
            "AUTH_TYPE": "Basic",
            "AUTH_USER": "joe",
            "AUTH_PASSWORD": "pass:word",
        }
        for name, value in expected.items():
            with self.subTest(name=name):
                self.assertEqual(self.variable(name, headers), f"ok:{len(value) + 1}:{value}")
        self.assertRegex(self.variable("SERVER_SOFTWARE"), r"^ok:\d+:Ixta Server/[\d.]+$")
        self.assertTrue(self.variable("PATH_TRANSLATED").endswith("www/echo.dll"))
        all_http = self.variable("ALL_HTTP", headers)
        self.assertIn("HTTP_USER_AGENT: agent/1\r\n", all_http)
        self.assertIn("HTTP_X_SOME_THING: value\r\n", all_http)
        all_raw = self.variable("ALL_RAW", headers)
        self.assertIn("User-Agent: agent/1\r\n", all_raw)
        self.assertTrue(all_raw.endswith("\r\n\r\n"))
        self.assertNotIn("GET ", all_raw)

    def test_server_variable_errors(self):
        self.assertEqual(self.variable("NO_SUCH_NAME"), "fail:232:4096")
        self.assertEqual(self.variable("HTTP_NOT_SENT"), "fail:232:4096")
        self.assertEqual(self.variable("AUTH_USER"), "fail:232:4096")
        self.assertEqual(self.variable("AUTH_TYPE"), "ok:1:")
        self.assertEqual(self.variable("AUTH_USER", {"Authorization": "Basic"}), "fail:232:4096")
        # Too small a buffer: the size needed comes back.
        self.assertEqual(self.variable("SERVER_PROTOCOL", size=7), "fail:122:9")
        self.assertEqual(self.variable("SERVER_PROTOCOL", size=9), "ok:9:HTTP/1.1")
        head, body = split_answer(raw_request(self.port, b"GET /echo.dll?var=SERVER_PROTOCOL HTTP/1.0\r\n\r\n"))
        self.assertEqual(body, b"ok:9:HTTP/1.0")

    def test_body_through_read_client(self):
        data = bytes(range(256)) * 400
        response, body = self.get("/echo.dll?read", {"Content-Type": "application/octet-stream"}, "POST", data)
        self.assertEqual(body, b"read:%d:" % len(data) + data)
        response, body = self.get("/echo.dll?read", method="POST", body=b"small")
        self.assertEqual(body, b"read:5:small")

    def test_pending_then_done_with_session(self):
        response, body = self.get("/echo.dll?pending")
        self.assertEqual((response.status, body), (200, b"finished afterwards"))
        self.assertEqual(response.getheader("Transfer-Encoding"), "chunked")

    def test_transmit_file(self):
        path = os.path.join(self.daemon.folder, "www", "data.txt")
        response, body = self.get("/echo.dll?file=" + path)
        self.assertEqual(body, b"<head>23456789<tail>[callback:0:0]")

    def test_url_mapping_requests(self):
        body = self.get("/echo.dll?map")[1].decode()
        self.assertRegex(body, r"^map:.*www/echo\.dll\|\d+\|535\|ex:www/\|519$")

    def test_failing_extensions_are_logged(self):
        self.assertEqual(self.get("/echo.dll?error")[1], b"error")
        self.assertTrue(self.daemon.wait_for_log("ISAPI Erweiterung meldet Fehler 1234."))
        self.assertEqual(raw_request(self.port, b"GET /echo.dll?throw HTTP/1.1\r\nHost: x\r\n\r\n"), b"")
        self.assertTrue(self.daemon.wait_for_log("Unbekannter Fehler aufgetreten in einer ISAPI Dll."))
        # The daemon goes on serving.
        self.assertEqual(self.get("/echo.dll?length")[1], b"hello")

    def test_filter_order_by_priority(self):
        self.assertEqual(self.variable("HTTP_X_ORDER"), "ok:9:high,low")
        self.assertEqual(self.variable("HTTP_X_ORDER", {"X-Order": "client"}), "ok:16:client,high,low")
        # A notification one filter handled is hidden from the filters after it.
        self.assertEqual(self.variable("HTTP_X_ORDER", {"X-Handled": "1"}), "ok:5:high")

    def test_filter_changes_the_request(self):
        headers = {"X-Rewrite": "1", "User-Agent": "client"}
        self.assertEqual(self.variable("HTTP_USER_AGENT", headers), "ok:10:rewritten")
        self.assertEqual(self.variable("HTTP_X_ADDED", headers), "ok:4:yes")
        self.assertEqual(self.get("/redirected/x?length")[1], b"hello")

    def test_filter_ends_the_request(self):
        response, body = self.get("/blocked/anything")
        self.assertEqual((response.status, body), (403, b"blocked by filter"))
        self.assertEqual(curl(f"http://{LOOPBACK}:{self.port}/blocked"), b"blocked by filter")

    def test_authentication_filter_replaces_the_login(self):
        url = f"http://{LOOPBACK}:{self.port}/private/index.htm"
        self.assertEqual(curl("--user", "alias:anything", url), b"<p>private</p>\n")
        self.assertEqual(curl("-w", "%{http_code}", "-o", "/dev/null", "--user", "other:anything", url), b"401")
        self.assertTrue(wait_until(lambda: re.search(r" - admin \[.*\] \"GET /private/index\.htm HTTP/1\.1\" 200 ",
                                                     self.daemon.log("Http.log"))))

    def test_configuration_port_runs_the_administration_library_unfiltered(self):
        host = {"Host": f"{LOOPBACK}:{self.config_port}"}
        conn = http.client.HTTPConnection(LOOPBACK, self.config_port, timeout=10)
        conn.request("GET", "/ixta-admin/admin.dll?var=HTTP_X_ORDER", headers=host)
        # The library ran, and no filter saw the request.
        self.assertEqual(conn.getresponse().read(), b"fail:232:4096")
        conn.close()
        conn = http.client.HTTPConnection(LOOPBACK, self.config_port, timeout=10)
        conn.request("GET", "/blocked/anything", headers=host)
        self.assertEqual(conn.getresponse().status, 404)
        conn.close()

    def test_pending_call_ends_with_the_connection_time_out(self):
        self.forever_thread.join()
        answer = self.forever["answer"]
        self.assertGreaterEqual(self.forever["seconds"], 59)
        self.assertIn(b"7\r\nstarted\r\n", answer)
        # Cut short: no last chunk, the connection closed.
        self.assertFalse(answer.endswith(b"0\r\n\r\n"), answer)
        # The extension's write after the time-out is refused, and nothing breaks.
        self.assertTrue(wait_until(lambda: self.get("/echo.dll?lateresult")[1] == b"late:0", timeout=20))


@unittest.skipUnless(FIXTURES, "the test libraries are not built")
class LibraryLifeTest(unittest.TestCase):
    """Libraries named by URLs only, and their unloading at a restart."""

    def setUp(self):
        self.port = free_port()
        self.config_port = free_port()
        files = demo_messages()
        files.update({"www/index.htm": "home\n", "admin/admin/index.htm": "admin\n",
                      "www/plain.dll": "not a library"})
        self.daemon = Daemon(base_ini(self.port, self.config_port, """
[ISAPIFILTERHTTP]
Item0=filters/lowfilter.dll
"""), files)
        install(self.daemon, "echo.dll", "www/echo.dll")
        install(self.daemon, "late.dll", "www/late.dll")
        install(self.daemon, "lowfilter.dll", "filters/lowfilter.dll")
        self.daemon.start()

    def tearDown(self):
        self.daemon.close()

    def get(self, port, path, host="x"):
        conn = http.client.HTTPConnection(LOOPBACK, port, timeout=20)
        # The pages' own Referer, as a click on the restart link sends it.
        conn.request("GET", path, headers={"Host": host, "Referer": f"http://{host}/ixta-admin/admin/index.htm"})
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response, body

    def test_filter_loaded_during_a_request(self):
        # The request's filter tables were made before the library became a
        # filter; its own answer already passes through it.
        self.assertEqual(self.get(self.port, "/late.dll")[1], b"hello LATE")
        self.assertEqual(self.get(self.port, "/late.dll")[1], b"hello LATE")
        self.assertEqual(self.get(self.port, "/echo.dll?var=HTTP_X_ORDER")[1], b"ok:4:low")
        self.assertEqual(self.get(self.port, "/plain.dll")[1], b"not a library")

    def test_restart_waits_for_running_calls_before_unloading(self):
        result = {}

        def slow():
            result["answer"] = self.get(self.port, "/echo.dll?slow=2000")

        thread = threading.Thread(target=slow)
        thread.start()
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.daemon.folder, "www", "echo.slow"))))
        response, body = self.get(self.config_port, "/ixta-admin/admin/index.htm?Restart=True",
                                  f"{LOOPBACK}:{self.config_port}")
        self.assertIn(b"Der Server startet seine Dienste neu", body)
        thread.join()
        response, body = result["answer"]
        self.assertEqual((response.status, body), (200, b"slow done"))
        self.assertTrue(wait_until(lambda: self.daemon.log().count("Server gestartet") == 2))
        marker = os.path.join(self.daemon.folder, "www", "echo.terminate")
        self.assertTrue(wait_until(lambda: os.path.exists(marker)))
        with open(marker) as f:
            self.assertEqual(f.read(), "running=0 flags=2\n")
        # The new pass loads the library again.
        self.assertTrue(wait_until(lambda: self._length_answer() == b"hello"))

    def _length_answer(self):
        try:
            return self.get(self.port, "/echo.dll?length")[1]
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main()
