"""LISTGROUP, XROVER, the group lists (LIST, LIST ACTIVE, LIST NEWSGROUPS,
NEWGROUPS) and the look-up of a message-id over a large store are made in
slices with the worker given back between them: with one worker, web pages and DNS answers are served while
the lines are read, and the answer is the one a look at every line in one
step gives."""
import struct
import unittest

from ixta import free_port
from newstools import Raw, article, overview_line
from besidetools import READ_ONLY_TRIES
from test_engine import MailWebAndDnsClients, start_web_and_dns


class NewsListSlicesTest(MailWebAndDnsClients):
    # Enough lines for many slices: a list made in one step holds the only
    # worker, and no request sent meanwhile is answered before the answer's
    # first line.
    ARTICLES = 50000
    GROUPS = 5000

    @classmethod
    def setUpClass(cls):
        groups = ["# many groups\r\n", "240101 000000 many Y N \"Many articles\"\r\n"]
        files = {"News/many/index.db": struct.pack("<QQQ", 1, cls.ARTICLES, cls.ARTICLES)}
        for g in range(cls.GROUPS):
            groups.append(f"2402{g % 28 + 1:02} 120000 g{g} {'Y' if g % 2 else 'N'} N \"Group {g}\"\r\n")
            files[f"News/g{g}/index.db"] = struct.pack("<QQQ", g + 1, g + 5, 4)
        files["News/Groups.adb"] = "".join(groups)
        files["News/Import.adb"] = "240601 000000 up.stream Y N \"\"\r\n"
        files["News/up.stream/index.db"] = struct.pack("<QQQ", 0, 0, 0)
        files["News/many/XOver.adb"] = "".join(
            overview_line(n, f"note {n}", f"<m{n}@ixta.test>", f"<r{n}@ixta.test>", "x" * 100)
            for n in range(1, cls.ARTICLES + 1))
        files[f"News/many/{cls.ARTICLES - 1}"] = cls.last_article()
        cls.nntp_port = free_port()
        start_web_and_dns(cls, 1, {"NntpServerPort": cls.nntp_port}, ["NntpServer"],
                          "[NEWSSERVER]\nNewsBaseDir=News\n", files, 30)

    @classmethod
    def last_article(cls):
        n = cls.ARTICLES - 1
        return article(n, f"note {n}", f"<m{n}@ixta.test>", group="many")

    def answer_beside(self, command, group="many"):
        """Sends `command` (in `group`, when given) with web and DNS requests
        beside it (besidetools); answers its first reply line, the block
        behind it and the requests answered before that line. The command
        only reads, so it is asked again (READ_ONLY_TRIES times at most) while none was
        answered: a test whose process the machine held back for the whole
        command asked too late, while one run in one step never has one."""
        for _ in range(READ_ONLY_TRIES):
            client = Raw(self.nntp_port, timeout=300)
            self.addCleanup(client.close)
            if group:
                self.assertTrue(client.cmd(f"GROUP {group}").startswith("211"))
            first, rounds = self.answered_beside(client.sock, lambda: client.send(command), client.line)
            lines = client.block() if first[:3] in ("211", "215", "220", "221", "224", "231") else []
            if rounds:
                break
        return first, lines, rounds

    def test_article_numbers_and_references_of_a_large_group(self):
        line, lines, rounds = self.answer_beside("LISTGROUP")
        self.assertEqual(line, "211 list of article numbers follow")
        self.assertEqual(lines, [str(n) for n in range(1, self.ARTICLES + 1)])
        self.assertServedBeside(rounds)

        line, lines, rounds = self.answer_beside("XROVER 100-")
        self.assertEqual(line, "224 Overview information follows")
        self.assertEqual(lines, [f"{n}\t<r{n}@ixta.test>" for n in range(100, self.ARTICLES + 1)])
        self.assertServedBeside(rounds)

    def test_group_lists_over_many_groups(self):
        active = [f"many {self.ARTICLES} 1 Y"] + [f"g{g} {g + 5} {g + 1} {'Y' if g % 2 else 'N'}"
                                                   for g in range(self.GROUPS)] + ["up.stream 0 0 Y"]
        for command, status, expected in [
                ("LIST", "215 list of newsgroups follows", active),
                ("LIST ACTIVE g1*", "215 list of newsgroups follows",
                 [line for line in active if line.startswith("g1")]),
                ("LIST NEWSGROUPS", "215 information follows",
                 ["many\tMany articles"] + [f"g{g}\tGroup {g}" for g in range(self.GROUPS)] + ["up.stream\t"]),
                ("NEWGROUPS 240215 120000", "231 list of new newsgroups follows",
                 [f"g{g} {g + 5} {g + 1} {'Y' if g % 2 else 'N'}" for g in range(self.GROUPS) if g % 28 + 1 > 15]
                 + ["up.stream 0 0 Y"])]:
            with self.subTest(command):
                line, lines, rounds = self.answer_beside(command, group=None)
                self.assertEqual((line, lines), (status, expected))
                # The lists that read every group's index file are long.
                if command in ("LIST", "NEWGROUPS 240215 120000"):
                    self.assertServedBeside(rounds)

    def test_an_article_named_by_its_message_id(self):
        n = self.ARTICLES - 1
        line, lines, rounds = self.answer_beside(f"ARTICLE <m{n}@ixta.test>")
        self.assertEqual(line, f"220 {n} <m{n}@ixta.test> article retrieved - head and body follow")
        self.assertEqual(lines, self.last_article().split("\r\n")[:-2])
        self.assertServedBeside(rounds)
        # Outside its group the article has no number; an id found nowhere
        # has every group's overview looked at.
        for command, expected in [
                (f"STAT <m{n}@ixta.test>", f"223 0 <m{n}@ixta.test> article retrieved - request text separately"),
                ("HEAD <absent@ixta.test>", "430 no such article found")]:
            with self.subTest(command):
                line, lines, rounds = self.answer_beside(command, group=None)
                self.assertEqual((line, lines), (expected, []))
                self.assertServedBeside(rounds)
        # XHDR and XPAT look for the id in the current group's overview.
        for command, expected in [
                (f"XHDR Subject <m{n}@ixta.test>", ("221 Header follows", [f"{n} note {n}"])),
                (f"XPAT Subject <m{n}@ixta.test> *note*", ("221 Header follows", [f"{n} note {n}"])),
                ("XHDR Subject <absent@ixta.test>", ("420 No current article selected", [])),
                ("XPAT Subject <absent@ixta.test> *", ("430 no such article", []))]:
            with self.subTest(command):
                line, lines, rounds = self.answer_beside(command)
                self.assertEqual((line, lines), expected)
                self.assertServedBeside(rounds)

    def test_a_client_that_leaves_during_a_list_frees_its_session(self):
        leaving = Raw(self.nntp_port, timeout=60)
        leaving.send("LIST")
        leaving.close()
        self.assertTrue(self.get())
        line, lines, _ = self.answer_beside("XROVER 7")
        self.assertEqual((line, lines), ("224 Overview information follows", ["7\t<r7@ixta.test>"]))


if __name__ == "__main__":
    unittest.main()
