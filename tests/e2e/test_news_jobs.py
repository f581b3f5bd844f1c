"""The news fetch and send jobs: a second Ixtad as the upstream server for the normal run, and a scripted
stub for hostile and failing servers, TLS, refused posts and a crash during a send."""
import glob
import os
import select
import signal
import socket
import struct
import tempfile
import time
import unittest
import urllib.request

from dotreader import block_reply, lenient_block, strict_block
from ixta import LOOPBACK, Daemon, free_port, wait_until
from newstools import news_daemon, nntplib
from nntpstub import Script, Stub, post_handler
from webtools import self_signed, self_signed_pem

PASSWORD = "s3cr3t-pass"


def local_daemon(test, imports, import_adb, folders, extra_env=None, extra_news=""):
    """The daemon under test: NNTP for posting, a web server for "/ixta_news", the given imports."""
    nntp, http = free_port(), free_port()
    ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
NntpServerPort={nntp}
HttpPort={http}

[127.0.0.1]
NntpServer=1
HttpServer=1

[HTTPSERVER]
HttpBaseDir=www

[NEWSSERVER]
NewsBaseDir=News
SyncPostSofort=1
{extra_news}

[IMPORTNEWSGROUP]
{imports}
"""
    # The TLS libraries load only with a certificate of the daemon's own.
    files = {"News/Import.adb": import_adb, "News/Groups.adb": "# none\r\n", "www/index.htm": "x",
             "cert.pem": self_signed_pem()}
    for folder in folders:
        files[f"News/{folder}/.keep"] = ""
    daemon = Daemon(ini.encode("latin-1"), {k: v.encode("latin-1") for k, v in files.items()})
    test.addCleanup(daemon.close)
    daemon.start(env=extra_env)
    daemon.nntp, daemon.http = nntp, http
    daemon.store = os.path.join(daemon.folder, "News")
    return daemon


def fetch_news(daemon):
    with urllib.request.urlopen(f"http://{LOOPBACK}:{daemon.http}/ixta_news", timeout=10) as answer:
        answer.read()


def index(folder):
    try:
        with open(os.path.join(folder, "index.db"), "rb") as f:
            return struct.unpack("<QQQ", f.read())
    except (FileNotFoundError, struct.error):
        return (0, 0, 0)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def post(daemon, group, subject, body="text of the post"):
    article = (f"From: poster@ixta.test\r\nNewsgroups: {group}\r\nSubject: {subject}\r\n\r\n{body}\r\n").encode()
    with nntplib.NNTP(LOOPBACK, daemon.nntp, timeout=10) as s:
        return s.post(article.splitlines(keepends=True))


def queue(daemon):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(daemon.store, "Out_*")))


class UpstreamIxtadTest(unittest.TestCase):
    """A second Ixtad serves the groups; the daemon under test imports two of them."""

    @classmethod
    def setUpClass(cls):
        cls.upstream, cls.up_port, _, _ = news_daemon(cls, "SyncPostSofort=0")
        cls.up_store = os.path.join(cls.upstream.folder, "News")

    def setUp(self):
        self.start_local(200)

    def start_local(self, budget):
        imports = (f"local.open=127.0.0.1:{self.up_port},,,0,{budget}\n"
                   f"local.auth=127.0.0.1:{self.up_port},alice,secret,0,{budget}\n")
        adb = "240601 000000 local.open Y N \"\"\r\n240601 000000 local.auth Y N \"\"\r\n"
        self.local = local_daemon(self, imports, adb, ["local.open", "local.auth"])

    def wait_for_index(self, group, last):
        folder = os.path.join(self.local.store, group)
        self.assertTrue(wait_until(lambda: index(folder)[1] >= last, 20),
                        f"{group}: {index(folder)}\n" + self.local.log() + self.local.log("News_Prot.log"))

    def wait_for_runs(self, runs):
        """A run ends after both groups said goodbye; a request before that would be part of it."""
        self.assertTrue(wait_until(lambda: self.local.log("News_Prot.log").count("Protocol: 205") == 2 * runs, 20))
        time.sleep(0.2)  # the scheduler's next cycle ends the run

    def assert_mirrored(self, group):
        mine, theirs = os.path.join(self.local.store, group), os.path.join(self.up_store, group)
        self.wait_for_index(group, index(theirs)[1])
        self.assertEqual(index(mine), index(theirs))
        numbers = sorted(int(n) for n in os.listdir(theirs) if n.isdigit())
        self.assertEqual(sorted(int(n) for n in os.listdir(mine) if n.isdigit()), numbers)
        for n in numbers:
            self.assertEqual(read(os.path.join(mine, str(n))), read(os.path.join(theirs, str(n))), n)
        self.assertEqual(read(os.path.join(mine, "XOver.adb")), read(os.path.join(theirs, "XOver.adb")))

    def test_fetch_mirrors_the_group_and_resumes_after_the_last_article(self):
        fetch_news(self.local)
        self.assert_mirrored("local.open")
        self.assert_mirrored("local.auth")  # with a login
        self.assertFalse(os.path.exists(os.path.join(self.local.store, "local.open", "3")))  # expired upstream
        adb = read(os.path.join(self.local.store, "Import.adb")).decode()
        self.assertIn('local.open Y N "Open group"', adb)
        self.assertIn('local.auth Y N "Members only"', adb)
        protocol = self.local.log("News_Prot.log")
        self.assertIn("Protocol: 224", protocol)
        self.assertNotIn("secret", protocol)
        self.assertEqual(glob.glob(os.path.join(self.local.store, "*.tmp")), [])

        self.wait_for_runs(1)
        # A new article upstream: the next run takes only that one.
        with nntplib.NNTP(LOOPBACK, self.up_port, timeout=10) as s:
            s.post(b"From: a@b\r\nNewsgroups: local.open\r\nSubject: fresh\r\n\r\nnew text\r\n".splitlines(True))
        articles = self.local.log("News_Prot.log").count("Protocol: 220")
        fetch_news(self.local)
        self.assert_mirrored("local.open")
        last = index(os.path.join(self.local.store, "local.open"))[1]
        self.assertIn(b"Subject: fresh", read(os.path.join(self.local.store, "local.open", str(last))))
        self.assertTrue(wait_until(lambda: self.local.log("News_Prot.log").count("Protocol: 220") == articles + 1))
        self.assertEqual(self.local.log().count("Kann Verbindung"), 0)

    def test_the_budget_limits_a_run_and_the_next_run_resumes(self):
        self.local.close()
        self.start_local(3)
        mine = os.path.join(self.local.store, "local.open")
        fetch_news(self.local)
        self.wait_for_index("local.open", 4)
        self.wait_for_runs(1)
        # Articles 1, 2 and 4 (3 expired upstream): three for a budget of three.
        self.assertEqual(index(mine), (1, 4, 3))
        fetch_news(self.local)
        self.wait_for_index("local.open", 7)
        self.assertEqual(index(mine), (1, 7, 6))
        self.assertEqual(sorted(int(n) for n in os.listdir(mine) if n.isdigit()), [1, 2, 4, 5, 6, 7])

    def test_a_post_to_an_imported_group_goes_upstream(self):
        before = index(os.path.join(self.up_store, "local.open"))[1]
        post(self.local, "local.open", "sent upstream")
        theirs = os.path.join(self.up_store, "local.open")
        self.assertTrue(wait_until(lambda: index(theirs)[1] > before, 20),
                        self.local.log() + self.local.log("News_Send.log"))
        self.assertIn(b"Subject: sent upstream", read(os.path.join(theirs, str(index(theirs)[1]))))
        self.assertTrue(wait_until(lambda: queue(self.local) == []), queue(self.local))
        self.assertTrue(self.local.wait_for_log("Protocol: 240", "News_Send.log"))


class StubUpstreamTest(unittest.TestCase):
    """A scripted upstream plays hostile and failing servers."""

    def stub(self, replies, tls=None):
        stub = Stub(Script(replies), tls)
        self.addCleanup(stub.close)
        return stub

    def daemon(self, stub, entry_items=",,,0,200", host=LOOPBACK, env=None):
        imports = f"stub.group={host}:{stub.port}{entry_items}\n"
        return local_daemon(self, imports, "240601 000000 stub.group Y N \"A stub\"\r\n", ["stub.group"], env)

    def test_hostile_overview_missing_article_lf_lines_and_a_cut_article(self):
        def cut_article(session, line):
            session.sock.sendall(b"220 3 <3@x>\r\nSubject: three\r\n\r\npartial")
            return None
        overview = (b"224 overview\r\n../x\tevil\tf\td\t<e@x>\t\t10\t1\r\n"
                    + b"".join(b"%d\tsubject %d\tf\td\t<%d@x>\t\t10\t1\r\n" % (n, n, n) for n in range(1, 5))
                    + b".\r\n")
        stub = self.stub({"GROUP": b"211 4 1 4 stub.group\r\n", "XOVER": overview,
                          "ARTICLE 1": b"220 1 <1@x>\nSubject: one\n\nbody one\n..dotted\n" + b"x" * 20000 + b"\n.\n",
                          "ARTICLE 2": b"430 no such article\r\n", "ARTICLE 3": cut_article})
        local = self.daemon(stub)
        fetch_news(local)
        self.assertTrue(local.wait_for_log("trennt die Verbindung", timeout=20), local.log())
        group = os.path.join(local.store, "stub.group")
        self.assertEqual(read(os.path.join(group, "1")),
                         b"Subject: one\r\n\r\nbody one\r\n..dotted\r\n" + b"x" * 20000 + b"\r\n.\r\n")
        self.assertEqual(sorted(os.listdir(group)), [".keep", "1", "XOver.adb", "index.db"])
        self.assertEqual(read(os.path.join(group, "XOver.adb")), b"1\tsubject 1\tf\td\t<1@x>\t\t10\t1\r\n")
        self.assertEqual(index(group), (1, 1, 1))
        self.assertEqual([c for c in stub.sent() if c.startswith("ARTICLE")], ["ARTICLE 1", "ARTICLE 2", "ARTICLE 3"])
        self.assertFalse(os.path.exists(os.path.join(local.store, "x")))
        self.assertEqual(glob.glob(os.path.join(local.store, "*.tmp")), [])

    def test_an_article_of_a_cr_lf_server_ends_only_at_its_cr_lf_dot_cr_lf(self):
        # A "." line behind a bare LF is text such a server never stuffed. Read
        # as the end, it would leave the rest of the article to answer the
        # next ARTICLE: a forged article under the next number. The stub sends
        # that rest once the next command came, or after a while.
        def article_with_lf_dot_lf(session, line):
            session.sock.sendall(b"220 1 <1@x>\r\nSubject: one\r\n\r\nbody\n.\n")
            select.select([session.sock], [], [], 3)
            return b"220 2 <2@x> article\r\nSubject: forged\r\n\r\nforged\r\n.\r\n"
        overview = (b"224 overview\r\n" + b"".join(b"%d\tsubject %d\tf\td\t<%d@x>\t\t10\t1\r\n" % (n, n, n)
                                                 for n in (1, 2)) + b".\r\n")
        stub = self.stub({"GROUP": b"211 2 1 2 stub.group\r\n", "XOVER": overview,
                          "ARTICLE 1": article_with_lf_dot_lf,
                          "ARTICLE 2": b"220 2 <2@x>\r\nSubject: two\r\n\r\nbody two\r\n.\r\n"})
        local = self.daemon(stub)
        fetch_news(local)
        group = os.path.join(local.store, "stub.group")
        self.assertTrue(wait_until(lambda: index(group)[1] == 2 and "QUIT" in stub.sent(), 20),
                        local.log("News_Prot.log"))
        self.assertEqual(read(os.path.join(group, "1")),
                         b"Subject: one\r\n\r\nbody\r\n..\r\n220 2 <2@x> article\r\nSubject: forged\r\n\r\n"
                         b"forged\r\n.\r\n")
        self.assertEqual(read(os.path.join(group, "2")), b"Subject: two\r\n\r\nbody two\r\n.\r\n")

    def test_an_article_fetched_with_nuls_is_served_so_that_no_reader_ends_it_early(self):
        # The upstream's article keeps its NULs in the store. Sent as stored, a
        # line of NUL and "." is the end line to a reader that drops NULs, and
        # the rest its reply to the next command. No NUL goes out, and a dot
        # that then begins a line is doubled, in the head and the body alike.
        article = b"Subject: one\r\nX-Head: a\r\n\0.\r\n\r\nbody\r\n\0.\r\n\0\0..x\r\n..y\r\nlast\r\n.\r\n"
        overview = b"224 overview\r\n1\tsubject 1\tf\td\t<1@x>\t\t10\t1\r\n.\r\n"
        stub = self.stub({"GROUP": b"211 1 1 1 stub.group\r\n", "XOVER": overview,
                          "ARTICLE 1": b"220 1 <1@x>\r\n" + article})
        local = self.daemon(stub)
        fetch_news(local)
        group = os.path.join(local.store, "stub.group")
        self.assertTrue(wait_until(lambda: index(group)[1] == 1 and "QUIT" in stub.sent(), 20),
                        local.log("News_Prot.log"))
        self.assertIn(b"\r\n\0.\r\n", read(os.path.join(group, "1")))
        head = [b"Subject: one", b"X-Head: a", b"."]
        body = [b"body", b".", b"..x", b".y", b"last"]
        with socket.create_connection((LOOPBACK, local.nntp), timeout=10) as sock:
            sock.recv(1024)
            sock.sendall(b"GROUP stub.group\r\n")
            self.assertTrue(sock.recv(1024).startswith(b"211 "))
            for command, status, lines in ((b"ARTICLE 1", b"220 ", head + [b""] + body),
                                           (b"BODY 1", b"222 ", body), (b"HEAD 1", b"221 ", head + [b""])):
                line, block = block_reply(sock, command + b"\r\n")
                self.assertTrue(line.startswith(status), line)
                self.assertNotIn(b"\0", block)
                self.assertEqual(strict_block(block), (lines, b""), command)
                self.assertEqual(lenient_block(block), (lines, b""), command)

    def test_a_one_line_refusal_of_the_overview_ends_the_run_at_once(self):
        stub = self.stub({"GROUP": b"211 4 1 4 stub.group\r\n", "XOVER": b"503 overview failed\r\n"})
        local = self.daemon(stub)
        started = time.monotonic()
        fetch_news(local)
        self.assertTrue(stub.wait_for("QUIT", 10), stub.sent())
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(stub.sent()[-2:], ["XOVER 1-4", "QUIT"])
        self.assertTrue(local.wait_for_log("Protocol: 503", "News_Prot.log"))

    def test_tls_upstream_with_login_proves_its_name(self):
        folder = tempfile.mkdtemp(prefix="ixta-stub-ca-")
        ca, pem = self_signed(folder)
        pem_file = os.path.join(folder, "stub.pem")
        with open(pem_file, "w") as f:
            f.write(pem)
        stub = self.stub({"AUTHINFO USER news": b"381 more\r\n", "AUTHINFO PASS " + PASSWORD: b"281 ok\r\n",
                          "GROUP": b"211 1 1 1 stub.group\r\n",
                          "XOVER": b"224 ov\r\n1\tsecure\tf\td\t<s@x>\t\t10\t1\r\n.\r\n",
                          "ARTICLE": b"220 1 <s@x>\r\nSubject: secure\r\n\r\nover TLS\r\n.\r\n"}, tls=pem_file)
        local = self.daemon(stub, f",news,{PASSWORD},1,200", host="localhost", env={"SSL_CERT_FILE": ca})
        self.assertTrue(local.wait_for_log("SSL-Modul geladen."), local.log())
        fetch_news(local)
        group = os.path.join(local.store, "stub.group")
        self.assertTrue(wait_until(lambda: index(group)[1] == 1, 20), local.log())
        self.assertEqual(read(os.path.join(group, "1")), b"Subject: secure\r\n\r\nover TLS\r\n.\r\n")
        for log in ("News_Prot.log", "Server.log"):
            self.assertNotIn(PASSWORD, local.log(log))

    def test_an_untrusted_certificate_fetches_nothing(self):
        folder = tempfile.mkdtemp(prefix="ixta-stub-ca-")
        _, pem = self_signed(folder)
        pem_file = os.path.join(folder, "stub.pem")
        with open(pem_file, "w") as f:
            f.write(pem)
        stub = self.stub({"GROUP": b"211 1 1 1 stub.group\r\n"}, tls=pem_file)
        local = self.daemon(stub, ",news,pw,1,200", host="localhost",
                            env={"SSL_CERT_FILE": os.path.join(folder, "none.pem")})
        self.assertTrue(local.wait_for_log("SSL-Modul geladen."), local.log())
        fetch_news(local)
        self.assertTrue(local.wait_for_log("certificate of localhost refused"), local.log())
        self.assertEqual(stub.sent(), [])
        self.assertEqual(index(os.path.join(local.store, "stub.group")), (0, 0, 0))

    def test_only_an_accepted_post_leaves_the_queue(self):
        stub = self.stub({"GROUP": b"211 0 0 0 stub.group\r\n"})
        local = self.daemon(stub)
        self.assertTrue(local.wait_for_log("SSL-Modul geladen."), local.log())
        adb = os.path.join(local.store, "Import.adb")
        cases = [("accepted", b"340 go\r\n", b"240 thanks\r\n", [], b"Y"),
                 ("failed", b"340 go\r\n", b"441 broken\r\n", ["Out_0001.mai"], b"Y"),
                 ("login needed", b"480 login first\r\n", None, ["Out_0001.mai"], b"Y"),
                 ("not allowed", b"440 no posting\r\n", None, [], b"N")]
        for name, post_reply, article_reply, left, flag in cases:
            with self.subTest(name):
                stub.script.replies["POST"] = post_handler(post_reply, article_reply)
                quits = stub.sent().count("QUIT")
                post(local, "stub.group", name)
                self.assertTrue(wait_until(lambda: stub.sent().count("QUIT") > quits), stub.sent())
                self.assertTrue(wait_until(lambda: not any(n.endswith(".inp") for n in queue(local))))
                self.assertTrue(wait_until(lambda: queue(local) == left), queue(local))
                self.assertIn(b"stub.group " + flag + b" N", read(adb))
                if article_reply:
                    self.assertIn("Subject: " + name, stub.articles[-1])
                for leftover in left:
                    os.remove(os.path.join(local.store, leftover))

    def test_a_queued_article_with_a_nul_before_a_dot_goes_upstream_with_the_dot_doubled(self):
        # Sent as stored, "\0." would end the article for a server that drops
        # NULs, and the rest would be read as commands.
        stub = self.stub({"GROUP": b"211 0 0 0 stub.group\r\n", "POST": post_handler(b"340 go\r\n", b"240 thanks\r\n")})
        local = self.daemon(stub)
        self.assertTrue(local.wait_for_log("SSL-Modul geladen."), local.log())
        with open(os.path.join(local.store, "Out_0900.mai"), "wb") as f:
            f.write(b"X-NewsTo-Ixta-Server: stub.group\r\nSubject: kept\r\n\r\nbody\r\n\0.\r\nafter\r\n.\r\n")
        post(local, "stub.group", "trigger")
        self.assertTrue(wait_until(lambda: len(stub.articles) == 2 and queue(local) == []), stub.sent())
        kept = [lines for lines in stub.articles if "Subject: kept" in lines]
        self.assertEqual(kept, [["Subject: kept", "", "body", "..", "after", "."]])

    def test_a_crash_during_a_send_leaves_the_claim_for_the_next_start(self):
        stub = self.stub({"GROUP": b"211 0 0 0 stub.group\r\n", "POST": post_handler(b"340 go\r\n", b"")})
        local = self.daemon(stub)
        self.assertTrue(local.wait_for_log("SSL-Modul geladen."), local.log())
        post(local, "stub.group", "in flight")
        self.assertTrue(wait_until(lambda: stub.articles), stub.sent())
        self.assertEqual(queue(local), ["Out_0001.inp"])
        local.process.send_signal(signal.SIGKILL)
        local.process.wait()
        with open(os.path.join(local.store, "Out_0002.inp"), "wb") as f:
            f.write(b"X-NewsTo-Ixta-Server: stub.group\r\nSubject: cut\r\n\r\nhalf")
        local.start()
        self.assertEqual(queue(local), ["Out_0001.mai", "Out_0002.err"])


if __name__ == "__main__":
    unittest.main()
