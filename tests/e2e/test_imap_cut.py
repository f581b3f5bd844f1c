"""A COPY or an EXPUNGE of many messages cut by a crash of the daemon
(kill -9) while it runs: after the next start the target holds all of the
copy or none of it, never a part that no client was told of, and no file of
it is left over; a client that then repeats the COPY it got no answer to
holds each message once. An EXPUNGE cut so has taken out all of its
messages or none."""
import imaplib
import os
import re
import time
import unittest

from imaptools import Raw, imap_daemon, ok
from ixta import LOOPBACK, wait_until

PASSWORD = "secret"
MESSAGES = 1500


def message(n):
    return f"From: a@ixta.test\r\nSubject: {n}\r\n\r\nbody {n}\r\n".encode()


class CopyCutByACrashTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        files = {f"mail/User1/In_{n:05d}.mai": message(n) for n in range(1, MESSAGES + 1)}
        cls.daemon, cls.port = imap_daemon(["demo"], files, PASSWORD)
        cls.inbox = os.path.join(cls.daemon.folder, "mail", "User1")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def login(self):
        imap = imaplib.IMAP4(LOOPBACK, self.port, timeout=30)
        imap.login("demo", PASSWORD)
        self.addCleanup(self.logout, imap)
        return imap

    @staticmethod
    def logout(imap):
        try:
            imap.logout()
        except (imaplib.IMAP4.error, OSError):
            # Its daemon was killed under it.
            imap.shutdown()

    def count(self, imap, name):
        data = ok(imap.status(name, "(MESSAGES)"))
        return int(re.search(rb"MESSAGES (\d+)", data[0]).group(1))

    def target_folder(self, name):
        for folder, subfolders, _ in os.walk(self.inbox):
            if name in subfolders:
                return os.path.join(folder, name)
        raise AssertionError(f"no folder for {name}")

    def message_files(self, folder):
        return [name for name in os.listdir(folder) if name.startswith("In_")]

    def copy_and_kill(self, name, kill_when):
        """Starts COPY 1:* into `name` and kills the daemon once
        `kill_when(folder, seconds since the COPY was sent)` holds."""
        imap = self.login()
        ok(imap.create(name))
        return self.kill_during("INBOX", f"COPY 1:* {name}", self.target_folder(name), kill_when)

    def kill_during(self, mailbox, command, folder, kill_when):
        """Sends `command` with `mailbox` selected and kills the daemon once
        `kill_when(folder, seconds since it was sent)` holds; answers `folder`."""
        raw = Raw(self.port)
        raw.line()
        self.assertIn(" OK", raw.login(PASSWORD))
        raw.command("S", f"SELECT {mailbox}")
        raw.send(f"C {command}\r\n".encode())
        sent = time.monotonic()
        self.assertTrue(wait_until(lambda: kill_when(folder, time.monotonic() - sent), timeout=30, step=0.001))
        self.daemon.process.kill()
        self.daemon.process.wait()
        raw.close()
        self.daemon.start()
        return folder

    def assert_all_or_nothing(self, name, folder):
        imap = self.login()
        held = self.count(imap, name)
        self.assertIn(held, (0, MESSAGES))
        files = self.message_files(folder)
        self.assertEqual(len(files), held, "files left over: " + ", ".join(sorted(files)[:5]))
        self.assertTrue(all(file.endswith(".mai") for file in files), sorted(files)[:5])
        if held == 0:
            # The client got no answer and copies again: every message once.
            ok(imap.select("INBOX"))
            ok(imap.copy("1:*", name))
            self.assertEqual(self.count(imap, name), MESSAGES)
        ok(imap.select(name))
        subjects = ok(imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
        numbers = sorted(int(part[1].split()[1]) for part in subjects if isinstance(part, tuple))
        self.assertEqual(numbers, list(range(1, MESSAGES + 1)))

    def test_a_copy_killed_while_its_files_appear_shows_none_of_them(self):
        # Killed with a fifth of the copy's files made: well before its rows.
        folder = self.copy_and_kill("Midway", lambda f, _: len(self.message_files(f)) >= MESSAGES // 5)
        self.assertEqual(self.count(self.login(), "Midway"), 0)
        self.assert_all_or_nothing("Midway", folder)

    def test_a_copy_killed_once_all_its_files_are_made_shows_all_or_nothing(self):
        # Killed about when its rows are committed.
        folder = self.copy_and_kill("Made", lambda f, _: len(self.message_files(f)) >= MESSAGES)
        self.assert_all_or_nothing("Made", folder)

    def test_copies_killed_at_any_moment_show_all_or_nothing(self):
        for delay in (0.015, 0.04, 0.08):
            with self.subTest(delay=delay):
                name = f"After{int(delay * 1000)}ms"
                folder = self.copy_and_kill(name, lambda _, seconds: seconds >= delay)
                self.assert_all_or_nothing(name, folder)


    def test_an_expunge_killed_midway_takes_out_all_or_nothing(self):
        imap = self.login()
        ok(imap.create("Gone"))
        ok(imap.select("INBOX"))
        ok(imap.copy("1:*", "Gone"))
        ok(imap.select("Gone"))
        ok(imap.store("1:*", "+FLAGS.SILENT", "(\\Deleted)"))
        folder = self.target_folder("Gone")
        # Killed with a fifth of its files taken out.
        self.kill_during("Gone", "EXPUNGE", folder,
                         lambda f, _: sum(name.endswith(".mai") for name in os.listdir(f)) <= MESSAGES * 4 // 5)
        imap = self.login()
        held = self.count(imap, "Gone")
        self.assertIn(held, (0, MESSAGES))
        self.assertEqual(len(self.message_files(folder)), held)
        ok(imap.select("Gone"))
        ok(imap.expunge())
        self.assertEqual(self.count(imap, "Gone"), 0)
        self.assertEqual(self.message_files(folder), [])


if __name__ == "__main__":
    unittest.main()
