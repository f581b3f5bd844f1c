"""CGI programs and server-parsed pages end to end: the real daemon driven by curl and raw sockets."""
import hashlib
import os
import shutil
import socket
import ssl
import sys
import tempfile
import time
import unittest

from ixta import LOOPBACK, Daemon, adapter_ini, free_port, wait_until
from webtools import SECRET_DIGEST, raw_request, self_signed
from webtools import curl as curl_within


def curl(*args, timeout=15):
    return curl_within(*args, timeout=timeout)


ENV_SCRIPT = """import os, sys
body = sys.stdin.buffer.read()
sys.stdout.write("Content-Type: text/plain\\r\\n\\r\\n")
for name in sorted(os.environ):
    sys.stdout.write("%s=%s\\n" % (name, os.environ[name]))
sys.stdout.write("BODY_LENGTH=%d\\n" % len(body))
sys.stdout.write("CWD=%s\\n" % os.getcwd())
sys.stdout.write("ARGV=%s\\n" % "|".join(sys.argv))
"""

DIGEST_SCRIPT = """import hashlib, os, sys
body = sys.stdin.buffer.read()
text = "%d %s" % (len(body), hashlib.md5(body).hexdigest())
sys.stdout.write("Content-Type: text/plain\\r\\nContent-Length: %d\\r\\n\\r\\n%s" % (len(text), text))
"""

SCRIPTS = {
    "www/cgi/env.py": ENV_SCRIPT,
    "www/cgi/digest.py": DIGEST_SCRIPT,
    "www/cgi/private/env.py": ENV_SCRIPT,
    "www/cgi/private/.htaccess": "AuthType Basic\nAuthName Cgi\nrequire valid-user\nAuthUserFile users/.htpasswd\n",
    "www/cgi/location.sh": "echo 'Location: http://example.test/moved'\necho\n",
    "www/cgi/status.sh": "printf 'Status: 404 Not Found\\r\\nContent-Type: text/plain\\r\\nX-Script: yes\\r\\n\\r\\nnothing here'\n",
    "www/cgi/nph.sh": "printf 'HTTP/1.0 203 Non-Authoritative Information\\r\\nX-Own: yes\\r\\n\\r\\nnph body'\n",
    "www/cgi/nohead.sh": "printf 'just text'\n",
    "www/cgi/nohead_fail.sh": "printf 'oops'\nexit 3\n",
    "www/cgi/silent_fail.sh": "exit 3\n",
    "www/cgi/status_only.sh": "printf 'Status: 403 Forbidden\\nX-Script: yes'\n",
    # Heads whose lines end in CR CR LF: alone, and with a body whose empty line
    # would otherwise end the head.
    "www/cgi/crcrlf.sh": "printf 'Location: http://x/\\r\\r\\n\\r\\r\\n'\n",
    "www/cgi/crcrlf_body.sh": "printf 'Content-Type: text/html\\r\\r\\n\\r\\r\\nX-Forged: 1\\r\\n\\r\\n<p>page</p>'\n",
    # Bodies that do not match the length the head names, and a length beside chunks.
    "www/cgi/long_body.sh": "printf 'Content-Length: 5\\r\\n\\r\\nhelloHTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n"
                            "\\r\\nEVIL!'\n",
    "www/cgi/short_body.sh": "printf 'Content-Length: 50\\r\\n\\r\\nshort'\n",
    "www/cgi/length_and_chunks.sh": "printf 'Content-Length: 5\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n0\\r\\n\\r\\n"
                                    "HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nEVIL!'\n",
    "www/cgi/slow.sh": "sleep 29.4711\n",
    "www/cgi/pause.sh": "printf 'Content-Type: text/plain\\n\\nfirst\\n'\nsleep 7\necho second\n",
    "www/cgi/hello.sh": "printf 'Content-Type: text/html\\n\\n<b>hello from cgi</b>'\n",
    "www/cgi/direct.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nran directly'\n",
    "www/cgi/plain.cgi": "#!/bin/sh\necho secret source\n",
    "www/noexec/.htaccess": "Options NoExecCGI\n",
    "www/noexec/run.sh": "echo 'Content-Type: text/plain'\necho\necho should not run\n",
    "www/noexec/page.shtml": '<!--#config errmsg="[denied]" -->a<!--#exec cmd="/bin/echo ran" -->'
                             'b<!--#exec cgi="/cgi/hello.sh" -->c\n',
    "www/top.htm": "TOP",
    "www/ssi/part.htm": "PART",
    "www/ssi/data.bin": b"x" * 1536,
    "www/ssi/.hidden": "HIDDEN",
    "www/ssi/includes.shtml": 'R[<!--#include virtual="part.htm" -->]A[<!--#include virtual="/top.htm" -->]'
                              'M[<!--#include virtual="missing.htm" -->]F[<!--#include file="part.htm" -->]'
                              'C[<!--#exec cgi="/cgi/hello.sh" -->]\n',
    "www/ssi/files.shtml": '<!--#config errmsg="[error]" -->'
                           'in[<!--#include file="part.htm" -->]up[<!--#include file="../top.htm" -->]'
                           'out[<!--#include file="../../secret.txt" -->]abs[<!--#include file="/etc/hostname" -->]'
                           'hid[<!--#include file=".hidden" -->]size[<!--#fsize file="../../secret.txt" -->]\n',
    "www/ssi/formats.shtml": 'plain[<!--#fsize file="data.bin" -->]'
                             '<!--#config timefmt="%d.%m.%Y" sizefmt="KB" -->'
                             'kb[<!--#fsize file="data.bin" -->]vkb[<!--#fsize virtual="data.bin" -->]'
                             'date[<!--#echo var="DATE_LOCAL" -->]mod[<!--#flastmod virtual="/ssi/data.bin" -->]'
                             'uri[<!--#echo var="DOCUMENT_URI" -->]\n',
    "www/ssi/lastmod.shtml": 'lm[<!--#ECHO VAR="last_modified" -->]fl[<!--#flastmod file="part.htm" -->]\n',
    "www/ssi/cond.shtml": '<!--#if expr="HTTP_USER_AGENT = Mozilla" -->A'
                          '<!--#if expr="QUERY_STRING = deep" -->D<!--#else -->d<!--#endif -->'
                          '<!--#else -->B<!--#echo var="QUERY_STRING" --><!--#endif -->E\n',
    "www/ssi/exec.shtml": 'x[<!--#exec cmd="/bin/echo hello world" -->]y[<!--#exec cmd="echo on path" -->]'
                          'z[<!--#exec cmd="./here.sh" -->]\n',
    "www/ssi/here.sh": "#!/bin/sh\nprintf 'in %s' \"$(basename \"$PWD\")\"\n",
    "www/ssi/escape.shtml": 'q[<!--#echo var="QUERY_STRING_UNESCAPED" -->]\n',
    "www/ssi/self.shtml": 'X<!--#include virtual="self.shtml" -->Y',
    "www/ssi/cut.shtml": '<!--#config errmsg="E" -->before<!--#echo',
    "www/ssi/plain.shtml": "no directives here\n",
    "users/.htpasswd": "admin:" + SECRET_DIGEST + "\n",
    "secret.txt": "outside the root\n",
}


def split_answer(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return lines[0], fields, body


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def processes_with(marker):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


class CgiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=6

[PORTNUMBERS]
HttpPort={cls.port}
ConfigPort={free_port()}

[127.0.0.1]
HttpServer=1

[HTTPSERVER]
HttpBaseDir=www
MaxExecutionTime=5
OrgStatusCodes=1

[MAILPARAMETER]
RootUser=webmaster@example.test

[EXECUTE]
py={sys.executable}
sh=sh
cgi=

[MIMETYPE]
htm=text/html
shtml=text/html
""", SCRIPTS)
        for name in ["www/cgi/direct.cgi", "www/ssi/here.sh"]:
            os.chmod(os.path.join(cls.daemon.folder, name), 0o755)
        cls.daemon.start()
        cls.base = f"http://{LOOPBACK}:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def get(self, path, *args, timeout=15):
        return curl(*args, self.base + path, timeout=timeout)

    def status_of(self, path, *args):
        return curl("-o", "/dev/null", "-w", "%{http_code}", *args, self.base + path)

    def environment(self, path, *args):
        text = self.get(path, *args).decode("latin-1")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    # CGI programs

    def test_environment_of_a_program(self):
        env = self.environment("/cgi/env.py/extra/info?a=1+2&b=%3C", "-A", "agent/1.0",
                               "-H", "Accept-Language: de")
        script = os.path.join(os.path.realpath(self.daemon.folder), "www", "cgi", "env.py")
        expected = {
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "SERVER_PORT": str(self.port),
            "SERVER_ADDR": LOOPBACK,
            "SERVER_ADMIN": "webmaster@example.test",
            "REQUEST_METHOD": "GET",
            "QUERY_STRING": "a=1+2&b=%3C",
            "QUERY_STRING_UNESCAPED": "a=1 2&b=<",
            "PATH_INFO": "/extra/info",
            "REQUEST_URI": "/cgi/env.py/extra/info?a=1+2&b=%3C",
            "SCRIPT_NAME": "/cgi/env.py",
            "SCRIPT_FILENAME": script,
            "HTTP_USER_AGENT": "agent/1.0",
            "HTTP_ACCEPT_LANGUAGE": "de",
            "REMOTE_ADDR": LOOPBACK,
            "HTTPS": "off",
            "REDIRECT_STATUS": "1",
            "CWD": os.path.dirname(script),
            "ARGV": script,
            "BODY_LENGTH": "0",
        }
        self.assertEqual({name: env.get(name) for name in expected}, expected)
        self.assertTrue(env["SERVER_SOFTWARE"].startswith("Ixta-Server/"))
        self.assertEqual(env["DOCUMENT_ROOT"], os.path.join(os.path.realpath(self.daemon.folder), "www"))
        self.assertEqual(env["PATH_TRANSLATED"], env["DOCUMENT_ROOT"] + "/extra/info")
        for absent in ["CONTENT_LENGTH", "PATH_INFO_X", "REMOTE_USER", "AUTH_TYPE", "DOCUMENT_NAME"]:
            self.assertNotIn(absent, env)

    def test_client_cannot_name_its_address_or_proxy(self):
        env = self.environment("/cgi/env.py", "-H", "X-REMOTE_ADDR: 10.9.8.7", "-H", "X-REMOTE_HOST: evil",
                               "-H", "X-Document_Name: forged", "-H", "Proxy: http://evil:3128")
        self.assertEqual(env["REMOTE_ADDR"], LOOPBACK)
        self.assertNotEqual(env["REMOTE_HOST"], "evil")
        self.assertNotIn("DOCUMENT_NAME", env)
        self.assertNotIn("HTTP_PROXY", env)
        self.assertEqual(env["HTTP_X_REMOTE_ADDR"], "10.9.8.7")

    def test_remote_user_only_after_a_checked_login(self):
        env = self.environment("/cgi/env.py", "--user", "admin:secret")
        self.assertNotIn("REMOTE_USER", env)
        env = self.environment("/cgi/private/env.py", "--user", "admin:secret")
        self.assertEqual((env["REMOTE_USER"], env["AUTH_TYPE"]), ("admin", "Basic"))
        self.assertEqual(self.status_of("/cgi/private/env.py", "--user", "admin:wrong"), b"401")

    def test_post_bodies_small_and_large(self):
        env = self.environment("/cgi/env.py", "--data-binary", "abc=1")
        self.assertEqual((env["REQUEST_METHOD"], env["CONTENT_LENGTH"], env["BODY_LENGTH"]), ("POST", "5", "5"))
        self.assertEqual(env["CONTENT_TYPE"], "application/x-www-form-urlencoded")
        big = os.urandom(5 * 1024 * 1024 + 17)
        path = os.path.join(self.daemon.folder, "big-body.bin")
        with open(path, "wb") as f:
            f.write(big)
        answer = self.get("/cgi/digest.py", "--data-binary", "@" + path, "-H", "Content-Type: application/data")
        self.assertEqual(answer, f"{len(big)} {hashlib.md5(big).hexdigest()}".encode())

    def test_bytes_after_the_body_are_the_next_request(self):
        request = (b"POST /cgi/digest.py HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                   b"GET /top.htm HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = raw_request(self.port, request)
        self.assertIn(b"5 " + hashlib.md5(b"hello").hexdigest().encode(), answer)
        self.assertTrue(answer.endswith(b"TOP"), answer)

    def test_a_body_is_cut_to_the_length_its_head_names_and_the_connection_then_ends(self):
        # On a kept connection, bytes beyond the named length (or a length the
        # client reads otherwise) would answer the next request.
        for script, body in (("long_body.sh", b"hello"), ("short_body.sh", b"short"),
                             ("length_and_chunks.sh", None)):
            with self.subTest(script=script):
                answer = raw_request(self.port, f"GET /cgi/{script} HTTP/1.1\r\nHost: x\r\n\r\n"
                                                "GET /top.htm HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                status, fields, got = split_answer(answer)
                self.assertEqual(status, "HTTP/1.1 200 OK", answer[:200])
                if body is not None:
                    self.assertEqual(got, body)
                else:
                    self.assertNotEqual(fields.get("connection", "").lower(), "keep-alive")
                self.assertNotIn(b"TOP", answer)
                self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 1 if body is not None else 2)

    def test_location_status_and_own_status_line(self):
        status, fields, body = split_answer(raw_request(self.port, b"GET /cgi/location.sh HTTP/1.0\r\n\r\n"))
        self.assertEqual(status, "HTTP/1.0 302 Moved Temporarily")
        self.assertEqual(fields["location"], "http://example.test/moved")
        self.assertTrue(fields["server"].startswith("Ixta-Server/"))

        status, fields, body = split_answer(raw_request(self.port, b"GET /cgi/status.sh HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual(status, "HTTP/1.1 404 Not Found")
        self.assertEqual((fields["x-script"], fields["content-type"]), ("yes", "text/plain"))
        self.assertEqual(body, b"nothing here")

        answer = raw_request(self.port, b"GET /cgi/nph.sh HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(answer, b"HTTP/1.0 203 Non-Authoritative Information\r\nX-Own: yes\r\n\r\nnph body")

    def test_programs_without_a_head(self):
        answer = raw_request(self.port, b"GET /cgi/nohead.sh HTTP/1.1\r\nHost: x\r\n\r\n")
        status, fields, body = split_answer(answer)
        self.assertEqual((status, fields["content-length"], body), ("HTTP/1.1 200 OK", "9", b"just text"))
        status, fields, body = split_answer(
            raw_request(self.port, b"GET /cgi/nohead_fail.sh HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual((status, fields["content-type"], body), ("HTTP/1.1 200 OK", "text/plain", b"oops"))
        # A head that lacks only its blank line is still a head.
        status, fields, body = split_answer(
            raw_request(self.port, b"GET /cgi/status_only.sh HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual((status, fields["x-script"], body), ("HTTP/1.1 403 Forbidden", "yes", b""))
        status, fields, body = split_answer(
            raw_request(self.port, b"GET /cgi/silent_fail.sh HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual((status, body), ("HTTP/1.1 500 Internal Server Error", b""))
        self.assertTrue(wait_until(lambda: "Cgi-Program terminatet with error. ErrorCode: 3"
                                   in self.daemon.log("Http_Error.log")))

    def test_a_head_with_a_cr_that_ends_no_line_is_refused(self):
        for script in ("crcrlf.sh", "crcrlf_body.sh"):
            with self.subTest(script=script):
                answer = raw_request(self.port, f"GET /cgi/{script} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                self.assertTrue(answer.startswith(b"HTTP/1.1 500 "), answer[:80])
                for passed in (b"\r\r", b"Location", b"X-Forged", b"<p>page</p>"):
                    self.assertNotIn(passed, answer)
        self.assertTrue(wait_until(lambda: "Cgi-Program sent a CR that ends no line in its header" in
                                   self.daemon.log("Http_Error.log")))

    def test_programs_run_directly_or_not_at_all(self):
        self.assertEqual(self.get("/cgi/direct.cgi"), b"ran directly")
        # Not executable: refused, and its source never shown.
        answer = raw_request(self.port, b"GET /cgi/plain.cgi HTTP/1.0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.0 500 "), answer)
        self.assertNotIn(b"secret source", answer)
        self.assertTrue(wait_until(lambda: "Unable to start cgi-program. Error: 5" in self.daemon.log("Http_Error.log")))
        # A folder where programs may not run refuses them.
        self.assertEqual(self.status_of("/noexec/run.sh"), b"403")
        self.assertNotIn(b"should not run", self.get("/noexec/run.sh"))

    def test_head_request(self):
        answer = raw_request(self.port, b"HEAD /cgi/status.sh HTTP/1.1\r\nHost: x\r\n\r\n")
        status, fields, body = split_answer(answer)
        self.assertEqual((status, fields["x-script"], body), ("HTTP/1.1 404 Not Found", "yes", b""))

    def test_silent_program_is_killed_and_reaped(self):
        started = time.monotonic()
        answer = raw_request(self.port, b"GET /cgi/slow.sh HTTP/1.1\r\nHost: x\r\n\r\n", timeout=20)
        self.assertLess(time.monotonic() - started, 15)
        status, fields, body = split_answer(answer)
        self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
        self.assertEqual(body, b"Program canceled from Ixta-Server because of Timeout !\r\n")
        self.assertTrue(wait_until(lambda: "Cgi-Program canceled because of timeout. Cgi-Program: " in
                                   self.daemon.log("Http_Error.log")))
        self.assertTrue(wait_until(lambda: not processes_with("29.4711")))
        self.assertEqual(children_of(self.daemon.process.pid), [])

    def test_output_after_the_head_may_pause_longer(self):
        self.assertEqual(self.get("/cgi/pause.sh"), b"first\nsecond\n")

    # Server-parsed pages

    def test_includes_of_urls_and_files(self):
        self.assertEqual(self.get("/ssi/includes.shtml"),
                         b"R[PART]A[TOP]M[]F[PART]C[<b>hello from cgi</b>]\n")

    def test_include_file_stays_inside_the_root(self):
        self.assertEqual(self.get("/ssi/files.shtml"),
                         b"in[PART]up[TOP]out[[error]]abs[[error]]hid[[error]]size[[error]]\n")

    def test_included_program_sees_the_first_client(self):
        page = '<!--#include virtual="/cgi/env.py?x=1" -->'
        self.daemon.write("www/ssi/env.shtml", page)
        env = dict(line.split("=", 1) for line in self.get("/ssi/env.shtml", "-A", "Mozilla/5")
                   .decode().splitlines() if "=" in line)
        self.assertEqual(env["REMOTE_ADDR"], LOOPBACK)
        self.assertEqual(env["HTTP_USER_AGENT"], "Mozilla/5")
        self.assertEqual(env["DOCUMENT_NAME"], "env.shtml")
        self.assertEqual(env["DOCUMENT_URI"], "/ssi/env.shtml")
        self.assertEqual(env["QUERY_STRING"], "x=1")
        self.assertEqual(env["SERVER_PORT"], str(self.port))

    def test_formats_and_dates(self):
        mtime = os.path.getmtime(os.path.join(self.daemon.folder, "www", "ssi", "data.bin"))
        text = self.get("/ssi/formats.shtml").decode()
        today = time.strftime("%d.%m.%Y")
        self.assertEqual(text, f"plain[1536]kb[1.500 KB]vkb[1.500 KB]date[{today}]"
                               f"mod[{time.strftime('%d.%m.%Y', time.localtime(mtime))}]uri[/ssi/formats.shtml]\n")

    def test_last_modified_in_the_fixed_form(self):
        page = os.path.join(self.daemon.folder, "www", "ssi", "lastmod.shtml")
        part = os.path.join(self.daemon.folder, "www", "ssi", "part.htm")
        expected = (f"lm[{time.asctime(time.localtime(os.path.getmtime(page)))}]"
                    f"fl[{time.asctime(time.localtime(os.path.getmtime(part)))}\n]\n")
        self.assertEqual(self.get("/ssi/lastmod.shtml").decode(), expected)

    def test_conditions(self):
        self.assertEqual(self.get("/ssi/cond.shtml?deep", "-A", "Mozilla/5.0"), b"ADE\n")
        self.assertEqual(self.get("/ssi/cond.shtml?flat", "-A", "Mozilla/5.0"), b"AdE\n")
        self.assertEqual(self.get("/ssi/cond.shtml?q", "-A", "curl"), b"BqE\n")

    def test_exec_cmd(self):
        self.assertEqual(self.get("/ssi/exec.shtml"), b"x[hello world\n]y[on path\n]z[in ssi]\n")

    def test_no_exec_cgi_forbids_exec_in_pages(self):
        self.assertEqual(self.get("/noexec/page.shtml"), b"a[denied]b[denied]c\n")

    def test_echo_inserts_text_not_markup(self):
        self.assertEqual(self.get("/ssi/escape.shtml?%3Cscript%3E"), b"q[&lt;script&gt;]\n")

    def test_page_that_includes_itself_ends(self):
        started = time.monotonic()
        body = self.get("/ssi/self.shtml", timeout=30)
        self.assertLess(time.monotonic() - started, 20)
        levels = body.count(b"X")
        self.assertGreater(levels, 2)
        self.assertEqual(body, b"X" * levels + b"Y" * levels)

    def test_directive_cut_after_its_name(self):
        self.assertEqual(self.get("/ssi/cut.shtml"), b"beforeE")

    def test_page_without_directives_and_head_request(self):
        self.assertEqual(self.get("/ssi/plain.shtml"), b"no directives here\n")
        answer = raw_request(self.port, b"HEAD /ssi/includes.shtml HTTP/1.1\r\nHost: x\r\n\r\n")
        status, fields, body = split_answer(answer)
        full = self.get("/ssi/includes.shtml")
        self.assertEqual((status, fields["content-length"], fields["content-type"], body),
                         ("HTTP/1.1 200 OK", str(len(full)), "text/html", b""))


class HttpsIncludeTest(unittest.TestCase):
    """Includes on the HTTPS port are requests over TLS to the server itself."""

    def start_daemon(self, trusted):
        port, https_port = free_port(), free_port()
        ports = {"HttpPort": port, "HttpsPort": https_port, "ConfigPort": free_port()}
        daemon = Daemon(adapter_ini(ports, ["HttpsServer"], """[HTTPSERVER]
HttpsBaseDir=wwws

[EXECUTE]
sh=sh

[MIMETYPE]
shtml=text/html
"""), {"certs/cert.pem": self.pem, "certs/127.0.0.1.cert.pem": self.pem, "certs/0.0.0.0.cert.pem": self.pem,
      "wwws/part.htm": "PART",
      "wwws/env.sh": "printf 'Content-Type: text/plain\\n\\n%s' \"$HTTPS\"\n",
      "wwws/page.shtml": 'a[<!--#include virtual="part.htm" -->]b[<!--#exec cgi="env.sh" -->]c\n'})
        self.addCleanup(daemon.close)
        saved = os.environ.get("SSL_CERT_FILE")
        # Untrusted: an empty list of trusted certificates.
        os.environ["SSL_CERT_FILE"] = self.ca if trusted else os.path.join(self.scratch, "none.pem")
        try:
            daemon.start()
        finally:
            if saved is None:
                del os.environ["SSL_CERT_FILE"]
            else:
                os.environ["SSL_CERT_FILE"] = saved
        if not daemon.wait_for_log("SSL-Modul geladen."):
            self.fail("TLS not loaded:\n" + daemon.log())
        return daemon, https_port

    def fetch(self, port):
        context = ssl.create_default_context(cafile=self.ca)
        with socket.create_connection((LOOPBACK, port), timeout=20) as raw:
            with context.wrap_socket(raw, server_hostname=LOOPBACK) as s:
                s.sendall(b"GET /page.shtml HTTP/1.0\r\n\r\n")
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
        return split_answer(data)

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="ixta-cgi-tls-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.ca, self.pem = self_signed(self.scratch)
        open(os.path.join(self.scratch, "none.pem"), "w").close()

    def test_include_over_tls(self):
        _, port = self.start_daemon(trusted=True)
        status, _, body = self.fetch(port)
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", b"a[PART]b[on]c\n"))

    def test_include_under_a_self_signed_certificate_nobody_trusts(self):
        # The server's request to its own port trusts the certificate that
        # port serves, whatever the system trusts.
        daemon, port = self.start_daemon(trusted=False)
        status, _, body = self.fetch(port)
        self.assertEqual((status, body), ("HTTP/1.0 200 OK", b"a[PART]b[on]c\n"))
        self.assertNotIn("Include failed.", daemon.log("Http_Error.log"))


if __name__ == "__main__":
    unittest.main()
