"""XHDR and XPAT over a large group look at its articles in slices with the
worker given back between them: with one worker, web pages and DNS answers
are served while the articles are read, and the answer is the one a look at
every article in one step gives."""
import struct
import unittest

from ixta import free_port
from newstools import Raw, article, overview_line
from besidetools import READ_ONLY_TRIES
from test_engine import MailWebAndDnsClients, start_web_and_dns


class NewsHeaderSlicesTest(MailWebAndDnsClients):
    # Enough articles for many slices: reading every article in one step
    # holds the only worker, and no request sent meanwhile is answered
    # before the answer's first line.
    ARTICLES = 10000

    @classmethod
    def setUpClass(cls):
        files = {"News/Groups.adb": "240101 000000 many Y N \"Many articles\"\r\n",
                 "News/many/index.db": struct.pack("<QQQ", 1, cls.ARTICLES, cls.ARTICLES)}
        overview = []
        for n in range(1, cls.ARTICLES + 1):
            text = article(n, cls.subject(n), f"<m{n}@ixta.test>", group="many")
            files[f"News/many/{n}"] = text
            overview.append(overview_line(n, cls.subject(n), f"<m{n}@ixta.test>", "", text))
        files["News/many/XOver.adb"] = "".join(overview)
        cls.nntp_port = free_port()
        start_web_and_dns(cls, 1, {"NntpServerPort": cls.nntp_port}, ["NntpServer"],
                          "[NEWSSERVER]\nNewsBaseDir=News\n", files, 30)

    @staticmethod
    def subject(n):
        return f"note {n}"

    def answer_beside(self, command):
        """Sends `command` in the group with web and DNS requests beside it
        (besidetools); answers its first reply line, the block behind it
        (when it announces one) and the requests answered before that line.
        The command only reads, so it is asked again (READ_ONLY_TRIES times at most)
        while none was answered: a test whose process the machine held back
        for the whole command asked too late, while one run in one step
        never has one."""
        for _ in range(READ_ONLY_TRIES):
            client = Raw(self.nntp_port, timeout=60)
            self.addCleanup(client.close)
            self.assertTrue(client.cmd("GROUP many").startswith("211"))
            first, rounds = self.answered_beside(client.sock, lambda: client.send(command), client.line)
            lines = client.block() if first.startswith("221") else []
            if rounds:
                break
        return first, lines, rounds

    def test_xhdr_and_xpat_over_every_article(self):
        line, lines, rounds = self.answer_beside(f"XHDR Subject 1-{self.ARTICLES}")
        self.assertEqual(line, "221 Header follows")
        self.assertEqual(lines, [f"{n} {self.subject(n)}" for n in range(1, self.ARTICLES + 1)])
        self.assertServedBeside(rounds)

        line, lines, rounds = self.answer_beside("XPAT Subject 1- *77*")
        self.assertEqual(line, "221 Header follows")
        self.assertEqual(lines, [f"{n} {self.subject(n)}" for n in range(1, self.ARTICLES + 1) if "77" in str(n)])
        self.assertServedBeside(rounds)

        line, lines, _ = self.answer_beside("XPAT Subject 1- *absent*")
        self.assertEqual((line, lines), ("430 no such article", []))

    def test_a_client_that_leaves_during_a_scan_frees_its_session(self):
        leaving = Raw(self.nntp_port, timeout=60)
        self.assertTrue(leaving.cmd("GROUP many").startswith("211"))
        leaving.send("XHDR Subject 1-")
        leaving.close()
        self.assertTrue(self.get())
        line, lines, _ = self.answer_beside("XHDR Subject 5")
        self.assertEqual((line, lines), ("221 Header follows", ["5 note 5"]))


if __name__ == "__main__":
    unittest.main()
