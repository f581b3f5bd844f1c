"""What the SMTP server hands on: mailbox files and rows, "Smtp.log", a mailbox program, the outgoing scan."""
import os
import sqlite3
import stat
import unittest

from ixta import wait_until
from smtptools import USERS, Session, queued, smtp_daemon, stored

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

# Like a real scanner, it fails (exit 2) on a file it cannot read. It lives
# in a folder of its own and runs there, while MailBaseDir is the relative "mail".
SCANNER = """#!/bin/sh
[ -r "$1" ] || exit 2
grep -q 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE' "$1" && exit 1
exit 0
"""

# Records each argument, one a line, after "readable" or "missing" (can the
# program open it as a file from its own folder?), and takes nothing (exit 3).
RECORDER = """#!/bin/sh
for a in "$@"; do
  if [ -r "$a" ]; then r=readable; else r=missing; fi
  printf '%s %s\\n' "$r" "$a"
done > "$0.args"
exit 3
"""


def install(daemon, name, text):
    path = os.path.join(daemon.folder, "bin", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU)


def recorded(daemon, name):
    path = os.path.join(daemon.folder, "bin", name + ".args")
    assert wait_until(lambda: os.path.exists(path), 20), path
    with open(path) as f:
        return [line.split(" ", 1) for line in f.read().splitlines()]


class SmtpDeliveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon, cls.port, _ = smtp_daemon(
            cls, "VirusScanOutMail=1\nVirusScanNoAttachment=1\nVirusScanner=Fake",
            "[VIRUSSCANNER]\nFake=0,bin/scan.sh $FILE$\n")
        install(cls.daemon, "scan.sh", SCANNER)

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

    def test_a_message_no_mailbox_stores_is_refused_for_now_and_the_log_says_why(self):
        folder = os.path.join(self.daemon.folder, "mail", "User3")
        os.rename(folder, folder + ".aside")
        self.addCleanup(os.rename, folder + ".aside", folder)
        reply = self.send("local@ixta.test", b"Subject: nowhere\r\n\r\nnowhere\r\n.\r\n")
        self.assertEqual(reply, "451 Local error in processing")
        self.assertTrue(wait_until(
            lambda: "SMTP delivery failed (451): no mailbox stored the message for local@ixta.test" in self.daemon.log()),
            self.daemon.log())
        self.assertEqual(queued(self.daemon), [])


class SmtpProgramTest(unittest.TestCase):
    def test_mailbox_program_and_responder_get_absolute_readable_files(self):
        # User3 runs the program and the auto-responder; exit 3 is not the
        # program's "taken" code, so the copy is stored too.
        users = USERS.replace("User3=local@ixta.test,local,pw3,,1,0,,0,0,0,0",
                              "User3=local@ixta.test,local,pw3,,1,1,bin/program.sh $FILE$ $RECPTADDR$ $SENDADDR$,"
                              "0,1,1,0")
        daemon, port, _ = smtp_daemon(
            self, "CmdLineAutoResponder=bin/responder.sh $RESPONDFILE$ $FILE$", users=users,
            extra_files={"mail/User3/Responder.msg": "Subject: away\r\n\r\naway\r\n"})
        install(daemon, "program.sh", RECORDER)
        install(daemon, "responder.sh", RECORDER)
        session = Session(port)
        self.addCleanup(session.close)
        session.cmd("MAIL FROM:<-x@evil.example>")
        self.assertEqual(session.cmd("RCPT TO:<local@ixta.test>"), "250 user found")
        session.cmd("DATA")
        session.send(b"From: reply@ixta.test\r\nSubject: p\r\n\r\nprogram\r\n.\r\n")
        self.assertEqual(session.reply(), "250 Mail accepted")
        arguments = recorded(daemon, "program.sh")
        self.assertEqual(len(arguments), 3, arguments)
        # The program reads the message as received, envelope lines included.
        self.assertEqual(arguments[0][0], "readable", arguments)
        self.assertTrue(os.path.isabs(arguments[0][1]), arguments)
        self.assertRegex(arguments[0][1], r"/mail/Out_\d{5}\.tmp$")
        self.assertEqual([a[1] for a in arguments[1:]], ["local@ixta.test", "reply@ixta.test"])
        self.assertEqual(len(stored(daemon, "User3")), 1)
        responder = recorded(daemon, "responder.sh")
        self.assertEqual([a[0] for a in responder], ["readable", "readable"], responder)
        self.assertTrue(responder[0][1].endswith("/mail/User3/Responder.msg"), responder)
        self.assertRegex(responder[1][1], r"^/.*/mail/User3/In_\d{5}\.mai$")


if __name__ == "__main__":
    unittest.main()
