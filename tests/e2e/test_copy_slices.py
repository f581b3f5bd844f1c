"""COPY, EXPUNGE and CLOSE over a large mailbox run in slices with the
worker given back between them: with one worker, web pages and DNS answers
are served while they run, and each answers as it did in one step, leaving
the mailboxes with the same messages (every file with its row, nothing left
over)."""
import os
import re
import unittest

import test_engine as engine

PREFIX = "From: a@ixta.test\r\nSubject: note "


def numbers(session):
    """The message number (from its subject) of each message of the session's mailbox, in order."""
    return [int(re.search(rb"Subject: note (\d+)", response).group(1))
            for response in session.command("f", "FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[:-1]]


class CopyAndExpungeSlicesTest(engine.MailWebAndDnsClients):
    # Enough messages for many slices. A command in one step holds the only
    # worker: no request sent meanwhile is answered before its answer.
    MESSAGES = 10000

    @classmethod
    def setUpClass(cls):
        engine.start_mail_web_and_dns(cls, 1, [f"{PREFIX}{n}\r\n\r\nbody {n}\r\n" for n in range(1, cls.MESSAGES + 1)],
                                      client_timeout=30)
        cls.inbox = os.path.join(cls.daemon.folder, "mail", "User1")
        # Each INBOX message's number, in INBOX order: a copy keeps it.
        cls.order = numbers(cls.imap)

    def folder(self, name):
        for folder, subfolders, _ in os.walk(self.inbox):
            if name in subfolders:
                return os.path.join(folder, name)
        raise AssertionError(f"no folder for {name}")

    def assert_holds(self, name, expected):
        """Mailbox `name` holds the messages `expected`, in order, each file
        with its row, and no marker, writing or expunging file is left."""
        files = os.listdir(self.folder(name))
        self.assertEqual(sorted(f for f in files if f.startswith("In_") and f.endswith(".mai")),
                         sorted(f for f in files if f.startswith("In_")))
        self.assertEqual(len([f for f in files if f.startswith("In_")]), len(expected))
        self.assertNotIn("Batch.mark", files)
        other = engine.imap_session(self.imap_port)
        try:
            self.assertIn(" OK ", other.command("s", f"SELECT {name}")[-1].decode())
            self.assertEqual(numbers(other) if expected else [], expected)
        finally:
            other.close()

    def test_copy_of_every_message_answers_as_before_while_others_are_served(self):
        self.assertIn(" OK ", self.imap.command("c", "CREATE Copies")[-1].decode())
        lines, rounds = self.search_beside("c", "COPY 1:* Copies")
        self.assertEqual(lines, ["c OK COPY completed"])
        self.assertServedBeside(rounds)
        self.assert_holds("Copies", self.order)
        self.imap.send(b"u UID COPY 1:* Copies\r\n")
        self.assertEqual(self.imap.until("u"), ["u OK UID COPY completed"])

    def test_expunge_and_close_of_many_answer_as_before_while_others_are_served(self):
        imap = engine.imap_session(self.imap_port)
        try:
            for tag, command in (("c", "CREATE Old"), ("p", "COPY 1:* Old"), ("s", "SELECT Old"),
                                 ("d", "STORE 1:* +FLAGS.SILENT (\\Deleted)"),
                                 ("k", "STORE " + ",".join(map(str, range(3, self.MESSAGES + 1, 3))) +
                                  " -FLAGS.SILENT (\\Deleted)")):
                self.assertIn(" OK ", imap.command(tag, command)[-1].decode())
            self.imap, main = imap, self.imap
            try:
                expected, removed = [], 0
                for n in range(1, self.MESSAGES + 1):
                    if n % 3:
                        expected.append(f"* {n - removed} EXPUNGE")
                        removed += 1
                # The EXPUNGE responses may go out as the slices find them.
                lines, rounds = self.search_beside("e", "EXPUNGE", whole=True)
                self.assertEqual(lines, expected + ["e OK EXPUNGE completed"])
                self.assertServedBeside(rounds)
                kept = self.order[2::3]
                self.assert_holds("Old", kept)
                self.assertIn(" OK ", imap.command("d", "STORE 1:* +FLAGS.SILENT (\\Deleted)")[-1].decode())
                lines, rounds = self.search_beside("l", "CLOSE")
                self.assertEqual(lines, ["l OK CLOSE completed"])
                self.assertServedBeside(rounds)
                self.assert_holds("Old", [])
            finally:
                self.imap = main
        finally:
            imap.close()


if __name__ == "__main__":
    unittest.main()
