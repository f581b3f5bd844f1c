"""The IMAP server with real clients: imaplib, curl and raw sockets."""
import base64
import glob
import hashlib
import hmac
import imaplib
import os
import re
import socket
import sqlite3
import ssl
import subprocess
import time
import unittest

from ixta import LOOPBACK, Daemon, free_port, wait_until
from imaptools import Raw, insecure_context
from webtools import self_signed_pem

PASSWORD = 'pa ss"word'
MESSAGE = b"From: a@ixta.test\r\nSubject: hello\r\n\r\nbody\r\n"


class ImapTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port, cls.tls_port = free_port(), free_port()
        ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ImapServerPort={cls.port}
ImapsServerPort={cls.tls_port}

[127.0.0.1]
ImapServer=1
ImapsServer=1

[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
User1=demo@ixta.test,demo,{PASSWORD},,1,0,,0,0,0,0
User2=other@ixta.test,other,secret,,1,0,,0,0,0,0
"""
        cls.daemon = Daemon(ini, {
            "cert.pem": self_signed_pem(),
            "Settings.ini": "[IMAPFLAGS]\r\n",
            "mail/User1/In_00001.mai": "X-UIDL-IXTA-SERVER: 1.1@Ixta-Server\r\n" + MESSAGE.decode(),
            "mail/User2/In_00001.mai": "Subject: private\r\n\r\nof user 2\r\n",
        })
        cls.addClassCleanup(cls.daemon.close)
        cls.daemon.start()
        if not cls.daemon.wait_for_log("SSL-Modul geladen."):
            raise AssertionError("TLS did not load:\n" + cls.daemon.log())

    def mail(self, *parts):
        return os.path.join(self.daemon.folder, "mail", *parts)

    def client(self):
        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=20)
        self.addCleanup(self.shutdown, imap)
        return imap

    @staticmethod
    def shutdown(imap):
        try:
            imap.logout()
        except Exception:
            pass

    def logged_in(self):
        imap = self.client()
        imap.login("demo", PASSWORD)
        return imap

    def raw(self, tls=False):
        raw = Raw(self.tls_port if tls else self.port, tls)
        self.addCleanup(raw.close)
        self.assertEqual(raw.line(), "* OK IMAP4rev1 Service at Ixta-Server ready")
        return raw

    # ---- logins --------------------------------------------------------------

    def test_logins_of_every_kind(self):
        imap = self.client()
        self.assertIn(b"STARTTLS", imap.capability()[1][0])
        self.assertEqual(imap.login("demo", PASSWORD)[0], "OK")
        self.assertEqual(imap.capability()[1][0], b"IMAP4rev1 STARTTLS AUTH=CRAM-MD5 AUTH=PLAIN AUTH=LOGIN "
                                                  b"IDLE LITERAL+ NAMESPACE XLIST")
        self.assertEqual(imap.namespace()[1][0], b'(("" "/")) NIL NIL')

        cram = self.client()
        self.assertEqual(cram.login_cram_md5("demo", PASSWORD)[0], "OK")

        plain = self.client()
        plain.authenticate("PLAIN", lambda _: b"\0demo\0" + PASSWORD.encode())
        self.assertEqual(plain.state, "AUTH")

        login = self.client()
        answers = iter([b"demo", PASSWORD.encode()])
        login.authenticate("LOGIN", lambda _: next(answers))
        self.assertEqual(login.state, "AUTH")

        wrong = self.client()
        with self.assertRaisesRegex(imaplib.IMAP4.error, "wrong username/password"):
            wrong.login("demo", "pa ss")

    def test_login_forms_on_the_wire(self):
        raw = self.raw()
        # The quoted password keeps its blank and its escaped quote.
        self.assertEqual(raw.login(PASSWORD), "L OK LOGIN completed")
        raw.send(b"a2 LOGIN demo x\r\n")
        self.assertEqual(raw.line(), "a2 BAD bad sequece of command")
        # One continuation per synchronizing literal; none for LITERAL+.
        raw = self.raw()
        raw.send(b"a1 LOGIN {4}\r\n")
        self.assertEqual(raw.line(), "+ Ready for additional command text.")
        raw.send(b'demo {%d}\r\n' % len(PASSWORD))
        self.assertEqual(raw.line(), "+ Ready for additional command text.")
        raw.send(PASSWORD.encode() + b"\r\n")
        self.assertEqual(raw.line(), "a1 OK LOGIN completed")
        raw = self.raw()
        raw.send(b"a1 LOGIN {4+}\r\ndemo {%d+}\r\n%s\r\n" % (len(PASSWORD), PASSWORD.encode()))
        self.assertEqual(raw.line(), "a1 OK LOGIN completed")
        # No trace shows a password, also behind another command.
        raw = self.raw()
        raw.send(b'n NOOP\r\nL2 LOGIN demo "pa ss\\"word"\r\n')
        self.assertEqual(raw.until("L2")[-1], "L2 OK LOGIN completed")
        self.assertTrue(self.daemon.wait_for_log("L2 LOGIN ****", "Imap.log"))
        for log in ("Imap.log", "ImapRaw.log"):
            self.assertNotIn('ss"word', self.daemon.log(log).replace("\\", ""))

    def test_authenticate_exchange_is_cancelled_and_refused_after_login(self):
        raw = self.raw()
        raw.send(b"a1 AUTHENTICATE PLAIN\r\n")
        self.assertEqual(raw.line(), "+ ")
        raw.send(b"*\r\n")
        self.assertEqual(raw.line(), "a1 BAD authentication cancelled")
        # An over-long response cancels as well, and its rest is no command.
        raw.send(b"a0 AUTHENTICATE PLAIN\r\n")
        self.assertEqual(raw.line(), "+ ")
        raw.send(b"A" * 70000)
        self.assertEqual(raw.line(), "a0 BAD authentication cancelled")
        raw.send(b"A" * 1000 + b"\r\nn NOOP\r\n")
        self.assertEqual(raw.line(), "n OK NOOP completed")
        raw.send(b"a2 AUTHENTICATE GSSAPI\r\n")
        self.assertEqual(raw.line(), "a2 NO - authenticate failure: unsupported authentication mechanism, "
                                     "credentials rejected")
        raw.send(b"a3 AUTHENTICATE CRAM-MD5\r\n")
        challenge = base64.b64decode(raw.line()[2:])
        digest = hmac.new(PASSWORD.encode(), challenge, hashlib.md5).hexdigest().upper()
        raw.send(base64.b64encode(b"demo " + digest.encode()) + b"\r\n")
        self.assertEqual(raw.line(), "a3 NO authentication failed")
        self.assertEqual(raw.login(PASSWORD), "L OK LOGIN completed")
        raw.send(b"a4 AUTHENTICATE PLAIN\r\n")
        self.assertEqual(raw.line(), "a4 BAD bad sequece of command")

    def test_starttls_drops_what_was_pipelined_behind_it(self):
        raw = self.raw()
        raw.send(b"a1 STARTTLS\r\na2 LOGIN demo x\r\n")
        self.assertEqual(raw.line(), "a1 OK STARTTLS completed")
        self.assertEqual(raw.buffer, b"")
        raw.sock = insecure_context().wrap_socket(raw.sock)
        raw.send(b"a3 CAPABILITY\r\n")
        lines = raw.until("a3")
        self.assertNotIn("STARTTLS", lines[0])
        self.assertEqual(lines[-1], "a3 OK CAPABILITY completed")
        self.assertEqual(raw.login(PASSWORD), "L OK LOGIN completed")

        imap = self.client()
        imap.starttls(insecure_context())
        self.assertEqual(imap.login("demo", PASSWORD)[0], "OK")

    def test_imaps_greets_inside_tls(self):
        imap = imaplib.IMAP4_SSL(LOOPBACK, self.tls_port, ssl_context=insecure_context(), timeout=20)
        self.addCleanup(self.shutdown, imap)
        self.assertNotIn(b"STARTTLS", imap.capability()[1][0])
        self.assertEqual(imap.login("demo", PASSWORD)[0], "OK")
        self.assertEqual(imap.select("INBOX")[0], "OK")

    # ---- folders ----------------------------------------------------------

    def test_folders_from_create_to_delete(self):
        imap = self.logged_in()
        for name in ("Box", "Box/Sub", "INBOX/Drafts", "Entw&APw-rfe"):
            self.assertEqual(imap.create(name)[0], "OK", name)
        self.assertTrue(os.path.isdir(self.mail("User1", "INBOX.Drafts")))
        self.assertTrue(os.path.isdir(self.mail("User1", "Entwürfe")))
        for name in ("INBOX", "inbox", "box", "Missing/Sub"):
            self.assertEqual(imap.create(name)[0], "NO", name)

        def names(kind, pattern):
            typ, lines = getattr(imap, kind)('""', pattern)
            self.assertEqual(typ, "OK")
            return [line.decode().split(' "/" ')[1] for line in lines if line]

        self.assertEqual(names("list", "*"),
                         ['"INBOX"', '"Box"', '"Box/Sub"', '"Entw&APw-rfe"', '"INBOX/Drafts"'])
        self.assertEqual(names("list", "%"), ['"INBOX"', '"Box"', '"Entw&APw-rfe"'])
        self.assertEqual(names("list", "INBOX/%"), ['"INBOX/Drafts"'])
        self.assertEqual(names("list", "b*"), ['"Box"', '"Box/Sub"'])
        # New mailboxes are not subscribed.
        self.assertEqual(names("lsub", "*"), ['"INBOX"'])
        imap.subscribe("Box/Sub")
        self.assertEqual(names("lsub", "*"), ['"INBOX"', '"Box/Sub"'])

        # A mailbox with a sub-mailbox keeps everything, its files too.
        with open(self.mail("User1", "Box", "In_00001.mai"), "wb") as f:
            f.write(MESSAGE)
        self.assertEqual(imap.delete("Box")[0], "NO")
        self.assertTrue(os.path.exists(self.mail("User1", "Box", "In_00001.mai")))
        # Renames carry what is below and the subscription, and never replace.
        self.assertEqual(imap.rename("Box", "Entw&APw-rfe")[0], "NO")
        self.assertEqual(imap.rename("Box", "Old")[0], "OK")
        self.assertEqual(names("lsub", "*"), ['"INBOX"', '"Old/Sub"'])
        self.assertEqual(imap.delete("Old/Sub")[0], "OK")
        self.assertEqual(imap.delete("Old")[0], "OK")
        self.assertFalse(os.path.exists(self.mail("User1", "Old")))
        self.assertEqual(imap.delete("INBOX")[0], "NO")
        for name in ("INBOX/Drafts", "Entw&APw-rfe"):
            imap.delete(name)

    def test_names_that_lead_outside_are_refused(self):
        other = self.mail("User2")
        before = sorted(os.listdir(other))
        os.symlink(other, self.mail("User1", "link"))
        self.addCleanup(os.remove, self.mail("User1", "link"))
        imap = self.logged_in()
        def refused(command, *args):
            try:
                return getattr(imap, command)(*args)[0] == "NO"
            except imaplib.IMAP4.error as error:
                return "BAD" in str(error)

        for name in ('"../User2"', '"../User2/x"', '"/etc"', '"a/../../User2"', "link", "link/x", "Mail3.db",
                     '".."', '"a\\\\b"', "In_00001.mai", "&AC4ALg-/User2"):
            for command, args in (("create", ()), ("select", ()), ("delete", ()), ("status", ("(MESSAGES)",)),
                                  ("append", (None, None, MESSAGE)), ("rename", ("Taken",))):
                self.assertTrue(refused(command, name, *args), (command, name))
            self.assertTrue(refused("rename", "INBOX", name), name)
        self.assertEqual(sorted(os.listdir(other)), before)
        self.assertFalse(os.path.exists(self.mail("User1", "Taken")))

    # ---- the selected mailbox ------------------------------------------------

    def test_append_select_status_copy_expunge(self):
        imap = self.logged_in()
        imap.create("Work")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.mail("User1", "Work")]))
        date = imaplib.Time2Internaldate(time.mktime((2020, 5, 17, 10, 0, 0, 0, 0, -1)))
        self.assertEqual(imap.append("Work", r"(\Seen Project)", date, MESSAGE)[0], "OK")
        self.assertEqual(imap.append("Work", r"(\Deleted)", None, MESSAGE)[0], "OK")
        files = sorted(glob.glob(self.mail("User1", "Work", "In_*")))
        self.assertEqual([os.path.basename(f) for f in files], ["In_00001.mai", "In_00002.mai"])
        with open(files[0], "rb") as f:
            self.assertRegex(f.read(), rb"^X-UIDL-IXTA-SERVER: \S+@Ixta-Server\r\nFrom: a@ixta.test")
        settings = open(os.path.join(self.daemon.folder, "Settings.ini")).read()
        self.assertIn("Project=2048", settings)

        typ, data = imap.status("Work", "(UNSEEN MESSAGES)")
        self.assertEqual(data[0], b'"Work" (MESSAGES 2 UNSEEN 1)')
        self.assertEqual(imap.status("Nothing", "(MESSAGES)")[0], "NO")

        typ, data = imap.select("Work", readonly=True)
        self.assertEqual((typ, data), ("OK", [b"2"]))
        self.assertEqual(imap.expunge()[0], "NO")
        self.assertEqual(len(glob.glob(self.mail("User1", "Work", "In_*"))), 2)

        self.assertEqual(imap.select("Work")[0], "OK")
        self.assertEqual(imap.copy("1:2", "INBOX")[0], "OK")
        self.assertEqual(imap.copy("1", "Nowhere")[0], "NO")
        typ, data = imap.expunge()
        self.assertEqual((typ, data), ("OK", [b"2"]))
        self.assertEqual(len(glob.glob(self.mail("User1", "Work", "In_*"))), 1)
        self.assertEqual(imap.close()[0], "OK")

        # The copies arrived in the INBOX, flagged recent, with their files complete.
        self.assertEqual(imap.select("INBOX")[0], "OK")
        self.assertGreaterEqual(int(imap.untagged_responses.get("RECENT", [b"0"])[0]), 2)
        self.assertEqual(glob.glob(self.mail("User1", "*.inp")) + glob.glob(self.mail("User1", "*.tmp")), [])

    def test_copy_keeps_flags_and_is_whole_or_nothing(self):
        imap = self.logged_in()
        for name in ("Source", "Target"):
            imap.create(name)
            self.addCleanup(lambda n=name: subprocess.run(["rm", "-rf", self.mail("User1", n)]))
        for n in range(20):
            self.assertEqual(imap.append("Source", r"(\Flagged)" if n % 2 else None, None, MESSAGE)[0], "OK")
        self.assertEqual(imap.select("Source")[0], "OK")
        self.assertEqual(imap.copy("1:*", "Target")[0], "OK")
        self.assertEqual(imap.status("Target", "(MESSAGES)")[1], [b'"Target" (MESSAGES 20)'])
        self.assertEqual(len(glob.glob(self.mail("User1", "Target", "In_*.mai"))), 20)
        self.assert_ids_hash_file_heads(self.mail("User1", "Target"))
        # A source file that vanished under the session: nothing of that COPY stays.
        os.remove(sorted(glob.glob(self.mail("User1", "Source", "In_*.mai")))[10])
        self.assertEqual(imap.copy("1:*", "Target")[0], "NO")
        self.assertEqual(len(glob.glob(self.mail("User1", "Target", "In_*"))), 20)
        self.assertEqual(imap.select("Target", readonly=True)[0], "OK")
        self.assertEqual(imap.search(None, "ALL")[1], [" ".join(str(n) for n in range(1, 21)).encode()])
        self.assertEqual(imap.search(None, "FLAGGED")[1], [" ".join(str(n) for n in range(2, 21, 2)).encode()])

    def assert_ids_hash_file_heads(self, folder):
        """Each row's id is "hash.seconds@Ixta-Server", the hash that of its
        file's first 4096 bytes (raised by one for each id of the same hash
        made in the same second)."""
        def elf_hash(data):
            h = 0
            for byte in data:
                h = ((h << 4) + (byte - 256 if byte > 127 else byte)) & 0xFFFFFFFF
                g = h & 0xF0000000
                if g:
                    h ^= g >> 24
                h &= ~g & 0xFFFFFFFF
            return h

        database = sqlite3.connect(f"file:{os.path.join(folder, 'Mail3.db')}?mode=ro", uri=True)
        self.addCleanup(database.close)
        rows = database.execute("SELECT FileName, PopUidl FROM Mails").fetchall()
        self.assertTrue(rows)
        for name, uidl in rows:
            with open(os.path.join(folder, name), "rb") as f:
                expected = elf_hash(f.read(4096))
            match = re.fullmatch(r"(\d+)\.(\d+)@Ixta-Server", uidl)
            self.assertTrue(match, uidl)
            self.assertIn(int(match.group(1)) - expected, range(len(rows)), (name, uidl, expected))
            self.assertLess(abs(int(match.group(2)) - time.time()), 600, uidl)

    def test_pipelined_literal_plus_appends(self):
        raw = self.raw()
        self.assertEqual(raw.login(PASSWORD), "L OK LOGIN completed")
        raw.send(b"c CREATE Pipe\r\n")
        self.assertEqual(raw.line(), "c OK CREATE completed")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.mail("User1", "Pipe")]))
        batch = b""
        for n in range(5):
            body = b"Subject: %d\r\n\r\n{3}\r\nline\r\n" % n
            batch += b"a%d APPEND Pipe {%d+}\r\n%s\r\n" % (n, len(body), body)
        raw.send(batch + b"z NOOP\r\n")
        for n in range(5):
            self.assertRegex(raw.line(), r"^a%d OK \[APPENDUID [1-9]\d* %d\] APPEND completed$" % (n, n + 1))
        self.assertEqual(raw.line(), "z OK NOOP completed")
        files = sorted(glob.glob(self.mail("User1", "Pipe", "In_*.mai")))
        self.assertEqual(len(files), 5)
        with open(files[4], "rb") as f:
            self.assertTrue(f.read().endswith(b"Subject: 4\r\n\r\n{3}\r\nline\r\n"))
        # Blanks that end a literal are data, not the line's trailing blanks.
        raw.send(b"d APPEND Pipe {4+}\r\nab  \r\n")
        self.assertRegex(raw.line(), r"^d OK \[APPENDUID [1-9]\d* 6\] APPEND completed$")
        with open(sorted(glob.glob(self.mail("User1", "Pipe", "In_*.mai")))[-1], "rb") as f:
            self.assertTrue(f.read().endswith(b"\r\nab  "))
        # A synchronizing literal beyond the bound is refused before any continuation.
        raw.send(b"b CREATE {70000}\r\n")
        self.assertEqual(raw.line(), "b NO literal too big")
        raw.send(b"c NOOP   \r\n\r\nNOOP\r\n")
        self.assertEqual(raw.line(), "c OK NOOP completed")
        self.assertEqual(raw.line(), " OK NOOP completed")

    def test_idle_reports_new_and_removed_mail(self):
        raw = self.raw()
        self.assertEqual(raw.login(PASSWORD), "L OK LOGIN completed")
        raw.send(b"c CREATE Watch\r\n")
        self.assertEqual(raw.line(), "c OK CREATE completed")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.mail("User1", "Watch")]))
        folder = self.mail("User1", "Watch")
        for n in (1, 2):
            with open(os.path.join(folder, "In_%05d.mai" % n), "wb") as f:
                f.write(MESSAGE)
        raw.send(b"s SELECT Watch\r\n")
        self.assertIn("* 2 EXISTS", raw.until("s"))
        raw.send(b"i IDLE\r\n")
        self.assertEqual(raw.line(), "+ idling")
        raw.send(b"a3 NOOP\r\n")
        with open(os.path.join(folder, "In_00003.mai"), "wb") as f:
            f.write(MESSAGE)
        os.remove(os.path.join(folder, "In_00001.mai"))
        self.assertEqual(raw.line(), "* 1 EXPUNGE")
        self.assertEqual(raw.line(), "* 2 EXISTS")
        raw.send(b"DONE\r\nn NOOP\r\n")
        self.assertEqual(raw.line(), "i OK IDLE terminated")
        self.assertEqual(raw.line(), "n OK NOOP completed")
        self.assertTrue(self.daemon.wait_for_log("Unerwartetes IMAP Kommando: a3 NOOP:"))

    def test_curl_lists_and_appends(self):
        url = f"imap://{LOOPBACK}:{self.port}/"
        user = ["-u", "demo:" + PASSWORD]
        listing = subprocess.run(["curl", "-sS", "--max-time", "20", url, *user],
                                 capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn('"/" "INBOX"', listing.stdout)
        before = len(glob.glob(self.mail("User1", "In_*.mai")))
        message = os.path.join(self.daemon.folder, "upload.eml")
        with open(message, "wb") as f:
            f.write(MESSAGE)
        upload = subprocess.run(["curl", "-sS", "--max-time", "20", "-T", message, url + "INBOX", *user],
                                capture_output=True)
        self.assertEqual(upload.returncode, 0, upload.stderr)
        self.assertEqual(len(glob.glob(self.mail("User1", "In_*.mai"))), before + 1)


if __name__ == "__main__":
    unittest.main()
