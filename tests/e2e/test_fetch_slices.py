"""FETCH over a large mailbox in slices: with one worker, web pages and DNS
answers are served while its response is made, and it answers message by
message as a FETCH in one go does."""
import re
import unittest

from test_engine import MailWebAndDnsClients, imap_session, start_mail_web_and_dns


def header(n):
    return f"From: a@ixta.test\r\nSubject: note {n}\r\n\r\n"


class SlicedFetchTest(MailWebAndDnsClients):
    # Enough messages for many slices (at most 256 messages each). A FETCH
    # made in one step holds the only worker: no request sent meanwhile is
    # answered before it has made its whole answer.
    MESSAGES = 10000

    @classmethod
    def setUpClass(cls):
        messages = [header(n) + ("z" * 70 + "\r\n") * 4 for n in range(1, cls.MESSAGES + 1)]
        start_mail_web_and_dns(cls, 1, messages, client_timeout=30)

    def fetch_beside(self, tag, command):
        """Sends the command with web and DNS requests beside it until its
        completion has come (its responses go out as the slices make them);
        answers its responses (bytes, literals included) and the requests
        answered meanwhile."""
        return self.answered_beside(self.imap.sock, lambda: self.imap.send(f"{tag} {command}\r\n".encode()),
                                    lambda: self.imap.responses(tag), whole=True)

    def answered(self, responses, item):
        """Each response's (UID, message number named in `item`'s text), in
        sequence order 1..n, and the completion."""
        found = []
        for number, response in enumerate(responses[:-1], 1):
            m = re.match(rb"\* (\d+) FETCH \(UID (\d+) " + item + rb"(.*)\)$", response, re.S)
            self.assertTrue(m, response[:200])
            self.assertEqual(int(m.group(1)), number)
            subject = re.search(rb"note (\d+)", m.group(3))
            found.append((int(m.group(2)), int(subject.group(1)), m.group(3)))
        return found, responses[-1].decode()

    def test_fetch_of_every_header_answers_each_message_while_others_are_served(self):
        responses, served = self.fetch_beside("f", "FETCH 1:* (UID BODY.PEEK[HEADER])")
        found, completion = self.answered(responses, rb"BODY\[HEADER\] ")
        self.assertEqual(completion, "f OK FETCH completed")
        self.assertEqual(sorted(n for _, n, _ in found), list(range(1, self.MESSAGES + 1)))
        for uid, n, text in found:
            literal = header(n).encode()
            self.assertEqual(text, b"{%d}\r\n" % len(literal) + literal)
        uids = [uid for uid, _, _ in found]
        self.assertEqual(uids, sorted(set(uids)))
        self.assertServedBeside(served)

        # Envelopes, made from the files the first time, and the same by UID.
        responses, served = self.fetch_beside("e", "UID FETCH 1:* (UID FLAGS ENVELOPE)")
        enveloped, completion = self.answered(responses, rb"FLAGS \([^)]*\) ENVELOPE ")
        self.assertEqual(completion, "e OK UID FETCH completed")
        self.assertEqual([(uid, n) for uid, n, _ in enveloped], [(uid, n) for uid, n, _ in found])
        self.assertServedBeside(served)

    def test_sections_read_in_slices_set_seen_on_every_message(self):
        other = imap_session(self.imap_port)
        try:
            responses, served = self.fetch_beside("s", "FETCH 1:* (UID BODY[HEADER.FIELDS (SUBJECT)])")
            self.assertEqual(responses[-1], b"s OK FETCH completed")
            self.assertEqual(len(responses), self.MESSAGES + 1)
            self.assertTrue(all(b"FLAGS (\\Seen" in response for response in responses[:-1]))
            self.assertServedBeside(served)
            # Stored before the completion: another session finds every message seen.
            other.command("n", "NOOP")
            self.assertEqual(other.command("u", "SEARCH UNSEEN")[-2:], [b"* SEARCH", b"u OK SEARCH completed"])
        finally:
            other.command("c", "STORE 1:* -FLAGS.SILENT (\\Seen)")
            other.close()


if __name__ == "__main__":
    unittest.main()
