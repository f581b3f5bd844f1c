"""Many IMAP sessions searching a large mailbox at once, beside a fresh
client's web pages and DNS questions (the daemon's NumberThreads=4)."""
import threading
import unittest

from freshclient import ask_address, fetch_page
from test_engine import MailWebAndDnsClients, imap_session, start_mail_web_and_dns


class SearchingSessionsTest(MailWebAndDnsClients):
    """Twenty sessions each search the mailbox again and again (a search
    runs in slices of a fraction of a millisecond); a fresh client asks for
    a page or a name as soon as its last answer has come. Each of its
    requests waits behind one slice at most, not behind one slice of each
    search: between two answers of one session, whose search now takes
    turns with every other session's, it is answered about twenty times as
    often as during a search that runs alone (a third of that is asked,
    as the machine's load sways the two phases apart). A request that waits
    behind every session's slice is answered about as often as beside the
    lone search, however long the slices are."""
    SESSIONS = 20
    MESSAGES = 10000
    LONE_SEARCHES = 4
    SEARCHES = 2  # by each of the sessions

    @classmethod
    def setUpClass(cls):
        message = "From: a@ixta.test\r\nSubject: note\r\n\r\n" + ("z" * 70 + "\r\n") * 4
        start_mail_web_and_dns(cls, 4, [message] * cls.MESSAGES, client_timeout=60)

    def test_fresh_requests_are_answered_between_the_slices_of_many_searches(self):
        lone = self.answered_between(self.beside_searches([self.imap], self.LONE_SEARCHES))
        sessions = [imap_session(self.imap_port) for _ in range(self.SESSIONS - 1)]
        try:
            many = self.answered_between(self.beside_searches([self.imap] + sessions, self.SEARCHES))
        finally:
            for imap in sessions:
                imap.close()
        self.assertGreaterEqual(max(many), self.SESSIONS / 3 * sum(lone) / len(lone), (many, lone))

    def beside_searches(self, sessions, searches):
        """Each session's `searches` SEARCHes one after another, all at once,
        and the fresh client's requests meanwhile, every one answered: the
        answers in the order they came, a session's by its number, the
        fresh client's as None."""
        answers, failures = [], []

        def search(number, imap):
            try:
                for round_ in range(searches):
                    lines = imap.command(f"s{round_}", 'SEARCH BODY "absent"')
                    if lines[-2:] != [b"* SEARCH", f"s{round_} OK SEARCH completed".encode()]:
                        failures.append(lines[-2:])
                    answers.append(number)
            except OSError as error:
                failures.append(error)

        threads = [threading.Thread(target=search, args=(n, imap)) for n, imap in enumerate(sessions)]
        for thread in threads:
            thread.start()
        asked = 0
        try:
            while any(thread.is_alive() for thread in threads):
                if asked % 2:
                    answered = ask_address(self.dns_port, "intranet", "10.0.0.7", asked)
                else:
                    answered = fetch_page(self.http_port, "/index.htm").endswith(b"\r\n\r\nhome\n")
                self.assertTrue(answered, f"request {asked}")
                asked += 1
                answers.append(None)
        finally:
            for thread in threads:
                thread.join()
        self.assertEqual(failures, [])
        return answers

    @staticmethod
    def answered_between(answers):
        """For every two answers of one session in a row, the fresh client's
        requests answered between them."""
        counts, since, fresh = [], {}, 0
        for answer in answers:
            if answer is None:
                fresh += 1
                continue
            if answer in since:
                counts.append(fresh - since[answer])
            since[answer] = fresh
        return counts


if __name__ == "__main__":
    unittest.main()
