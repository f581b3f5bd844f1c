"""The first SELECT of a large new folder, a NOOP or CHECK when many new
files came into the selected one, and a COPY into a folder of many new
files, in slices: with one worker, web pages and
DNS answers are served while the files are taken into the index, and they
answer as the command in one go does (the SELECT beside a second session
selecting the folder at the same time)."""
import os
import re
import time
import unittest

from besidetools import TIMEOUT, wait_until_taken_in
from test_engine import MailWebAndDnsClients, imap_session, start_mail_web_and_dns


def header(n):
    return f"From: a@ixta.test\r\nSubject: note {n}\r\n\r\n"


class SlicedFirstSelectTest(MailWebAndDnsClients):
    """The first SELECT of a folder of 10,000 new files takes them into its
    index in slices; a second session selecting it meanwhile sees the same
    index, and each message is recent in one session only."""
    # Enough messages for many slices of the sync (at most 256 heads each).
    # A sync made in one step holds the only worker: no request sent
    # meanwhile is answered before the SELECT's answer.
    MESSAGES = 10000

    @classmethod
    def setUpClass(cls):
        start_mail_web_and_dns(cls, 1, [header(0)], client_timeout=30)
        cls.write_messages("Large", 1, cls.MESSAGES)

    @classmethod
    def write_messages(cls, name, first, last):
        """Messages `first`..`last` as files of the user's folder `name`, made when missing."""
        folder = os.path.join(cls.daemon.folder, "mail", "User1", name)
        os.makedirs(folder, exist_ok=True)
        for n in range(first, last + 1):
            with open(os.path.join(folder, f"In_{n:05d}.mai"), "w", newline="") as f:
                f.write(header(n) + "body\r\n")

    @staticmethod
    def counts(lines):
        found = {}
        for line in lines:
            m = re.match(r"\* (\d+) (EXISTS|RECENT)$", line) or re.match(r"\* OK \[(UIDNEXT|UIDVALIDITY) (\d+)\]", line)
            if m:
                key, value = (m.group(2), m.group(1)) if m.group(1).isdigit() else (m.group(1), m.group(2))
                found[key] = int(value)
        return found

    def test_first_select_of_a_large_new_folder_is_served_beside_and_shared(self):
        other = imap_session(self.imap_port)
        try:
            answers = {}

            def both_selected():
                # Another session selects the folder while it is taken in.
                wait_until_taken_in(self.imap.sock, time.monotonic() + TIMEOUT)
                other.send(b"b SELECT Large\r\n")
                answers["a"], answers["b"] = self.imap.until("a"), other.until("b")

            _, served = self.answered_beside(self.imap.sock, lambda: self.imap.send(b"a SELECT Large\r\n"),
                                             both_selected, whole=True)
            self.assertTrue(answers["a"][-1].startswith("a OK [READ-WRITE]"), answers["a"][-1])
            self.assertTrue(answers["b"][-1].startswith("b OK [READ-WRITE]"), answers["b"][-1])
            mine, theirs = self.counts(answers["a"]), self.counts(answers["b"])
            self.assertEqual(mine["EXISTS"], self.MESSAGES)
            self.assertEqual(theirs["EXISTS"], self.MESSAGES)
            self.assertEqual(mine["UIDVALIDITY"], theirs["UIDVALIDITY"])
            self.assertEqual(mine["UIDNEXT"], theirs["UIDNEXT"])
            self.assertEqual(mine["RECENT"] + theirs["RECENT"], self.MESSAGES)
            self.assertServedBeside(served)
            # Both list each file once, under the same UIDs.
            listed = []
            for session in (self.imap, other):
                found = {}
                for line in session.command("f", "FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[:-1]:
                    m = re.match(rb"\* \d+ FETCH \(UID (\d+) .*Subject: note (\d+)", line, re.S)
                    found[int(m.group(2))] = int(m.group(1))
                listed.append(found)
            self.assertEqual(sorted(listed[0]), list(range(1, self.MESSAGES + 1)))
            self.assertEqual(listed[0], listed[1])
        finally:
            other.close()


    def test_a_poll_that_finds_many_new_files_is_served_beside(self):
        self.write_messages("Polled", 1, 2)
        self.assertIn(b"* 2 EXISTS", self.imap.command("s", "SELECT Polled"))
        self.write_messages("Polled", 3, self.MESSAGES + 2)
        for tag, command in (("n", "NOOP"), ("c", "CHECK")):
            lines, served = self.search_beside(tag, command)
            self.assertTrue(lines[-1].startswith(f"{tag} OK {command} completed"), lines[-1])
            if tag == "n":
                self.assertEqual(lines[:-1], [f"* {self.MESSAGES + 2} EXISTS"])
                self.assertServedBeside(served)
            else:
                # Nothing changed since the NOOP.
                self.assertEqual(lines[:-1], [])
        subjects = sorted(int(re.search(rb"Subject: note (\d+)", line).group(1))
                          for line in self.imap.command("f", "FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[:-1])
        self.assertEqual(subjects, list(range(1, self.MESSAGES + 3)))

    def test_a_copy_into_a_folder_of_many_new_files_is_served_beside(self):
        self.write_messages("Target", 1, self.MESSAGES)
        self.assertIn(b"b OK [READ-WRITE] SELECT completed", self.imap.command("b", "SELECT INBOX")[-1])
        lines, served = self.search_beside("c", "COPY 1 Target")
        self.assertTrue(lines[-1].startswith("c OK COPY completed"), lines[-1])
        self.assertServedBeside(served)
        status = self.imap.command("s", "STATUS Target (MESSAGES UIDNEXT)")[0]
        self.assertEqual(status, f'* STATUS "Target" (MESSAGES {self.MESSAGES + 1} UIDNEXT {self.MESSAGES + 2})'.encode())


if __name__ == "__main__":
    unittest.main()
