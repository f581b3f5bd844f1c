"""POP3 steps over a whole maildrop (the login's listing, LIST and UIDL of
every message, QUIT's removals) run in slices with the worker given back
between them: with one worker, web pages and DNS answers are served while
they run, and each answers as it did in one step."""
import os
import poplib
import re
import unittest

from ixta import wait_until
from test_engine import MailWebAndDnsClients, imap_session, start_mail_web_and_dns


class PopSlicesTest(MailWebAndDnsClients):
    # Enough messages for many slices: a step over the whole maildrop holds
    # the only worker, and no request sent meanwhile is answered before the
    # command's answer.
    MESSAGES = 10000

    @classmethod
    def setUpClass(cls):
        start_mail_web_and_dns(cls, 1, [cls.message(n) for n in range(1, cls.MESSAGES + 1)], client_timeout=30,
                               pop=True)

    @staticmethod
    def message(n):
        return f"From: a@ixta.test\r\nSubject: note {n}\r\n\r\n" + "z" * (n % 50) + "\r\n"

    def folder(self):
        return os.path.join(self.daemon.folder, "mail", "User1")

    def pop(self):
        pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=120)
        # A failed test's session must not keep the maildrop from the next.
        self.addCleanup(pop.close)
        pop.user("a")
        return pop

    def pop_beside(self, pop, command, read, whole=False):
        """Sends `command` with web and DNS requests beside it; answers read()'s
        result and the requests answered before the answer began to come
        (`whole`: before read() returned)."""
        return self.answered_beside(pop.sock, lambda: pop._putcmd(command), read, whole)

    def login(self):
        pop = self.pop()
        answer, rounds = self.pop_beside(pop, "PASS secret", pop._getresp)
        self.assertEqual(answer, b"+OK Passwort Ok")
        return pop, rounds

    def test_a_maildrop_is_listed_and_emptied_in_slices(self):
        # Mail stored by hand since the last sync: the login indexes it too.
        added = 3000
        for n in range(self.MESSAGES + 1, self.MESSAGES + added + 1):
            with open(os.path.join(self.folder(), f"In_{n:05d}.mai"), "w", newline="") as f:
                f.write(self.message(n))
        count = self.MESSAGES + added
        octets = sum(len(self.message(n)) for n in range(1, count + 1))
        pop, rounds = self.login()
        self.assertServedBeside(rounds)
        self.assertEqual(pop.stat(), (count, octets))

        # Messages are numbered in UID order, which the listing of the folder gave.
        (head, lines, _), _ = self.pop_beside(pop, "LIST", pop._getlongresp, whole=True)
        self.assertEqual(head, f"+OK {count} messages ({octets} octets)".encode())
        sizes = {int(number): int(size) for number, size in (line.split() for line in lines)}
        self.assertEqual(list(sizes), list(range(1, count + 1)))
        self.assertEqual(sorted(sizes.values()), sorted(len(self.message(n)) for n in range(1, count + 1)))
        for n in (1, 2, self.MESSAGES, count):
            self.assertEqual(pop.list(n), f"+OK {n} {sizes[n]}".encode())

        (head, lines, _), _ = self.pop_beside(pop, "UIDL", pop._getlongresp, whole=True)
        self.assertEqual(head, b"+OK")
        ids = {int(number): uidl for number, uidl in (line.split() for line in lines)}
        self.assertEqual(list(ids), list(range(1, count + 1)))
        # No message carries an id of its own: each gets one from its UID.
        uids = [int(re.fullmatch(rb"U\d+\.(\d+)", uidl).group(1)) for uidl in ids.values()]
        self.assertEqual(uids, sorted(set(uids)))
        self.assertEqual(pop.uidl(count), f"+OK {count} ".encode() + ids[count])

        # Every odd message goes; a deleted one is left out of the lists.
        sample = range(1, count + 1, count // 40)
        names = {n: self.file_name(pop, n) for n in sample}
        self.pipelined(pop, [f"DELE {n}" for n in range(1, count + 1, 2)])
        with self.assertRaisesRegex(poplib.error_proto, "-ERR messages is deleted"):
            pop.list(1)
        self.assertEqual(pop.list()[1][:2], [f"2 {sizes[2]}".encode(), f"4 {sizes[4]}".encode()])
        answer, rounds = self.pop_beside(pop, "QUIT", pop._getresp)
        pop.close()
        self.assertEqual(answer, b"+OK Ixta-Server POP3 signing off")
        self.assertServedBeside(rounds)
        left = {name for name in os.listdir(self.folder()) if name.startswith("In_")}
        self.assertEqual(len(left), count // 2)
        self.assertEqual({n for n in sample if names[n] in left}, {n for n in sample if n % 2 == 0})

        # The index lost the removed messages' rows: IMAP and the next login show the rest.
        imap = imap_session(self.imap_port)
        try:
            self.assertIn(f"* {count // 2} EXISTS".encode(), imap.command("s", "SELECT INBOX"))
        finally:
            imap.close()
        pop, _ = self.login()
        self.assertEqual(pop.stat(), (count // 2, sum(sizes[n] for n in range(2, count + 1, 2))))
        self.assertEqual(pop.uidl(2), b"+OK 2 " + ids[4])
        pop.quit()

    def test_clients_that_leave_during_a_login_or_a_quit(self):
        # A client gone during its login's listing gives the maildrop back.
        leaving = self.pop()
        leaving._putcmd("PASS secret")
        leaving.close()
        pop = wait_until(self.login_once, timeout=30)
        self.assertTrue(pop)
        count = pop.stat()[0]
        # A QUIT whose client closed at once still removes what it marked.
        marked = range(3, 300, 3)
        names = {n: self.file_name(pop, n) for n in range(1, 300)}
        self.pipelined(pop, [f"DELE {n}" for n in marked])
        pop._putcmd("QUIT")
        pop.close()
        gone = {names[n] for n in marked}
        self.assertTrue(wait_until(lambda: not gone & set(os.listdir(self.folder())), timeout=30))
        pop = wait_until(self.login_once, timeout=30)
        self.assertEqual(pop.stat()[0], count - len(marked))
        self.assertEqual([self.file_name(pop, n) for n in (1, 2, 3)], [names[1], names[2], names[4]])
        pop.quit()

    def pipelined(self, pop, commands):
        """Sends `commands` at once and checks that each was answered +OK."""
        pop.sock.sendall("".join(command + "\r\n" for command in commands).encode())
        for _ in commands:
            self.assertTrue(pop._getline()[0].startswith(b"+OK"))

    @staticmethod
    def file_name(pop, n):
        """The file of message `n`, named by the number in its subject."""
        subject = next(line for line in pop.top(n, 0)[1] if line.startswith(b"Subject: note "))
        return f"In_{int(subject.split()[2]):05d}.mai"

    def login_once(self):
        pop = self.pop()
        try:
            pop.pass_("secret")
            return pop
        except poplib.error_proto:
            return None


if __name__ == "__main__":
    unittest.main()
