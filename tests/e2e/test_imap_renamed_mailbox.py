"""A mailbox renamed, deleted or made anew by another session while a COPY
into it or an EXPUNGE of it runs in slices: the RENAME or DELETE is refused
("NO [INUSE]") while the command runs and goes through once it has
answered; the command's answer says what was done, and a SELECT of either
name afterwards shows just that, every message readable."""
import imaplib
import itertools
import os
import re
import select
import unittest

from imaptools import Raw, imap_daemon, ok
from ixta import LOOPBACK, wait_until

PASSWORD = "secret"
MESSAGES = 3000


def message(n):
    return f"From: a@ixta.test\r\nSubject: {n}\r\n\r\nbody {n}\r\n".encode()


class MailboxChangedWhileACommandRunsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        files = {f"mail/User1/In_{n:05d}.mai": message(n) for n in range(1, MESSAGES + 1)}
        cls.daemon, cls.port = imap_daemon(["demo"], files, PASSWORD)
        cls.inbox = os.path.join(cls.daemon.folder, "mail", "User1")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def login(self):
        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=60)
        imap.login("demo", PASSWORD)
        self.addCleanup(imap.logout)
        return imap

    def folder(self, name):
        return os.path.join(self.inbox, name)

    def start(self, mailbox, tag, command, running):
        """A session that selects `mailbox` and sends `command`; answers it
        once `running(folder of mailbox or target)` shows the command at work."""
        raw = Raw(self.port)
        self.addCleanup(raw.close)
        raw.line()
        self.assertIn(" OK", raw.login(PASSWORD))
        self.assertIn(b" OK ", raw.command("S", f"SELECT {mailbox}")[-1])
        raw.send(f"{tag} {command}\r\n".encode())
        self.assertTrue(wait_until(running, timeout=60, step=0.001), command)
        return raw

    @staticmethod
    def subjects(imap):
        """The subject numbers of the selected mailbox's messages, in order, each read from its file."""
        parts = ok(imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
        return [int(part[1].split()[1]) for part in parts if isinstance(part, tuple)]

    def numbers(self, name):
        """The subject numbers of the messages of `name`, sorted, as a session of its own finds them."""
        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=60)
        try:
            imap.login("demo", PASSWORD)
            count = int(ok(imap.select(name, readonly=True))[0])
            return sorted(self.subjects(imap)) if count else []
        finally:
            imap.logout()

    def assert_nothing_left_over(self, name):
        names = os.listdir(self.folder(name))
        self.assertEqual([n for n in names if n.startswith("In_") and not n.endswith(".mai")], [])
        self.assertNotIn("Batch.mark", names)

    def changed_while_running(self, imap, change, mailbox, moved, raw):
        """`change` ("RENAME" to `moved`, "DELETE") of `mailbox` and then a
        CREATE of its name, by another session, while `raw`'s command runs:
        whether the change was refused as in use."""
        typ, data = imap.rename(mailbox, moved) if change == "RENAME" else imap.delete(mailbox)
        # An answer the daemon sent before the change's is in `raw`'s socket by now (loopback).
        answered = bool(raw.buffer) or bool(select.select([raw.sock], [], [], 0)[0])
        created = imap.create(mailbox)
        if typ == "NO":
            self.assertIn(b"[INUSE]", data[0])
            # Still there, so not made anew.
            self.assertEqual(created[0], "NO")
            return True
        # Only once the command had answered (its last slice came first).
        self.assertEqual(typ, "OK")
        self.assertTrue(answered, f"{change} done while the command ran")
        return False

    def test_a_copy_into_a_mailbox_renamed_or_deleted_meanwhile(self):
        # A few rounds: in each the change comes at another point of the copy.
        for change, round in itertools.product(("RENAME", "DELETE"), range(3)):
            with self.subTest(change=change, round=round):
                # Names of their own: a failed round leaves the next one be.
                name, moved = f"Into{change.title()}{round}", f"MovedBy{change.title()}{round}"
                imap = self.login()
                ok(imap.create(name))
                target = self.folder(name)
                raw = self.start("INBOX", "C", f"COPY 1:* {name}",
                                 lambda: any(n.startswith("In_") for n in os.listdir(target)))
                refused = self.changed_while_running(imap, change, name, moved, raw)
                self.assertEqual(raw.until("C")[-1], "C OK COPY completed")
                everything = list(range(1, MESSAGES + 1))
                if refused:
                    self.assertEqual(self.numbers(name), everything)
                    # Once the copy has answered, the change goes through.
                    ok(imap.rename(name, moved) if change == "RENAME" else imap.delete(name))
                if change == "RENAME":
                    self.assertEqual(self.numbers(moved), everything)
                    self.assert_nothing_left_over(moved)
                self.assertEqual(imap.status(name, "(MESSAGES)")[0], "NO" if refused else "OK")
                if not refused:
                    # Made anew after the copy had answered.
                    self.assertEqual(self.numbers(name), [])

    def test_an_expunge_of_a_mailbox_renamed_meanwhile(self):
        imap = self.login()
        ok(imap.create("Old"))
        ok(imap.select("INBOX"))
        ok(imap.copy("1:*", "Old"))
        ok(imap.select("Old"))
        ok(imap.store("1:*", "+FLAGS.SILENT", "(\\Deleted)"))
        positions = list(range(3, MESSAGES + 1, 3))
        ok(imap.store(",".join(map(str, positions)), "-FLAGS.SILENT", "(\\Deleted)"))
        order = self.subjects(imap)
        kept = sorted(order[n - 1] for n in positions)
        # Left without a CLOSE, which would expunge.
        ok(imap.select("INBOX"))
        old = self.folder("Old")
        raw = self.start("Old", "E", "EXPUNGE", lambda: any(n.endswith(".del") for n in os.listdir(old)))
        refused = self.changed_while_running(imap, "RENAME", "Old", "Moved", raw)
        lines = raw.until("E")
        self.assertEqual(lines[-1], "E OK EXPUNGE completed")
        expunged = [line for line in lines if re.fullmatch(r"\* \d+ EXPUNGE", line)]
        self.assertEqual(len(expunged), MESSAGES - len(positions))
        if refused:
            self.assertEqual(self.numbers("Old"), kept)
            ok(imap.rename("Old", "Moved"))
        # The session that expunged learns at its next command that its mailbox went.
        raw.send(b"N NOOP\r\n")
        self.assertTrue(raw.line().startswith("* BYE "))
        self.assertEqual(self.numbers("Moved"), kept)
        self.assert_nothing_left_over("Moved")
        self.assertNotIn(".del", "".join(os.listdir(self.folder("Moved"))))
        self.assertEqual(imap.status("Old", "(MESSAGES)")[0], "NO" if refused else "OK")


if __name__ == "__main__":
    unittest.main()
