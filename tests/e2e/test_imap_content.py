"""IMAP message content: FETCH of every item with the answers checked by a
strict IMAP-syntax parser, partial fetches, \\Seen, STORE and SEARCH."""
import base64
import glob
import imaplib
import itertools
import os
import socket
import subprocess
import threading
import unittest

from imaptools import Raw, fetch_items, imap_daemon, parse
from ixta import LOOPBACK

PASSWORD = "secret"


def received(day):
    return f"Received: by ixta.test; {day} Dec 2026 10:00:00 +0000\r\n"


SIMPLE = (received("01") +
          "Date: Mon, 30 Nov 2026 23:30:00 -0800\r\n"
          "From: alice@example.org\r\n"
          "To: demo@ixta.test\r\n"
          "Subject: hello axb world\r\n"
          "\r\n"
          "first line\r\n" + "x" * 5000 + "\r\n"
          "last line\r\n")

NESTED = (received("02") +
          'From: "Doe, Jane" <jane@example.org>\r\n'
          "Subject: nested parts\r\n"
          'Content-Type: multipart/mixed; boundary="outer"\r\n'
          "\r\n"
          "preamble\r\n"
          "--outer\r\n"
          "Content-Type: text/plain; charset=us-ascii\r\n"
          "\r\n"
          "part one\r\n"
          "--outer\r\n"
          "Content-Type: message/rfc822\r\n"
          "\r\n"
          "Subject: inner \"quoted\"\r\n"
          "Content-Type: multipart/alternative; boundary=inner\r\n"
          "\r\n"
          "--inner\r\n"
          "\r\n"
          "inner plain\r\n"
          "--inner\r\n"
          "Content-Type: text/html\r\n"
          "\r\n"
          "<p>inner html</p>\r\n"
          "--inner--\r\n"
          "--outer\r\n"
          'Content-Type: application/octet-stream; name="a \\"q\\" \xe4.bin"\r\n'
          'Content-Disposition: attachment; filename="a \\"q\\" \xe4.bin"\r\n'
          "Content-Transfer-Encoding: base64\r\n"
          "\r\n"
          "QUJD\r\n"
          "--outer--\r\n")

PLAIN = (received("03") +
         "From: bob@example.org\r\n"
         "Subject: a.b test\r\n"
         "Content-Type: text\r\n"
         "\r\n"
         "no subtype, no encoding\r\n")

MANY = (received("04") +
        "From: carol@example.org\r\n"
        "Subject: many\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n"
        "\r\n" +
        "".join(f"--b\r\n\r\npart {i}\r\n" for i in range(120)) +
        "--b--\r\n")

PATTERN = (received("05") +
           'From: "x.y" <xy@example.org>\r\n'
           "Subject: pattern (a+)+ here\r\n"
           "X-Tag: one\r\n"
           "  two-cont\r\n"
           "\r\n"
           "needle in body\r\n" + "a" * 40 + "\r\n")

MESSAGES = [SIMPLE, NESTED, PLAIN, MANY, PATTERN]

# Names and subjects as mail programs write them: MIME encoded words in
# several charsets, B and Q.
INTERNATIONAL = [
    (received("06") +
     "From: =?iso-8859-1?q?J=F6rg_M=FCller?= <joerg@example.org>\r\n"
     "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\n\r\nbody\r\n"),
    (received("07") +
     "From: =?windows-1252?Q?Ren=E9e?= <renee@example.org>\r\n"
     "To: =?ISO-8859-15?Q?=A4uro?= <e@example.org>\r\n"
     "Subject: =?UTF-8?B?" + base64.b64encode("Привет".encode()).decode() + "?=\r\n\r\nbody\r\n"),
    received("08") + "From: bob@example.org\r\nSubject: plain GRUSSE\r\n\r\nbody\r\n",
]


class ImapContentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon, cls.port = imap_daemon(["demo"], {"mail/User1/.keep": ""}, PASSWORD)
        cls.addClassCleanup(cls.daemon.close)
        # APPEND in order: the sequence numbers are the fixtures' numbers.
        imap = imaplib.IMAP4(LOOPBACK, cls.port, timeout=20)
        imap.login("demo", PASSWORD)
        for folder in ("INBOX", "Search", "Store"):
            if folder != "INBOX":
                imap.create(folder)
            for i, text in enumerate(MESSAGES, 1):
                when = f'"0{i}-Dec-2026 10:00:00 +0000"'
                imap.append(folder, None, when, text.encode("latin-1"))
        imap.create("Intl")
        for text in INTERNATIONAL:
            imap.append("Intl", None, None, text.encode("latin-1"))
        imap.logout()

    def raw(self, mailbox="INBOX", examine=False):
        raw = Raw(self.port)
        self.addCleanup(raw.close)
        raw.line()
        self.assertEqual(raw.login(PASSWORD), "L OK LOGIN completed")
        verb = "EXAMINE" if examine else "SELECT"
        self.assertTrue(raw.command("S", f"{verb} {mailbox}")[-1].startswith(b"S OK"))
        return raw

    def fetch(self, raw, command):
        lines = raw.command("F", command)
        self.assertTrue(lines[-1].startswith(b"F OK"), lines[-1])
        return [fetch_items(line) for line in lines[:-1] if b" FETCH " in line]

    def file(self, folder, number):
        """The stored file of fixture `number`: the message behind its UIDL line."""
        fixture = MESSAGES[number - 1].encode("latin-1")
        for path in glob.glob(os.path.join(self.daemon.folder, "mail", "User1", folder, "In_*.mai")):
            with open(path, "rb") as f:
                data = f.read()
            if data.endswith(fixture) and data.index(b"\r\n") + 2 + len(fixture) == len(data):
                return data
        raise AssertionError(f"no file for fixture {number}")

    # ---- FETCH -------------------------------------------------------------------

    def test_sizes_dates_and_whole_messages_agree(self):
        raw = self.raw()
        answers = self.fetch(raw, "FETCH 1:* (FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[] UID)")
        self.assertEqual([n for n, _ in answers], [1, 2, 3, 4, 5])
        for n, items in answers:
            self.assertEqual(list(items), ["FLAGS", "INTERNALDATE", "RFC822.SIZE", "BODY[]", "UID"])
            self.assertEqual(int(items["RFC822.SIZE"]), len(items["BODY[]"]))
            self.assertEqual(items["BODY[]"], self.file("", n))
        self.assertEqual(answers[0][1]["INTERNALDATE"], b"01-Dec-2026 10:00:00 +0000")
        # UID FETCH names the UID last, though not asked for.
        (_, items), = self.fetch(raw, "UID FETCH 3 FLAGS")
        self.assertEqual(list(items), ["FLAGS", "UID"])
        # Numbers beyond the mailbox name nothing.
        self.assertEqual([n for n, _ in self.fetch(raw, "FETCH 4:9,2 FLAGS")], [4, 5, 2])

    def test_envelope_and_bodystructure_are_strict_imap(self):
        raw = self.raw()
        answers = dict(self.fetch(raw, "FETCH 1:5 (ENVELOPE BODY BODYSTRUCTURE)"))
        # Once cached, the texts come back the same.
        self.assertEqual(answers, dict(self.fetch(raw, "FETCH 1:5 (ENVELOPE BODY BODYSTRUCTURE)")))
        envelope = answers[2]["ENVELOPE"]
        self.assertEqual(envelope[1], b"nested parts")
        self.assertEqual(envelope[2], [[b"Doe, Jane", None, b"jane", b"example.org"]])
        self.assertEqual(envelope[3], envelope[2])

        nested = answers[2]["BODYSTRUCTURE"]
        self.assertEqual(nested[0][:2], [b"text", b"plain"])
        message = nested[1]
        self.assertEqual(message[:2], [b"message", b"rfc822"])
        self.assertEqual(message[7][1], b'inner "quoted"')
        self.assertEqual([part[1] for part in message[8][:2]], [b"plain", b"html"])
        attachment = nested[2]
        self.assertEqual(attachment[2], [b"name", b'a "q" \xe4.bin'])
        self.assertEqual(attachment[5], b"base64")
        self.assertEqual(attachment[8], [b"attachment", [b"filename", b'a "q" \xe4.bin']])
        self.assertEqual(nested[3], b"mixed")
        # BODY has no extension data.
        self.assertEqual(len(answers[2]["BODY"]), 4)

        plain = answers[3]["BODYSTRUCTURE"]
        self.assertEqual(plain[:6], [b"text", b"plain", None, None, None, b"7BIT"])
        many = answers[4]["BODYSTRUCTURE"]
        self.assertEqual(len(list(itertools.takewhile(lambda p: isinstance(p, list), many))), 101)

    def test_sections_and_partial_ranges(self):
        raw = self.raw()
        cases = [
            ("BODY.PEEK[]<0.10>", "BODY[]<0>", self.file("", 2)[:10]),
            ("BODY.PEEK[TEXT]<2.5>", "BODY[TEXT]<2>", b"eambl"),
            ("BODY.PEEK[1]", "BODY[1]", b"part one\r\n"),
            ("BODY.PEEK[1]<1.3>", "BODY[1]<1>", b"art"),
            ("BODY.PEEK[1]<500.3>", "BODY[1]<500>", b""),
            ("BODY.PEEK[1.MIME]", "BODY[1.MIME]", b"Content-Type: text/plain; charset=us-ascii\r\n\r\n"),
            ("BODY.PEEK[2.HEADER]", "BODY[2.HEADER]",
             b'Subject: inner "quoted"\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n'),
            ("BODY.PEEK[2.2]", "BODY[2.2]", b"<p>inner html</p>\r\n"),
            ("BODY.PEEK[3]", "BODY[3]", b"QUJD\r\n"),
            ("BODY.PEEK[MIME]", "BODY[MIME]", b""),
            ("BODY.PEEK[9]", "BODY[9]", b""),
            ("BODY.PEEK[HEADER.FIELDS (SUBJECT from)]", "BODY[HEADER.FIELDS (SUBJECT from)]",
             b'From: "Doe, Jane" <jane@example.org>\r\nSubject: nested parts\r\n\r\n'),
            ("RFC822.HEADER", "RFC822.HEADER", self.file("", 2).split(b"\r\n\r\n")[0] + b"\r\n\r\n"),
        ]
        for item, label, expected in cases:
            with self.subTest(item=item):
                (_, items), = self.fetch(raw, f"FETCH 2 {item}")
                self.assertEqual(items, {label: expected})
        # Several sections of one message in one response.
        (_, items), = self.fetch(raw, "FETCH 2 (BODY.PEEK[1] BODY.PEEK[2.1])")
        self.assertEqual(list(items.values()), [b"part one\r\n", b"inner plain\r\n"])

    def test_reading_sets_seen_only_without_peek_and_after_select(self):
        raw = self.raw("Store")
        raw.command("C", "STORE 1:* -FLAGS (\\Seen)")
        # Only a response whose fetch sets \Seen carries the new flags.
        (_, items), = self.fetch(raw, "FETCH 1 BODY.PEEK[HEADER]")
        self.assertNotIn("FLAGS", items)
        (_, items), = self.fetch(raw, "FETCH 2 RFC822.HEADER")
        self.assertNotIn("FLAGS", items)
        examined = self.raw("Store", examine=True)
        (_, items), = self.fetch(examined, "FETCH 3 BODY[]")
        self.assertNotIn("FLAGS", items)
        (_, items), = self.fetch(raw, "FETCH 4 BODY[TEXT]")
        self.assertIn("\\Seen", items["FLAGS"])
        (_, items), = self.fetch(raw, "FETCH 4 BODY[TEXT]")
        self.assertNotIn("FLAGS", items)
        (_, items), = self.fetch(raw, "FETCH 5 (FLAGS RFC822)")
        self.assertIn("\\Seen", items["FLAGS"])
        self.assertEqual(list(items), ["FLAGS", "RFC822"])
        flags = {n: items["FLAGS"] for n, items in self.fetch(raw, "FETCH 1:5 FLAGS")}
        self.assertEqual({n for n, f in flags.items() if "\\Seen" in f}, {4, 5})
        self.assertEqual(examined.command("X", "STORE 1 +FLAGS (\\Flagged)")[-1],
                         b"X NO [READ-ONLY] mailbox is read-only, flags not stored")

    def test_store_forms_and_a_racing_session(self):
        raw = self.raw("Store")
        lines = raw.command("A", "STORE 1 FLAGS (\\Flagged $Forwarded)")
        self.assertEqual(lines, [b"* 1 FETCH (FLAGS (\\Flagged $Forwarded))", b"A OK STORE completed"])
        raw.command("B", "STORE 1 +FLAGS (\\Seen custom1)")
        lines = raw.command("C", "UID STORE 1 -FLAGS (\\Flagged)")
        self.assertEqual(lines, [b"* 1 FETCH (FLAGS (\\Seen $Forwarded custom1) UID 1)", b"C OK UID STORE completed"])
        self.assertEqual(raw.command("D", "STORE 1 +FLAGS.SILENT (\\Draft)"), [b"D OK STORE completed"])
        self.assertEqual(raw.command("E", "SEARCH KEYWORD custom1")[0], b"* SEARCH 1")

        # Two sessions add flags to one message at once: neither is lost.
        other = self.raw("Store")
        raw.command("F", "STORE 2 FLAGS ()")
        threads = [threading.Thread(target=c.command, args=("R", f"STORE 2 +FLAGS ({flag})"))
                   for c, flag in ((raw, "\\Answered"), (other, "\\Flagged"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        (_, items), = self.fetch(self.raw("Store"), "FETCH 2 FLAGS")
        self.assertEqual(sorted(items["FLAGS"]), ["\\Answered", "\\Flagged"])

    def test_sessions_on_one_mailbox_see_each_others_changes(self):
        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=20)
        imap.login("demo", PASSWORD)
        imap.create("Shared")
        imap.logout()
        # Files put into the folder are new mail: recent for the first session to select it.
        for n, text in enumerate(MESSAGES[:3], 1):
            with open(os.path.join(self.daemon.folder, "mail", "User1", "Shared", f"In_{n:05d}.mai"), "wb") as f:
                f.write(text.encode("latin-1"))
        first, second = self.raw("Shared"), self.raw("Shared")

        def flags(raw):
            return {n: sorted(items["FLAGS"]) for n, items in self.fetch(raw, "FETCH 1:* FLAGS")}

        # The first SELECT took \Recent: it alone sees the messages as recent.
        self.assertEqual(flags(second), {1: [], 2: [], 3: []})

        first.command("A", "STORE 1 +FLAGS (\\Flagged)")
        self.assertIn(b"* 1 FETCH (FLAGS (\\Flagged))", second.command("N", "NOOP"))
        self.fetch(second, "FETCH 2 BODY[TEXT]")
        self.assertRegex(first.command("N", "NOOP")[0], rb"^\* 2 FETCH \(FLAGS \(")
        # What another session changed comes with the \Recent this one saw.
        self.assertEqual(flags(first)[2], ["\\Recent", "\\Seen"])
        first.command("D", "STORE 3 +FLAGS (\\Deleted)")
        self.assertEqual(first.command("E", "EXPUNGE")[0], b"* 3 EXPUNGE")
        self.assertEqual(second.command("N", "NOOP")[:2], [b"* 3 EXPUNGE", b"* 2 EXISTS"])

        self.assertEqual(flags(self.raw("Shared")), {1: ["\\Flagged"], 2: ["\\Seen"]})
        self.assertEqual(flags(second), {1: ["\\Flagged"], 2: ["\\Seen"]})

    def test_a_message_another_session_copies_in_is_recent_after_selects_that_found_none(self):
        # SELECTs of a settled folder that found no \Recent look for none
        # again while the folder stays as it is; a message another session
        # copies in meanwhile is recent all the same to the next SELECT.
        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=20)
        imap.login("demo", PASSWORD)
        self.addCleanup(imap.logout)
        imap.create("Warm")
        imap.append("Warm", None, None, MESSAGES[0].encode("latin-1"))
        selecting = self.raw("Warm")
        folder = os.path.join(self.daemon.folder, "mail", "User1", "Warm")

        def settle():
            os.utime(folder, (os.stat(folder).st_atime, os.stat(folder).st_mtime - 3600))

        settle()
        for select in range(3):
            self.assertIn(b"* 0 RECENT", selecting.command("S", "SELECT Warm"), select)
        imap.select("INBOX")
        imap.copy("1", "Warm")
        # Settled again: only the index tells of the copy.
        settle()
        self.assertIn(b"* 1 RECENT", selecting.command("S", "SELECT Warm"))
        self.assertIn(b"* 0 RECENT", self.raw("Warm").command("S", "SELECT Warm"))

    def test_search_matrix(self):
        raw = self.raw("Search")
        raw.command("A", "STORE 1:* FLAGS ()")
        raw.command("B", "STORE 2,4 +FLAGS (\\Seen)")
        raw.command("C", "STORE 4 +FLAGS (\\Deleted)")
        cases = [
            ("ALL", "1 2 3 4 5"),
            ("FROM alice", "1"),
            ("NOT FROM alice", "2 3 4 5"),
            ("OR (FROM alice SUBJECT hello) FROM bob", "1 3"),
            ("OR SEEN DELETED", "2 4"),
            ("UNSEEN", "1 3 5"),
            ("NOT SEEN", "1 3 5"),
            ("NOT UNSEEN", "2 4"),
            ("SEEN NOT DELETED", "2"),
            ("SUBJECT a.b", "3"),
            ('SUBJECT "("', "5"),
            ('SUBJECT "(a+)+"', "5"),
            ('BODY "' + "(a+)+" * 20 + '!"', ""),
            ('TEXT "' + "a" * 39 + '!"', ""),
            ("HEADER X-Tag two-cont", "5"),
            ("BODY needle", "5"),
            ("BODY jane", ""),
            ("TEXT jane", "2"),
            ("SINCE 3-Dec-2026", "3 4 5"),
            ("BEFORE 3-Dec-2026", "1 2"),
            ("ON 3-Dec-2026", "3"),
            ("SENTON 30-Nov-2026", "1"),
            ("2:4 FROM bob", "3"),
            ("FROM bob 4:*", ""),
            ("KEYWORD $Junk", ""),
            ("UNKEYWORD $Junk", "1 2 3 4 5"),
            ("LARGER 1000000", ""),
            ("SMALLER 1000000", "1 2 3 4 5"),
        ]
        for criteria, expected in cases:
            with self.subTest(criteria=criteria):
                lines = raw.command("S", "SEARCH " + criteria)
                self.assertEqual(lines, [("* SEARCH " + expected).rstrip().encode(), b"S OK SEARCH completed"])
        self.assertEqual(raw.command("U", "UID SEARCH UID 2:* SEEN"), [b"* SEARCH 2 4", b"U OK UID SEARCH completed"])
        # A literal search text.
        raw.send(b"L SEARCH SUBJECT {1}\r\n")
        self.assertTrue(raw.line().startswith("+"))
        raw.send(b"(\r\n")
        self.assertEqual(raw.until("L"), ["* SEARCH 5", "L OK SEARCH completed"])

    def test_search_decodes_encoded_words_in_the_given_charset(self):
        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=20)
        self.addCleanup(imap.logout)
        imap.login("demo", PASSWORD)
        imap.select("Intl", readonly=True)
        cases = [
            ("UTF-8", "SUBJECT", "Grüße".encode(), b"1"),
            ("UTF-8", "SUBJECT", "GRÜSSE AUS köln".encode(), b"1"),
            ("UTF-8", "FROM", "jörg müller".encode(), b"1"),
            ("UTF-8", "SUBJECT", "привет".encode(), b"2"),
            ("ISO-8859-1", "FROM", "Renée".encode("latin-1"), b"2"),
            ("UTF-8", "TO", "€uro".encode(), b"2"),
            ("US-ASCII", "SUBJECT", b"grusse", b"3"),
            ("UTF-8", "TEXT", "JÖRG".encode(), b"1"),
        ]
        for charset, key, text, expected in cases:
            with self.subTest(key=key, text=text):
                imap.literal = text
                status, data = imap.search(charset, key)
                self.assertEqual((status, data), ("OK", [expected]))
        status, data = imap.search("X-BOGUS", "ALL")
        self.assertEqual(status, "NO")
        self.assertTrue(data[0].startswith(b"[BADCHARSET (UTF-8 US-ASCII)]"), data)
        self.assertEqual(imap.search(None, "ALL"), ("OK", [b"1 2 3"]))

    def test_slow_reader_of_a_large_fetch(self):
        # 2 MB of pipelined FETCH answers to a client that doesn't read yet.
        raw = self.raw()
        raw.send(b"".join(b"P%d FETCH 1 BODY.PEEK[]\r\n" % i for i in range(400)) + b"N NOOP\r\n")
        raw.sock.recv(1, socket.MSG_PEEK)  # the answers have begun
        # Meanwhile another session is served.
        self.fetch(self.raw(), "FETCH 1 FLAGS")
        for i in range(400):
            lines = raw.responses(f"P{i}")
            self.assertEqual(fetch_items(lines[0])[1]["BODY[]"], self.file("", 1))
        self.assertEqual(raw.until("N")[-1], "N OK NOOP completed")

    def test_a_fetch_outlives_an_expunge_by_another_session(self):
        def race(n):
            return f"Subject: race {n}\r\n\r\n".encode() + f"line of message {n:03d}\r\n".encode() * 4000

        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=20)
        imap.login("demo", PASSWORD)
        imap.create("Race")
        imap.logout()
        for n in range(1, 61):
            with open(os.path.join(self.daemon.folder, "mail", "User1", "Race", f"In_{n:05d}.mai"), "wb") as f:
                f.write(race(n))
        reader, other = self.raw("Race"), self.raw("Race")
        subjects = self.fetch(reader, "FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        number = {int(items["UID"]): int(items["BODY[HEADER.FIELDS (SUBJECT)]"].split()[-1])
                  for _, items in subjects}
        # 5 MB of answers to a reader that waits: most are still to be sent
        # when the other session expunges the second half.
        reader.send(b"F UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[])\r\n")
        reader.sock.recv(1, socket.MSG_PEEK)
        other.command("S", "STORE 31:* +FLAGS (\\Deleted)")
        self.assertEqual(len(other.command("E", "EXPUNGE")), 31)
        self.assertEqual(len(glob.glob(os.path.join(self.daemon.folder, "mail", "User1", "Race", "In_*"))), 30)

        lines = reader.responses("F")
        answered = set()
        for line in lines[:-1]:
            _, items = fetch_items(line)
            uid, body = int(items["UID"]), items["BODY[]"]
            # Whatever is answered is the message of that UID, whole.
            self.assertEqual(int(items["RFC822.SIZE"]), len(body))
            self.assertEqual(body, race(number[uid]), uid)
            answered.add(uid)
        self.assertTrue(set(range(1, 31)) <= answered)
        self.assertRegex(lines[-1], rb"^F (OK UID FETCH completed|NO \[EXPUNGEISSUED\] )")
        # A message of this session's view whose file has gone: NO, no made-up data.
        self.assertEqual(reader.command("G", "UID FETCH 45 (RFC822.SIZE BODY.PEEK[])"),
                         [b"G NO [EXPUNGEISSUED] Some of the requested messages no longer exist"])
        # The session goes on and learns of the expunge.
        noop = reader.command("N", "NOOP")
        self.assertEqual(noop.count(b"* 31 EXPUNGE"), 30)
        self.assertEqual(len(self.fetch(reader, "FETCH 1:* UID")), 30)

    # ---- clients -----------------------------------------------------------------

    def test_imaplib_and_curl_read_messages(self):
        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=20)
        self.addCleanup(imap.logout)
        imap.login("demo", PASSWORD)
        imap.select("INBOX", readonly=True)
        status, data = imap.uid("FETCH", "1:*", "(RFC822.SIZE BODY.PEEK[])")
        self.assertEqual(status, "OK")
        bodies = [d[1] for d in data if isinstance(d, tuple)]
        self.assertEqual(bodies, [self.file("", n) for n in range(1, 6)])
        self.assertEqual(imap.search(None, '(OR FROM alice FROM bob)')[1], [b"1 3"])

        url = f"imap://{LOOPBACK}:{self.port}/INBOX"
        whole = subprocess.run(["curl", "-s", "-u", f"demo:{PASSWORD}", url + ";UID=2"],
                               capture_output=True, timeout=30, check=True).stdout
        self.assertEqual(whole, self.file("", 2))
        part = subprocess.run(["curl", "-s", "-u", f"demo:{PASSWORD}", url + ";UID=2;SECTION=1"],
                              capture_output=True, timeout=30, check=True).stdout
        self.assertEqual(part, b"part one\r\n")


if __name__ == "__main__":
    unittest.main()
