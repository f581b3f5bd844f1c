"""A mailbox made again under a name it had before: its UIDVALIDITY is
greater than any the name had, within one second and across a restart, also
when another mailbox is renamed onto the name; and a session that still has
the old mailbox selected is told and closed instead of meeting the new
messages under the old UIDs. The values come from a stretch the daemon
reserves in "UidValidity.txt" as it starts: new mailboxes leave the file
alone, and a daemon killed after it gave some gives none of them again."""
import imaplib
import os
import re
import unittest

from imaptools import Raw, imap_daemon, ok
from ixta import LOOPBACK

PASSWORD = "secret"


def message(subject):
    return f"From: a@ixta.test\r\nSubject: {subject}\r\n\r\nbody\r\n".encode()


class MailboxMadeAgainTest(unittest.TestCase):
    def setUp(self):
        self.daemon, self.port = imap_daemon(["demo"], {"mail/User1/In_00001.mai": message("inbox")}, PASSWORD)
        self.addCleanup(self.daemon.close)
        self.imap = self.login()

    def tearDown(self):
        try:
            self.imap.logout()
        except (imaplib.IMAP4.error, OSError):
            pass

    def login(self):
        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=20)
        imap.login("demo", PASSWORD)
        return imap

    def fill(self, name, prefix):
        ok(self.imap.create(name))
        for n in range(1, 4):
            ok(self.imap.append(name, None, None, message(f"{prefix}-{n}")))

    def validity(self, name):
        data = ok(self.imap.status(name, "(UIDVALIDITY)"))
        return int(re.search(rb"UIDVALIDITY (\d+)", data[0]).group(1))

    def test_delete_and_create_within_a_second_tell_the_selecting_session(self):
        self.fill("Box", "old")
        other = Raw(self.port)
        other.line()
        self.assertIn(" OK", other.login(PASSWORD))
        selected = other.command("S", "SELECT Box")
        before = int(re.search(rb"UIDVALIDITY (\d+)", b"".join(selected)).group(1))
        ok(self.imap.delete("Box"))
        self.fill("Box", "new")
        self.assertGreater(self.validity("Box"), before)
        # The session that selected the deleted mailbox is told and let go;
        # it never sees a new message under one of the old UIDs.
        other.send(b"F UID FETCH 2 (BODY.PEEK[])\r\n")
        told = other.line()
        self.assertTrue(told.startswith("* BYE "), told)
        with self.assertRaises(ConnectionError):
            other.line()
        other.close()

    def test_a_name_gets_a_greater_uidvalidity_across_a_restart_and_a_rename(self):
        self.fill("Box", "old")
        self.fill("Older", "older")
        first = self.validity("Box")
        self.imap.logout()
        self.daemon.stop()
        self.daemon.start()
        self.imap = self.login()
        ok(self.imap.delete("Box"))
        self.fill("Box", "new")
        second = self.validity("Box")
        self.assertGreater(second, first)
        # A mailbox made before is renamed onto the name deleted last.
        ok(self.imap.delete("Box"))
        ok(self.imap.rename("Older", "Box"))
        self.assertGreater(self.validity("Box"), second)
        ok(self.imap.select("Box"))
        status, data = self.imap.uid("FETCH", "1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertEqual(status, "OK")
        subjects = [part[1].strip() for part in data if isinstance(part, tuple)]
        self.assertEqual(subjects, [b"Subject: older-1", b"Subject: older-2", b"Subject: older-3"])

    def test_new_mailboxes_leave_the_reservation_alone_and_a_killed_daemon_gives_no_value_twice(self):
        path = os.path.join(self.daemon.folder, "mail", "UidValidity.txt")
        reserved = os.stat(path)
        values = []
        for n in range(4):
            ok(self.imap.create(f"Box{n}"))
            values.append(self.validity(f"Box{n}"))
        self.assertEqual(values, sorted(set(values)))
        now = os.stat(path)
        self.assertEqual((now.st_ino, now.st_mtime_ns), (reserved.st_ino, reserved.st_mtime_ns))
        self.daemon.process.kill()
        self.daemon.process.wait()
        self.daemon.start()
        self.imap = self.login()
        ok(self.imap.create("Later"))
        self.assertGreater(self.validity("Later"), max(values))


if __name__ == "__main__":
    unittest.main()
