"""The news server with Python's nntplib (plain and TLS) and raw sockets, on a fixture store."""
import datetime
import glob
import os
import re
import ssl
import struct
import time
import unittest

from ixta import LOOPBACK, Daemon, adapter_ini, free_port
from newstools import USERS, Raw, news_daemon, nntplib, reply_code
from proxytools import lend_own_address


class NewsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon, cls.port, cls.tls_port, cls.ca = news_daemon(cls, "SyncPostSofort=0")
        cls.store = os.path.join(cls.daemon.folder, "News")

    def client(self, **login):
        s = nntplib.NNTP(LOOPBACK, self.port, timeout=10, **login)
        self.addCleanup(s.__exit__)
        return s

    def read_store(self, *parts):
        with open(os.path.join(self.store, *parts), "rb") as f:
            return f.read()

    def overview(self, group):
        return self.read_store(group, "XOver.adb").decode("latin-1").splitlines()

    # ---- reading ------------------------------------------------------------

    def test_articles_by_number_and_id_and_moving_through_the_group(self):
        s = self.client()
        self.assertEqual(s.group("local.open")[1:4], (9, 1, 10))
        # GROUP makes the first number current.
        _, info = s.article()
        self.assertEqual(info.number, 1)
        self.assertEqual(info.lines[-1], b"line two")
        # By id: 220 with the article's own number; the current one stays.
        resp, info = s.article("<art5@ixta.test>")
        self.assertTrue(resp.startswith("220 5 <art5@ixta.test>"), resp)
        self.assertIn(b"Subject: subject 5 test", info.lines)
        self.assertEqual(s.stat()[1], 1)
        _, info = s.head(6)
        self.assertEqual(info.lines[-1], b"")
        self.assertNotIn(b"line one", info.lines)
        _, info = s.body(6)
        self.assertEqual(info.lines, [b"line one", b"line two"])
        self.assertEqual(s.stat(7)[1:], (7, "<art7@ixta.test>"))
        self.assertEqual(s.next()[1], 8)
        self.assertEqual(s.last()[1], 7)
        s.stat(2)
        # The next number was expired: 421 even though later articles exist.
        with self.assertRaisesRegex(nntplib.NNTPTemporaryError, "^421"):
            s.next()
        with self.assertRaisesRegex(nntplib.NNTPTemporaryError, "^430"):
            s.article(3)
        with self.assertRaisesRegex(nntplib.NNTPTemporaryError, "^422"):
            s.stat(1) and s.last()

    def test_article_commands_without_group_or_current_article(self):
        r = Raw(self.port)
        self.addCleanup(r.close)
        self.assertEqual(r.cmd("ARTICLE 1"), "412 No news group current selected")
        self.assertEqual(reply_code(r.cmd("GROUP local.readonly")), 211)
        self.assertEqual(r.cmd("ARTICLE 5"), "420 no current article has been selected")
        self.assertEqual(r.cmd("NEXT"), "420 no current article has been selected")

    def test_message_ids_are_found_in_every_group_the_client_may_read(self):
        s = self.client()
        # No group selected: the article is found, with number 0.
        resp, info = s.article("<art6@ixta.test>")
        self.assertTrue(resp.startswith("220 0 <art6@ixta.test>"), resp)
        self.assertEqual(info.lines[-1], b"line two")
        s.group("local.copy")
        self.assertEqual(s.stat("<art7@ixta.test>")[1:], (0, "<art7@ixta.test>"))
        with self.assertRaisesRegex(nntplib.NNTPTemporaryError, "^430"):
            s.stat("<nowhere@ixta.test>")
        # A members' group stays closed to a look-up by id.
        with self.assertRaisesRegex(nntplib.NNTPTemporaryError, "^430"):
            s.stat("<auth1@ixta.test>")
        member = self.client(user="alice", password=USERS["alice"])
        self.assertEqual(member.stat("<auth1@ixta.test>")[1:], (0, "<auth1@ixta.test>"))

    def test_group_lists_and_new_groups(self):
        s = self.client()
        groups = {g.group: (g.last, g.first, g.flag) for g in s.list()[1]}
        self.assertEqual(groups["local.open"], ("10", "1", "Y"))
        self.assertEqual(groups["local.readonly"], ("0", "0", "N"))
        self.assertEqual(groups["up.stream"], ("0", "0", "Y"))
        described = s.descriptions("local.*")[1]
        described.pop("local.readonly", None)  # nntplib drops a line without description
        self.assertEqual(described, {"local.open": "Open group", "local.auth": "Members only",
                                     "local.copy": "Second open group"})
        new = [g.group for g in s.newgroups(datetime.datetime(2024, 3, 1, 0, 0))[1]]
        # A two-digit year of 99 is 1999: local.readonly is older.
        self.assertEqual(sorted(new), ["local.auth", "up.stream"])
        r = Raw(self.port)
        self.addCleanup(r.close)
        r.send("LIST NEWSGROUPS local.read*")
        self.assertEqual(r.line(), "215 information follows")
        self.assertEqual(r.block(), ["local.readonly\t\t"])
        self.assertEqual(r.cmd("LIST ACTIVE local.read*"), "215 list of newsgroups follows")
        self.assertEqual(r.block(), ["local.readonly 0 0 N"])
        self.assertEqual(sorted(g.group for g in s.list("local.*")[1]),
                         ["local.auth", "local.copy", "local.open", "local.readonly"])
        self.assertEqual(r.cmd("NEWGROUPS 240101"), "231 list of new newsgroups follows")
        self.assertEqual(r.block(), [])
        self.assertEqual(r.cmd("NEWNEWS local.open 240101 000000"), "502 NEWNEWS is not supported by this server")
        self.assertEqual(r.cmd("XGTITLE big"), "282 list of groups and descriptions follows")
        self.assertEqual(r.block(), ["big\tMany articles"])

    def test_overview_ranges_and_header_searches(self):
        s = self.client()
        s.group("local.open")
        self.assertEqual([n for n, _ in s.over((5, 7))[1]], [5, 6, 7])
        self.assertEqual([n for n, _ in s.over((5, None))[1]], [5, 6, 7, 8, 9, 10])
        first = s.over((5, 5))[1][0][1]
        self.assertEqual((first["subject"], first["xref"]), ("subject 5 test", "localhost local.open:5"))
        self.assertEqual(s.xhdr("Subject", "1-4")[1], [("1", "subject 1 test"), ("2", "subject 2"),
                                                        ("4", "subject 4")])
        self.assertEqual(s.xhdr("References", "<art4@ixta.test>")[1], [("4", "<art1@ixta.test>")])
        r = Raw(self.port)
        self.addCleanup(r.close)
        r.cmd("GROUP local.open")
        r.send("XOVER")
        self.assertEqual(r.line(), "224 Overview information follows")
        self.assertEqual([line.split("\t")[0] for line in r.block()], ["1"])
        r.send("XPAT Subject 1- *test*")
        self.assertEqual(r.line(), "221 Header follows")
        self.assertEqual(r.block(), ["1 subject 1 test", "5 subject 5 test", "7 subject 7 test",
                                     "9 subject 9 test"])
        self.assertEqual(r.cmd("XPAT Subject"), "501 command syntax error")
        r.send("XROVER 1-2")
        r.line()
        self.assertEqual(r.block(), ["1\t", "2\t<art1@ixta.test>"])
        # LISTGROUP of another group neither selects it nor skips its access rule.
        self.assertEqual(r.cmd("LISTGROUP local.auth"), "480 Authentication required")
        r.send("LISTGROUP big")
        self.assertEqual(r.line(), "211 list of article numbers follow")
        self.assertEqual(len(r.block()), 3000)
        self.assertEqual(r.cmd("STAT"), "223 1 <art1@ixta.test> article retrieved - request text separately")

    def test_overview_of_3000_lines(self):
        s = self.client()
        s.group("big")
        lines = s.over((1, None))[1]
        self.assertEqual([n for n, _ in lines], list(range(1, 3001)))

    def test_small_commands(self):
        r = Raw(self.port)
        self.addCleanup(r.close)
        self.assertEqual(r.greeting, "200 Ixta news server ready - posting allowed")
        self.assertEqual(r.cmd("mode reader"), "200 Hello, you can post")
        self.assertEqual(r.cmd("MODE STREAM"), "500 Command not understood")
        self.assertRegex(r.cmd("DATE"), r"^111 20\d{12}$")
        self.assertEqual(r.cmd("IHAVE <x@y>"), "435 article not wanted - do not send it")
        self.assertEqual(r.cmd("FOO"), "500 Syntax error, command unrecognized")
        r.send("HELP")
        self.assertEqual(r.line(), "100 help text follows")
        help_lines = r.block()
        self.assertEqual((help_lines[0], help_lines[-1], len(help_lines)), ("ARTICLE", "DATE", 30))
        self.assertEqual(r.cmd("quit now"), "205 Ixta news server closing connection. Goodbye.")
        self.assertTrue(r.closed())

    # ---- hostile and awkward input ----------------------------------------------

    def test_bad_group_names_are_refused(self):
        r = Raw(self.port)
        self.addCleanup(r.close)
        r.cmd("AUTHINFO USER alice")
        self.assertEqual(r.cmd("AUTHINFO PASS secret"), "281 Authentication accepted")
        os.makedirs(os.path.join(self.daemon.folder, "outside"), exist_ok=True)
        for name in ["../outside", "..", "a/b", "local.open/../local.auth", "..\\outside", "a\\b", ".hidden",
                     "x\x01y"]:
            with self.subTest(name):
                self.assertEqual(r.cmd("GROUP " + name), "411 no such news group")
                self.assertEqual(r.cmd("LISTGROUP " + name), "411 no such news group")
        # A well-formed name nobody listed is an empty group for a logged-in user.
        self.assertEqual(r.cmd("group No.Such.Group"), "211 0 0 0 No.Such.Group group selected")
        # Letter case of the folder doesn't matter.
        self.assertEqual(r.cmd("GROUP LOCAL.OPEN"), "211 9 1 10 LOCAL.OPEN group selected")

    def test_long_lines_and_commands_sharing_a_packet(self):
        r = Raw(self.port)
        self.addCleanup(r.close)
        r.send("GROUP " + "x" * 600)
        self.assertEqual(r.line(), "500 Synax error, command unrecognized (line to long)")
        self.assertEqual(reply_code(r.cmd("GROUP local.open")), 211)
        r.send(b"DATE\r\nSTAT 4\r\n")
        self.assertRegex(r.line(), r"^111 ")
        self.assertEqual(r.line(), "223 4 <art4@ixta.test> article retrieved - request text separately")
        # A line split over packets counts when its LF arrives.
        r.send(b"STA")
        time.sleep(0.2)
        r.send(b"T 5\r\n")
        self.assertEqual(reply_code(r.line()), 223)
        # 10 MB without LF: one refusal, the bytes dropped, the session goes on.
        chunk = b"y" * (1 << 20)
        for _ in range(10):
            r.send(chunk)
        r.send(b"\r\nSTAT 6\r\n")
        self.assertEqual(r.line(), "500 Synax error, command unrecognized (line to long)")
        self.assertEqual(reply_code(r.line()), 223)

    # ---- logins -----------------------------------------------------------

    def test_authinfo_and_the_login_guard(self):
        r = Raw(self.port)
        self.addCleanup(r.close)
        self.assertEqual(r.cmd("GROUP local.auth"), "480 Authentication required")
        self.assertEqual(r.cmd("AUTHINFO PASS secret"), "482 Authentication rejected")
        self.assertEqual(r.cmd("AUTHINFO USER bob"), "381 More authentication information required")
        self.assertEqual(r.cmd("AUTHINFO PASS"), "482 Authentication rejected")
        self.assertEqual(r.cmd("AUTHINFO PASS pw"), "281 Authentication accepted")
        # Bob is not in the group's auth.adb, and the group needs a login.
        self.assertEqual(r.cmd("GROUP local.auth"), "480 Authentication required")
        # A new name logs the old one out.
        r.cmd("AUTHINFO USER alice")
        self.assertEqual(r.cmd("GROUP local.auth"), "480 Authentication required")
        self.assertEqual(r.cmd("AUTHINFO PASS secret"), "281 Authentication accepted")
        self.assertEqual(r.cmd("GROUP local.auth"), "211 1 1 1 local.auth group selected")
        # Three wrong passwords block the pair, the right one included.
        g = Raw(self.port)
        self.addCleanup(g.close)
        g.cmd("AUTHINFO USER guarded")
        for _ in range(3):
            self.assertEqual(g.cmd("AUTHINFO PASS wrong"), "482 Authentication rejected")
        with open(os.path.join(self.store, "Users.adb"), "ab") as f:
            f.write(b"guarded:5ebe2294ecd0e0f08eab7690d2a6ee69\r\n")  # "secret"
        self.assertEqual(g.cmd("AUTHINFO PASS secret"), "482 Authentication rejected")
        self.assertNotIn("secret", self.daemon.log())

    def test_nntplib_login_and_tls(self):
        context = ssl.create_default_context(cafile=self.ca)
        s = nntplib.NNTP_SSL(LOOPBACK, self.tls_port, ssl_context=context, user="alice", password="secret",
                             timeout=10)
        self.addCleanup(s.__exit__)
        self.assertEqual(s.group("local.auth")[1:4], (1, 1, 1))
        self.assertIn(b"Subject: secret plans", s.article(1)[1].lines)
        self.assertEqual(s.quit(), "205 Ixta news server closing connection. Goodbye.")

    # ---- posting ----------------------------------------------------------

    def test_posting_locally_fills_in_date_message_id_and_overview(self):
        s = self.client()
        before = s.group("local.copy")[3]
        s.post(b"From: poster@ixta.test\r\nNewsgroups: local.copy\r\nSubject: with\ttab\r\n\r\n"
               b"one\r\nDate: not a header\r\n..dotted\r\n" + b"L" * 9000 + b"\r\n")
        number = before + 1
        stored = self.read_store("local.copy", str(number))
        head, body = stored.split(b"\r\n\r\n", 1)
        self.assertRegex(head, rb"\r\nDate: \w{3}, \d\d \w{3} 20\d\d \d\d:\d\d:\d\d GMT\r\nMessage-ID: <\d+\.\d+@Ixta-Server>$")
        # Stored as it travels: nntplib doubled the leading dot.
        self.assertEqual(body, b"one\r\nDate: not a header\r\n...dotted\r\n" + b"L" * 9000 + b"\r\n.\r\n")
        fields = self.overview("local.copy")[-1].split("\t")
        self.assertEqual(fields[0], str(number))
        self.assertEqual(fields[1], "with tab")
        self.assertEqual((fields[6], fields[7]), (str(len(stored)), "4"))
        self.assertEqual(s.group("local.copy")[3], number)
        r = Raw(self.port)
        self.addCleanup(r.close)
        r.cmd("GROUP local.copy")
        self.assertTrue(r.cmd(f"BODY {number}").startswith(f"222 {number} "))
        self.assertEqual(r.block()[-2:], ["...dotted", "L" * 9000])

    def test_own_message_id_and_cross_post(self):
        s = self.client()
        s.post(b"From: a@b\r\nNewsgroups: local.copy,local.open\r\nSubject: cross\r\n"
               b"Message-ID: <cross@ixta.test>\r\nDate: Tue, 02 Jan 2024 10:00:00 GMT\r\n\r\nhello\r\n")
        for group in ("local.copy", "local.open"):
            with self.subTest(group):
                line = [l for l in self.overview(group) if "<cross@ixta.test>" in l]
                self.assertEqual(len(line), 1)
                stored = self.read_store(group, line[0].split("\t")[0])
                self.assertEqual(stored.count(b"Message-ID:"), 1)
        self.assertTrue(s.stat("<cross@ixta.test>") if s.group("local.open") else None)

    def test_post_to_an_imported_group_is_queued(self):
        s = self.client()
        before = sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.store, "Out_*")))
        s.post(b"From: a@b\r\nNewsgroups: Up.Stream\r\nSubject: upstream\r\n\r\nfor the world\r\n")
        after = sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.store, "Out_*")))
        name = "Out_%04d.mai" % (len(before) + 1)
        self.assertEqual(after, before + [name])
        data = self.read_store(name)
        self.assertTrue(data.startswith(b"X-NewsTo-Ixta-Server: up.stream\r\nFrom: a@b\r\n"), data)
        self.assertTrue(data.endswith(b"\r\n\r\nfor the world\r\n.\r\n"))

    def test_posting_refusals(self):
        cases = [
            ("Newsgroups: local.readonly", "440"),
            ("Newsgroups: local.auth", "480"),
            ("Newsgroups: no.such.group", "440"),
            ("Subject: no groups", "441"),
        ]
        s = self.client()
        for header, code in cases:
            with self.subTest(header):
                with self.assertRaisesRegex(nntplib.NNTPError, "^" + code):
                    s.post(f"From: a@b\r\n{header}\r\n\r\nbody\r\n".encode())
        self.assertFalse(os.path.exists(os.path.join(self.store, "local.auth", "2")))
        # A control message is taken and not stored.
        before = len(self.overview("local.open"))
        s.post(b"From: a@b\r\nNewsgroups: local.open\r\nControl: cancel <art1@ixta.test>\r\n\r\nx\r\n")
        self.assertEqual(len(self.overview("local.open")), before)
        self.assertEqual(glob.glob(os.path.join(self.store, "*.tmp")), [])

    def test_an_article_with_a_nul_or_a_bare_cr_is_refused(self):
        # Queued as it came, it would reach the upstream server with a line
        # that a server dropping NULs or ending lines at a CR reads as its end.
        before = sorted(glob.glob(os.path.join(self.store, "Out_*")))
        for end in (b"\r\n\0.\r\n", b"\r.\r\n"):
            with self.subTest(end=end):
                r = Raw(self.port)
                self.addCleanup(r.close)
                self.assertEqual(r.cmd("POST"), "340 send article to be posted. End with <CR-LF>.<CR-LF>")
                r.send(b"From: a@b\r\nNewsgroups: Up.Stream\r\nSubject: smuggled\r\n\r\nbody" + end +
                       b"QUIT\r\n.\r\nDATE\r\n")
                self.assertEqual(r.line(), "441 posting failed")
                self.assertRegex(r.line(), r"^111 ")
        self.assertEqual(sorted(glob.glob(os.path.join(self.store, "Out_*"))), before)

    def test_raw_post_split_terminator_and_trailing_bytes(self):
        r = Raw(self.port)
        self.addCleanup(r.close)
        self.assertEqual(r.cmd("POST"), "340 send article to be posted. End with <CR-LF>.<CR-LF>")
        r.send(b"From: a@b\r\nNewsgroups: local.copy\r\nSubject: split\r\n\r\nbody\r\n.")
        time.sleep(0.2)
        r.send(b"\r")
        time.sleep(0.2)
        r.send(b"\nDATE\r\n")
        self.assertEqual(r.line(), "240 article posted ok")
        self.assertRegex(r.line(), r"^111 ")
        line = [l for l in self.overview("local.copy") if "\tsplit\t" in l][0]
        stored = self.read_store("local.copy", line.split("\t")[0])
        self.assertTrue(stored.endswith(b"\r\n\r\nbody\r\n.\r\n"))
        self.assertNotIn(b"DATE", stored)

    def test_an_outside_client_must_log_in_to_post_upstream(self):
        if not lend_own_address(self, "198.51.100.7"):
            self.skipTest("needs a network namespace of its own to add test addresses")
        r = Raw(self.port, source="198.51.100.7")
        self.addCleanup(r.close)
        article = b"From: a@b\r\nNewsgroups: up.stream\r\nSubject: spam\r\n\r\nbuy\r\n.\r\n"
        r.cmd("POST")
        r.send(article)
        self.assertEqual(r.line(), "480 Authentication required")
        self.assertFalse(any(b"spam" in open(p, "rb").read() for p in glob.glob(os.path.join(self.store, "Out_*"))))
        r.cmd("AUTHINFO USER bob")
        self.assertEqual(r.cmd("AUTHINFO PASS pw"), "281 Authentication accepted")
        r.cmd("POST")
        r.send(article)
        self.assertEqual(r.line(), "240 article posted ok")


class StoredArticleFramingTest(unittest.TestCase):
    """Article files as another program may have stored them: a line that
    begins with a dot behind a bare LF (the store doubles a dot only behind
    CR LF), a dot line in the middle, no empty line, no end line. Python's
    nntplib gets each article whole, once framed, and its next command's
    reply after it."""
    ARTICLES = {
        # A "." line behind a bare LF: to a reader that ends lines at an LF it
        # would end the article.
        1: b"Subject: bare\r\nMessage-ID: <bare@ixta.test>\r\n\r\nfirst\n.\r\nafter\n..two\r\n.\r\n",
        # No empty line: HEAD sends the whole article, its end line once.
        2: b"Subject: head only\r\nMessage-ID: <head@ixta.test>\r\n.\r\n",
        # A "." line with text behind it, and no end line.
        3: b"Subject: middle\r\nMessage-ID: <middle@ixta.test>\r\n\r\nbefore\r\n.\r\nbehind\r\n",
    }
    # What nntplib reads of each: head lines, then body lines.
    HEADS = {1: [b"Subject: bare", b"Message-ID: <bare@ixta.test>"],
             2: [b"Subject: head only", b"Message-ID: <head@ixta.test>"],
             3: [b"Subject: middle", b"Message-ID: <middle@ixta.test>"]}
    BODIES = {1: [b"first", b".", b"after", b"..two"], 2: [], 3: [b"before", b".", b"behind"]}

    @classmethod
    def setUpClass(cls):
        port = free_port()
        files = {"News/Groups.adb": b"240101 000000 local.dots Y N \"Dots\"\r\n",
                 "News/local.dots/index.db": struct.pack("<QQQ", 1, 3, 3),
                 "News/local.dots/XOver.adb": "".join(
                     f"{n}\ts{n}\ta@ixta.test\tMon, 01 Jan 2024 10:00:00 GMT\t<{name}@ixta.test>\t\t100\t2\r\n"
                     for n, name in ((1, "bare"), (2, "head"), (3, "middle"))).encode()}
        files.update({f"News/local.dots/{n}": text for n, text in cls.ARTICLES.items()})
        cls.daemon = Daemon(adapter_ini({"NntpServerPort": port, "ConfigPort": free_port()}, ["NntpServer"],
                                        "[NEWSSERVER]\nNewsBaseDir=News\n").encode(), files)
        cls.addClassCleanup(cls.daemon.close)
        cls.daemon.start()
        cls.port = port

    def test_nntplib_reads_each_article_whole_and_the_next_reply_after_it(self):
        s = nntplib.NNTP(LOOPBACK, self.port, timeout=10)
        self.addCleanup(s.__exit__)
        s.group("local.dots")
        for n in self.ARTICLES:
            with self.subTest(n):
                self.assertEqual(s.article(n)[1].lines, self.HEADS[n] + [b""] * (n != 2) + self.BODIES[n])
                # Each reply is read as the answer to its own command.
                self.assertEqual(s.stat(n)[1], n)
                self.assertEqual(s.head(n)[1].lines, self.HEADS[n] + [b""] * (n != 2))
                self.assertEqual(s.stat(n)[1], n)
                self.assertEqual(s.body(n)[1].lines, self.BODIES[n])
                self.assertEqual(s.stat(n)[1], n)
        self.assertEqual(s.article("<bare@ixta.test>")[1].lines, self.HEADS[1] + [b""] + self.BODIES[1])
        self.assertTrue(s.date()[0].startswith("111"))

    def test_the_wire_form_has_one_end_line(self):
        r = Raw(self.port)
        self.addCleanup(r.close)
        self.assertTrue(r.cmd("GROUP local.dots").startswith("211"))
        for command, expected in [
                ("ARTICLE 1", b"Subject: bare\r\nMessage-ID: <bare@ixta.test>\r\n\r\nfirst\n..\r\nafter\n"
                              b"...two\r\n.\r\n"),
                ("HEAD 2", b"Subject: head only\r\nMessage-ID: <head@ixta.test>\r\n.\r\n"),
                ("BODY 3", b"before\r\n..\r\nbehind\r\n.\r\n")]:
            with self.subTest(command):
                self.assertEqual(r.cmd(command)[:3], ("220", "221", "222")[("ARTICLE", "HEAD", "BODY").index(
                    command.split()[0])])
                r.send("DATE")
                wire, r.pending = r.pending, b""
                while not re.search(rb"\r\n111 \d{14}\r\n$", wire):
                    chunk = r.sock.recv(65536)
                    self.assertTrue(chunk, wire)
                    wire += chunk
                self.assertEqual(wire[:wire.rindex(b"111 ")], expected)


if __name__ == "__main__":
    unittest.main()
