"""What the SMTP server hands on: mailbox files and rows, "Smtp.log", a mailbox program, the outgoing scan."""
import os
import sqlite3
import stat
import unittest

from ixta import wait_until
from smtptools import USERS, Session, queued, smtp_daemon, stored

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

SCANNER = """#!/bin/sh
grep -q 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE' "$1" && exit 1
exit 0
"""

# Records its arguments, one a line, and takes nothing (exit 3).
PROGRAM = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > "$(dirname "$0")/argv.txt"
exit 3
"""


class SmtpDeliveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon, cls.port, _ = smtp_daemon(
            cls, "VirusScanOutMail=1\nVirusScanNoAttachment=1\nVirusScanner=Fake",
            "[VIRUSSCANNER]\nFake=0,./scan.sh $FILE$\n")
        for name, text in (("scan.sh", SCANNER), ("program.sh", PROGRAM)):
            path = os.path.join(cls.daemon.folder, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)

    def send(self, recipient, body, sender="a@b.example"):
        session = Session(self.port)
        self.addCleanup(session.close)
        session.cmd(f"MAIL FROM:<{sender}>")
        self.assertEqual(session.cmd(f"RCPT TO:<{recipient}>"), "250 user found")
        self.assertEqual(session.cmd("DATA"), "354 start mail input")
        session.send(body)
        return session.reply()

    def test_stored_with_its_row_and_log_line(self):
        before = len(stored(self.daemon, "User1"))
        self.assertEqual(self.send("demo@ixta.test", b"Subject: row\r\n\r\nrow test\r\n.\r\n"), "250 Mail accepted")
        # The copy and its row are on disk when the 250 comes.
        copies = stored(self.daemon, "User1")
        self.assertEqual(len(copies), before + 1)
        self.assertTrue(copies[-1].startswith(b"X-UIDL-IXTA-SERVER: "))
        self.assertNotIn(b"X-MailFr-Ixta-Server", copies[-1])
        with sqlite3.connect(os.path.join(self.daemon.folder, "mail", "User1", "Mail3.db")) as db:
            names = [row[0] for row in db.execute("SELECT FileName FROM Mails")]
        self.assertIn("In_%05i.mai" % (before + 1), names)
        self.assertTrue(wait_until(lambda: "a@b.example demo@ixta.test local" in self.daemon.log("Smtp.log")))
        line = [l for l in self.daemon.log("Smtp.log").splitlines() if "demo@ixta.test local" in l][-1]
        self.assertRegex(line, r"^\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] ")
        self.assertEqual(queued(self.daemon), [])

    def test_virus_is_refused_and_nothing_kept(self):
        before = len(stored(self.daemon, "User3"))
        reply = self.send("local@ixta.test", b"Subject: eicar\r\n\r\n" + EICAR + b"\r\n.\r\n")
        self.assertEqual(reply, "554 Transaction failed, virus in email")
        self.assertEqual(len(stored(self.daemon, "User3")), before)
        self.assertEqual(queued(self.daemon), [])
        self.assertEqual(self.send("local@ixta.test", b"Subject: clean\r\n\r\nclean\r\n.\r\n"), "250 Mail accepted")


class SmtpProgramTest(unittest.TestCase):
    def test_mailbox_program_gets_its_arguments_and_the_copy_is_stored(self):
        # User3 runs the program; exit 3 is not its "taken" code, so the copy is stored too.
        users = USERS.replace("User3=local@ixta.test,local,pw3,,1,0,,0,0,0,0",
                              "User3=local@ixta.test,local,pw3,,1,1,./program.sh $FILE$ $RECPTADDR$ $SENDADDR$,0,0,1,0")
        daemon, port, _ = smtp_daemon(self, users=users, extra_files={"program.sh": PROGRAM})
        os.chmod(os.path.join(daemon.folder, "program.sh"), stat.S_IRWXU)
        session = Session(port)
        self.addCleanup(session.close)
        session.cmd("MAIL FROM:<-x@evil.example>")
        self.assertEqual(session.cmd("RCPT TO:<local@ixta.test>"), "250 user found")
        session.cmd("DATA")
        session.send(b"From: reply@ixta.test\r\nSubject: p\r\n\r\nprogram\r\n.\r\n")
        self.assertEqual(session.reply(), "250 Mail accepted")
        argv = os.path.join(daemon.folder, "argv.txt")
        self.assertTrue(os.path.exists(argv))
        with open(argv) as f:
            arguments = f.read().splitlines()
        self.assertEqual(len(arguments), 3, arguments)
        # The program reads the message as received, envelope lines included.
        self.assertRegex(arguments[0], r"mail/Out_\d{5}\.tmp$")
        self.assertEqual(arguments[1:], ["local@ixta.test", "reply@ixta.test"])
        self.assertEqual(len(stored(daemon, "User3")), 1)


if __name__ == "__main__":
    unittest.main()
