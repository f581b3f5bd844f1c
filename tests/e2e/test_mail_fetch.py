"""The POP3 fetch job against fake upstreams and the daemon's own POP3:
"/ixta_mail" fetches each [POP3SERVERS] account into the local mailboxes."""
import os
import poplib
import signal
import stat
import unittest
import urllib.request

from ixta import Daemon, free_port, wait_until
from popfake import FakePop3


def read(path):
    with open(path, "rb") as f:
        return f.read()


def messages(count):
    return [b"From: s@up.test\r\nTo: demo@ixta.test\r\nSubject: fetched %d\r\n\r\nline\r\n.leading dot\r\n" % n
            for n in range(1, count + 1)]


# Judges by the message's own text, like a real filter: spam (exit 1) when it
# holds "X-Spam: yes", and like one that cannot read its file it exits 2. It
# lives in a folder of its own and runs there, while MailBaseDir is the
# relative "mail".
SPAM_FILTER = """#!/bin/sh
[ -r "$1" ] || exit 2
grep -q 'X-Spam: yes' "$1" && exit 1
exit 0
"""

# A filter that crashes: no verdict, so nothing may be deleted upstream unread.
CRASHING_FILTER = """#!/bin/sh
kill -KILL $$
"""


class MailFetchTest(unittest.TestCase):
    def start(self, accounts, extra="", pop_port=None, user2=()):
        http = free_port()
        pop = pop_port is not None
        self.pop_port = pop_port or free_port()
        lines = "\n".join("Account%d=%s" % (i, a) for i, a in enumerate(accounts, 1))
        ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
HttpPort={http}
PopServerPort={self.pop_port}

[127.0.0.1]
HttpServer=1
PopServer={1 if pop else 0}

[MAILPARAMETER]
MailBaseDir=mail
RootUser=demo@ixta.test
{extra}

[MAILUSER]
User1=demo@ixta.test,demo,demo,,1,0,,0,0,0,0
User2=other@ixta.test,other,otherpw,,1,0,,0,0,0,0

[POP3SERVERS]
{lines}
"""
        self.daemon = Daemon(ini)
        self.addCleanup(self.daemon.close)
        for box in ("User1", "User2"):
            os.makedirs(os.path.join(self.daemon.folder, "mail", box))
        for n, text in enumerate(user2, 1):
            self.daemon.write(os.path.join("mail", "User2", "In_%05d.mai" % n), text)
        self.daemon.write("Html/index.htm", "x")
        self.http = http
        self.daemon.start()

    def install(self, name, text):
        path = os.path.join(self.daemon.folder, "bin", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU)

    def fetch(self):
        before = self.daemon.log("Pop_Prot.log").count("Server ")
        urllib.request.urlopen(f"http://127.0.0.1:{self.http}/ixta_mail", timeout=10).read()
        return before

    def mailbox(self, box="User1"):
        folder = os.path.join(self.daemon.folder, "mail", box)
        return sorted(read(os.path.join(folder, n)) for n in os.listdir(folder) if n.endswith(".mai"))

    def wait_mail(self, count, box="User1"):
        self.assertTrue(wait_until(lambda: len(self.mailbox(box)) >= count, 20), self.daemon.log("Pop_Prot.log"))
        return self.mailbox(box)

    def spool(self):
        return sorted(n for n in os.listdir(os.path.join(self.daemon.folder, "mail")) if n.startswith("In_"))

    def test_fetch_deletes_upstream_once_stored_and_unstuffs_dots(self):
        upstream = FakePop3(messages(3))
        self.addCleanup(upstream.close)
        self.start([f"127.0.0.1:{upstream.port},joe,secret,-1,User1,1,0,0,0"])
        self.fetch()
        stored = self.wait_mail(3)
        self.assertTrue(wait_until(lambda: upstream.remaining() == [], 10), upstream.commands)
        for n, text in enumerate(stored, 1):
            self.assertIn(b"Subject: fetched %d\r\n" % n, text)
            self.assertIn(b"\r\n.leading dot\r\n", text)
            self.assertNotIn(b"X-MailTo-Ixta-Server", text)
        self.assertEqual(upstream.commands[:5], ["USER joe", "PASS secret", "STAT", "LIST", "UIDL"])
        self.assertTrue(wait_until(lambda: self.spool() == [], 10), self.spool())
        # The log is written by its own thread, after the mail is stored.
        self.assertTrue(wait_until(lambda: "PASS ****" in self.daemon.log("FetchRaw.log"), 10),
                        self.daemon.log("FetchRaw.log"))
        self.assertNotIn("secret", self.daemon.log("FetchRaw.log"))

    def test_a_message_is_read_to_its_true_end_line(self):
        # A server that stuffs only after CR LF, or leaves NULs, sends lines
        # that other readers take for the end of the message; the rest would
        # then be read as the replies to the next commands. Each is a line of
        # the message, NUL bytes dropped from what is stored.
        ends = [b"\r\n\0.\r\n", b"\r\n.\0\r\n", b"\n.\n", b"\r\n.\n", b"\n.\r\n"]
        wire = [b"Subject: carrier %d\r\n\r\nbody" % n + end + b"+OK\r\nSubject: forged\r\n\r\nafter\r\n.\r\n"
                for n, end in enumerate(ends, 1)]
        upstream = FakePop3(wire + messages(1), wire=range(1, len(wire) + 1))
        self.addCleanup(upstream.close)
        self.start([f"127.0.0.1:{upstream.port},joe,secret,-1,User1,1,0,0,0"])
        self.fetch()
        self.assertTrue(wait_until(lambda: upstream.remaining() == [], 20), self.daemon.log("Pop_Prot.log"))
        stored = self.wait_mail(len(wire) + 1)
        self.assertEqual(len(stored), len(wire) + 1)
        for n in range(1, len(wire) + 1):
            [text] = [t for t in stored if b"Subject: carrier %d\r\n" % n in t]
            self.assertTrue(text.endswith(b"+OK\r\nSubject: forged\r\n\r\nafter\r\n"), text)
            self.assertNotIn(b"\0", text)
        self.assertEqual(sum(b"Subject: fetched 1\r\n" in t for t in stored), 1)

    def test_a_server_whose_lines_end_in_lf_alone(self):
        # Its status lines end so too: its lists and messages end at LF "."
        # LF. The messages are stored in CR LF lines, as every delivery stores them.
        upstream = FakePop3(messages(2), lf_lines=True)
        self.addCleanup(upstream.close)
        self.start([f"127.0.0.1:{upstream.port},joe,secret,-1,User1,1,0,0,0"])
        self.fetch()
        stored = self.wait_mail(2)
        self.assertEqual(len(stored), 2, self.daemon.log("Pop_Prot.log"))
        for n in (1, 2):
            [text] = [t for t in stored if b"Subject: fetched %d\r\n" % n in t]
            self.assertTrue(text.endswith(b"\r\n\r\nline\r\n.leading dot\r\n"), text)
        self.assertTrue(wait_until(lambda: upstream.remaining() == [], 20), self.daemon.log("Pop_Prot.log"))

    def test_challenge_logins(self):
        for method in (1, 2):
            upstream = FakePop3(messages(1))
            self.addCleanup(upstream.close)
            with self.subTest(method=method):
                self.start([f"127.0.0.1:{upstream.port},joe,secret,-1,User1,1,0,0,{method}"])
                self.fetch()
                self.wait_mail(1)
                self.assertEqual(upstream.commands[0].split()[0], "APOP" if method == 1 else "AUTH")

    def test_a_cut_retr_keeps_what_was_stored_and_fetches_the_rest_next_time(self):
        upstream = FakePop3(messages(3), cut_retr=2)
        self.addCleanup(upstream.close)
        self.start([f"127.0.0.1:{upstream.port},joe,secret,5,User1,1,0,0,0"])
        self.fetch()
        self.assertEqual(len(self.wait_mail(1)), 1)
        adb = os.path.join(self.daemon.folder, "mail", "Uidl.adb")
        self.assertTrue(wait_until(lambda: os.path.exists(adb), 10))
        records = read(adb).decode().splitlines()
        self.assertEqual([r.split()[:3] for r in records], [["127.0.0.1", "joe", "uid-1"]])
        # Nothing was deleted upstream: no QUIT was answered.
        self.assertEqual(len(upstream.remaining()), 3)
        upstream.cut_retr = None
        # A request while the first sweep still runs is part of that sweep: ask until a second session logs in.
        def second_session():
            if upstream.commands.count("USER joe") < 2:
                self.fetch()
            return upstream.commands.count("USER joe") >= 2
        self.assertTrue(wait_until(second_session, 30, step=1), upstream.commands)
        stored = self.wait_mail(3)
        self.assertEqual(len(stored), 3)
        self.assertTrue(wait_until(lambda: upstream.commands.count("QUIT") == 1, 10))
        self.assertNotIn("RETR 1", upstream.commands[upstream.commands.index("RETR 2") + 1:])
        self.assertEqual(len(upstream.remaining()), 3)

    def test_a_refused_rset_still_gives_everything_back(self):
        upstream = FakePop3(messages(3), refuse_retr=2, refuse_rset=True)
        self.addCleanup(upstream.close)
        self.start([f"127.0.0.1:{upstream.port},joe,secret,-1,User1,1,0,0,0"])
        self.fetch()
        self.assertTrue(wait_until(lambda: "RSET" in upstream.commands, 15), upstream.commands)
        # The warning notice reaches RootUser; the fetched message does not.
        notices = self.wait_mail(1)
        self.assertEqual(len(notices), 1)
        self.assertIn(b"-ERR no such message", notices[0])
        self.assertEqual(len(upstream.remaining()), 3)
        self.assertNotIn("QUIT", upstream.commands)
        tmp = os.path.join(self.daemon.folder, "mail", "Uidl.tmp")
        self.assertFalse(os.path.exists(tmp) and b"uid-1" in read(tmp))

    def test_the_daemons_own_pop3_as_upstream(self):
        # The upstream account is this daemon's own User2, on its POP3 port.
        port = free_port()
        self.start([f"127.0.0.1:{port},other,otherpw,-1,User1,1,0,0,0"], pop_port=port, user2=messages(2))
        self.fetch()
        stored = self.wait_mail(2)
        self.assertIn(b"Subject: fetched 1\r\n", stored[0])
        self.assertTrue(wait_until(lambda: self.mailbox("User2") == [], 10))

    def test_sigkill_mid_fetch_loses_nothing(self):
        upstream = FakePop3(messages(3), stall_retr=2)
        self.addCleanup(upstream.close)
        self.start([f"127.0.0.1:{upstream.port},joe,secret,-1,User1,1,0,0,0"])
        self.fetch()
        self.assertTrue(upstream.stalled.wait(15))
        self.daemon.process.send_signal(signal.SIGKILL)
        self.daemon.process.wait()
        # Message 1 is durable in the spool (or delivered); nothing was deleted upstream.
        self.assertEqual(len(upstream.remaining()), 3)
        self.assertGreaterEqual(len([n for n in self.spool() if n.endswith(".inp")]) + len(self.mailbox()), 1)
        upstream.stall_retr = None
        self.daemon.start()
        self.fetch()
        # A message spooled before the kill may arrive twice (it was not yet
        # recorded as fetched); none may be missing.
        wanted = {b"Subject: fetched %d" % n for n in (1, 2, 3)}

        def subjects():
            return {line for text in self.mailbox() for line in text.split(b"\r\n") if line.startswith(b"Subject:")}
        wait_until(lambda: subjects() == wanted, 20)
        self.assertEqual(subjects(), wanted)


    def spam_run(self, lines, program):
        clean = b"From: s@up.test\r\nTo: demo@ixta.test\r\nSubject: clean\r\n\r\nhello\r\n"
        spam = b"From: s@up.test\r\nTo: demo@ixta.test\r\nX-Spam: yes\r\nSubject: buy\r\n\r\nbuy\r\n"
        upstream = FakePop3([clean, spam])
        self.addCleanup(upstream.close)
        self.start([f"127.0.0.1:{upstream.port},joe,secret,-1,User1,1,1,0,0"],
                   extra=f"\n[SPAMSETTINGS]\nUseExternalSpamFilter=1\nReturnvalue=0\nLinesToDownload={lines}\n"
                         "Commandline=bin/filter.sh $FILE$\n")
        self.install("filter.sh", program)
        self.fetch()
        self.assertTrue(wait_until(lambda: "QUIT" in upstream.commands, 20), upstream.commands)
        return upstream

    def test_the_filter_reads_its_file_with_a_relative_mail_folder(self):
        # -1: the whole fetched message; 5: the TOP lines in "Top.tmp".
        for lines in (-1, 5):
            with self.subTest(lines=lines):
                upstream = self.spam_run(lines, SPAM_FILTER)
                stored = self.wait_mail(1)
                self.assertEqual(len(stored), 1)
                self.assertIn(b"Subject: clean\r\n", stored[0])
                # Both are gone upstream: the clean one fetched, the spam deleted unread.
                self.assertTrue(wait_until(lambda: upstream.remaining() == [], 10), upstream.commands)
                self.assertIn("DELE 2", upstream.commands)
                if lines == 5:
                    self.assertNotIn("RETR 2", upstream.commands)
                self.assertTrue(wait_until(lambda: self.spool() == [], 10), self.spool())
                self.daemon.close()

    def test_a_crashed_filter_deletes_nothing_unread(self):
        for lines in (-1, 5):
            with self.subTest(lines=lines):
                upstream = self.spam_run(lines, CRASHING_FILTER)
                # No verdict: both messages are fetched and stored before any DELE.
                stored = self.wait_mail(2)
                self.assertEqual(len(stored), 2)
                for n in (1, 2):
                    self.assertLess(upstream.commands.index("RETR %d" % n), upstream.commands.index("DELE %d" % n))
                self.assertTrue(wait_until(lambda: "ended by signal" in self.daemon.log("Server.log"), 10))
                self.daemon.close()

    def uidls(self):
        client = poplib.POP3("127.0.0.1", self.pop_port, timeout=10)
        try:
            client.user("demo")
            client.pass_("demo")
            return [line.split()[1].decode() for line in client.uidl()[1]]
        finally:
            client.quit()

    def test_an_id_handed_to_a_client_never_changes(self):
        # Two accounts whose servers both call their message "uid-1".
        first = FakePop3(messages(1))
        second = FakePop3([])
        for upstream in (first, second):
            self.addCleanup(upstream.close)
        self.start([f"127.0.0.1:{first.port},joe,secret,-1,User1,1,0,0,0",
                    f"127.0.0.1:{second.port},joe,secret,-1,User1,1,0,0,0"], pop_port=free_port())
        self.fetch()
        # A delivered file has its name before its row is committed, and only
        # the commit makes it mail: a client is shown it from then on.
        self.assertTrue(wait_until(lambda: self.uidls() != [], 20, step=0.2), self.daemon.log("Pop_Prot.log"))
        # A client that leaves mail on the server records the id it saw.
        seen = self.uidls()
        self.assertEqual(seen, ["uid-1"])
        # Later the second account brings two more of that name (one of them
        # as if fetched again after a crash).
        second.messages.extend(messages(3)[1:])
        second.ids.extend(["uid-1", "uid-1"])
        # A request while the first sweep still runs is part of that sweep: ask until one fetches.
        def fetched():
            self.fetch()
            return len(self.uidls()) >= 3
        self.assertTrue(wait_until(fetched, 30, step=1), self.daemon.log("Pop_Prot.log"))
        now = self.uidls()
        self.assertEqual(len(now), 3)
        self.assertEqual(now[0], seen[0])
        self.assertEqual(len(set(now)), 3, now)


if __name__ == "__main__":
    unittest.main()
