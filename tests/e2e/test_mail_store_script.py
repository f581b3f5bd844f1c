"""A script puts message files into a mailbox folder, as the README tells an
administrator to (a restore, a migration), under the next free numbers and
never replacing a file, while a client APPENDs and SMTP delivers into that
mailbox: every message the daemon acknowledged stays readable under its UID,
after a restart and after a crash too, and the script's files stay."""
import imaplib
import os
import re
import smtplib
import threading
import time
import unittest

from imaptools import ok
from ixta import LOOPBACK, Daemon, free_port, wait_until

PASSWORD = "secret"
APPENDS = 120
DELIVERIES = 30


class ScriptPutsFilesInWhileClientsStoreTest(unittest.TestCase):
    def setUp(self):
        self.imap_port, self.smtp_port = free_port(), free_port()
        ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ImapServerPort={self.imap_port}
SmtpServerPort={self.smtp_port}

[127.0.0.1]
ImapServer=1
SmtpServer=1

[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
User1=demo@ixta.test,demo,{PASSWORD},,1,0,,0,0,0,0
"""
        self.daemon = Daemon(ini, {"Settings.ini": "[IMAPFLAGS]\r\n", "mail/User1/.keep": ""})
        self.addCleanup(self.daemon.close)
        self.daemon.start()
        self.inbox = os.path.join(self.daemon.folder, "mail", "User1")
        self.stop = threading.Event()
        self.hand = []

    def script(self):
        """Links a file in under the highest message number plus one, as a
        shell loop over `ls In_*.mai` would, until told to stop."""
        n = 0
        while not self.stop.is_set():
            numbers = [int(name[3:8]) for name in os.listdir(self.inbox)
                       if re.fullmatch(r"In_\d{5}\.mai", name)]
            source = os.path.join(self.daemon.folder, f"restore{n}.eml")
            with open(source, "wb") as f:
                f.write(f"Subject: restored {n}\r\n\r\nby hand\r\n".encode())
            try:
                os.link(source, os.path.join(self.inbox, f"In_{max(numbers, default=0) + 1:05d}.mai"))
                self.hand.append(f"restored {n}")
                n += 1
            except FileExistsError:
                pass
            os.unlink(source)
            time.sleep(0.0005)

    def login(self):
        imap = imaplib.IMAP4(LOOPBACK, self.imap_port, timeout=30)
        imap.login("demo", PASSWORD)
        self.addCleanup(self.logout, imap)
        return imap

    @staticmethod
    def logout(imap):
        try:
            imap.logout()
        except (imaplib.IMAP4.error, OSError):
            imap.shutdown()

    def subjects(self, imap):
        ok(imap.select("INBOX"))
        data = ok(imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
        return {part[1].decode().strip()[len("Subject: "):] for part in data if isinstance(part, tuple)}

    def assert_all_readable(self, appended, delivered, what):
        imap = self.login()
        ok(imap.select("INBOX"))
        for uid, subject in appended.items():
            data = ok(imap.uid("FETCH", str(uid), "(BODY.PEEK[])"))
            bodies = [part[1] for part in data if isinstance(part, tuple)]
            self.assertEqual(len(bodies), 1, f"{what}: UID {uid} ({subject}) answers {data}")
            self.assertIn(f"Subject: {subject}\r\n".encode(), bodies[0], f"{what}: UID {uid}")
        held = self.subjects(imap)
        for subject in list(delivered) + self.hand:
            self.assertIn(subject, held, what)

    def test_every_acknowledged_message_keeps_its_uid(self):
        script = threading.Thread(target=self.script)
        script.start()
        appended, delivered = {}, []
        try:
            def deliver():
                for n in range(DELIVERIES):
                    with smtplib.SMTP(LOOPBACK, self.smtp_port, timeout=30) as client:
                        subject = f"delivered {n}"
                        client.sendmail("a@b.example", ["demo@ixta.test"],
                                        f"Subject: {subject}\r\n\r\nvia smtp\r\n".encode())
                        delivered.append(subject)
            sender = threading.Thread(target=deliver)
            sender.start()
            imap = self.login()
            for n in range(APPENDS):
                subject = f"appended {n}"
                status, data = imap.append("INBOX", None, None, f"Subject: {subject}\r\n\r\nvia imap\r\n".encode())
                self.assertEqual(status, "OK", data)
                uid = int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1))
                appended[uid] = subject
            sender.join()
            self.assertTrue(wait_until(lambda: not [name for name in os.listdir(os.path.join(self.daemon.folder, "mail"))
                                                    if name.startswith("In_")], timeout=30))
        finally:
            self.stop.set()
            script.join()
        self.assertGreater(len(self.hand), 0)
        self.assert_all_readable(appended, delivered, "while running")
        self.daemon.stop()
        self.daemon.start()
        self.assert_all_readable(appended, delivered, "after a restart")
        self.daemon.process.kill()
        self.daemon.process.wait()
        self.daemon.start()
        self.assert_all_readable(appended, delivered, "after a crash")
        self.assertEqual([name for name in os.listdir(self.inbox) if name.endswith(".tmp")], [])


if __name__ == "__main__":
    unittest.main()
