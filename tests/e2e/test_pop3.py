"""POP3 and POP3S with real clients: poplib, curl, fetchmail and openssl."""
import base64
import hashlib
import hmac
import os
import poplib
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from dotreader import block_reply, lenient_block, strict_block
from ixta import LOOPBACK, wait_until
from pop3tools import mailbox_files, pop3_daemon, store


def big_message():
    """About 100 KB with lines of one dot and lines that begin with dots."""
    lines = [b"Subject: big", b"X-UIDL-IXTA-SERVER: big.1@Ixta-Server", b""]
    for n in range(2500):
        lines.append(b"." if n % 50 == 0 else b"..line %d starts with dots" % n if n % 7 == 0 else b"line %d" % n)
    return b"\r\n".join(lines) + b"\r\n"


MESSAGES = {
    "User1": [b"Subject: one\r\nX-UIDL-IXTA-SERVER: one.1@Ixta-Server\r\n\r\nfirst\r\nsecond\r\nthird\r\n",
              big_message(),
              b"Subject: three\r\nX-UIDL-IXTA-SERVER: three.3@Ixta-Server\r\n\r\nno line end"],
    "User2": [b"Subject: f%d\r\n\r\nfetched %d\r\n" % (n, n) for n in range(3)],
    # NULs and a lone CR before a line's dot: no end line to any reader.
    "User7": [b"Subject: nul\r\n\0.X: y\r\n\r\nbody\r\n\0.\r\n\0\0..x\r\nbare\r.\r\n.z\r\nlast\r\n"],
    "User5": [b"Subject: apop\r\n\r\nhi\r\n"],
    "User6": [b"Subject: curl\r\n\r\nfor curl\r\n"],
}


def login(port, user="demo", password="demo"):
    client = poplib.POP3(LOOPBACK, port, timeout=10)
    try:
        client.user(user)
        client.pass_(password)
    except poplib.error_proto:
        client.close()
        raise
    return client


class Pop3ClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon, cls.pop, cls.pops, cls.certificate = pop3_daemon(cls, mail=MESSAGES)
        cls.tls = ssl.create_default_context(cafile=cls.certificate)

    def test_read_and_delete_with_poplib(self):
        big = big_message()
        client = login(self.pop)
        self.assertIn("Ixta-Server POP3 ready <", client.getwelcome().decode())
        sizes = [len(m) for m in MESSAGES["User1"]]
        self.assertEqual(client.stat(), (3, sum(sizes)))
        self.assertEqual(client.list()[1], [b"%d %d" % (n, s) for n, s in enumerate(sizes, 1)])
        self.assertEqual(client.uidl()[1],
                         [b"1 one.1@Ixta-Server", b"2 big.1@Ixta-Server", b"3 three.3@Ixta-Server"])
        self.assertEqual(client.top(1, 0)[1], [b"Subject: one", b"X-UIDL-IXTA-SERVER: one.1@Ixta-Server", b""])
        self.assertEqual(client.top(1, 2)[1][-2:], [b"first", b"second"])
        self.assertEqual(client.top(1, -1)[1][-3:], [b"first", b"second", b"third"])
        # poplib undoes the dot-stuffing: the lines must come back as stored.
        self.assertEqual(client.retr(2)[1], big.split(b"\r\n")[:-1])
        self.assertEqual(client.retr(3)[1][-1], b"no line end")

        # A second client finds the mailbox locked.
        self.assertIsNone(self._try_login())
        self.assertEqual(client.dele(1), b"+OK message deletetd")
        self.assertEqual(client.rset(), b"+OK")
        client.dele(3)
        self.assertEqual(client.quit(), b"+OK Ixta-Server POP3 signing off")
        self.assertEqual(mailbox_files(self.daemon, "User1"), ["In_00001.mai", "In_00002.mai"])

        # A dropped connection keeps what it marked, and frees the mailbox.
        client = login(self.pop)
        client.dele(1)
        client.file.close()
        client.sock.close()
        again = wait_until(lambda: self._try_login(), timeout=10)
        self.assertTrue(again, "the mailbox stayed locked")
        self.assertEqual(again.stat()[0], 2)
        again.quit()

    def test_quit_says_so_when_a_deleted_message_stays(self):
        # A message whose file can't be removed (a folder took its name
        # after the login): QUIT answers -ERR, the other one is gone.
        for number in (1, 2):
            store(self.daemon, "User4", number, b"Subject: q%d\r\n\r\nquit %d\r\n" % (number, number))
        client = login(self.pop, "other", "otherpw")
        self.assertEqual(client.stat()[0], 2)
        stuck = os.path.join(self.daemon.folder, "mail", "User4", "In_00001.mai")
        os.remove(stuck)
        os.makedirs(os.path.join(stuck, "inside"))
        self.addCleanup(shutil.rmtree, stuck, True)
        client.dele(1)
        client.dele(2)
        with self.assertRaisesRegex(poplib.error_proto, "some deleted messages not removed"):
            client.quit()
        client.close()
        self.assertEqual(mailbox_files(self.daemon, "User4"), ["In_00001.mai"])

    def _try_login(self):
        client = poplib.POP3(LOOPBACK, self.pop, timeout=10)
        client.user("demo")
        try:
            client.pass_("demo")
            return client
        except poplib.error_proto:
            client.close()
            return None

    def test_retr_and_top_of_a_message_with_nuls_end_only_at_their_end_line(self):
        # Sent as stored, "\0." is the end line to a client that drops NULs,
        # and "bare\r." to one that ends lines at a lone CR: the rest would be
        # its reply to the next command. No NUL goes out, and a dot behind a
        # line start of either kind is doubled.
        head = [b"Subject: nul", b".X: y", b""]
        strict = [b"body", b".", b"..x", b"bare\r..", b".z", b"last"]
        lenient = [b"body", b".", b"..x", b"bare", b".", b".z", b"last"]
        with socket.create_connection((LOOPBACK, self.pop), timeout=10) as sock:
            sock.recv(1024)
            for command in (b"USER nul\r\n", b"PASS nulpw\r\n"):
                sock.sendall(command)
                self.assertTrue(sock.recv(1024).startswith(b"+OK"), command)
            for command, lines in ((b"RETR 1", None), (b"TOP 1 1", 1), (b"TOP 1 9", None)):
                status, block = block_reply(sock, command + b"\r\n")
                self.assertTrue(status.startswith(b"+OK"), status)
                self.assertNotIn(b"\0", block)
                self.assertEqual(strict_block(block), (head + strict[:lines], b""), command)
                self.assertEqual(lenient_block(block), (head + lenient[:lines], b""), command)
            sock.sendall(b"QUIT\r\n")

    def test_stls_pop3s_capa_and_apop(self):
        client = poplib.POP3(LOOPBACK, self.pop, timeout=10)
        self.assertIn("STLS", client.capa())
        client.stls(self.tls)
        self.assertNotIn("STLS", client.capa())
        with self.assertRaisesRegex(poplib.error_proto, "TLS not available"):
            client._shortcmd("STLS")
        client.apop("apop", "apoppw")
        self.assertEqual(client.stat()[0], 1)
        client.quit()

        secure = poplib.POP3_SSL(LOOPBACK, self.pops, context=self.tls, timeout=10)
        self.assertNotIn("STLS", secure.capa())
        secure.user("apop")
        secure.pass_("apoppw")
        self.assertEqual(secure.retr(1)[1][-1], b"hi")
        secure.quit()

    def test_cram_md5(self):
        client = poplib.POP3(LOOPBACK, self.pop, timeout=10)
        challenge = client._shortcmd("AUTH CRAM-MD5")
        self.assertTrue(challenge.startswith(b"+ "), challenge)
        stamp = base64.b64decode(challenge[2:])
        self.assertEqual(stamp, re.search(rb"<[^>]+>", client.getwelcome()).group(0))
        digest = hmac.new(b"apoppw", stamp, hashlib.md5).hexdigest()
        self.assertEqual(client._shortcmd(base64.b64encode(b"apop " + digest.encode()).decode()),
                         b"+OK maildrop locked and ready.")
        client.quit()

    def test_login_guard_blocks_the_user_not_the_address(self):
        for _ in range(3):
            with self.assertRaisesRegex(poplib.error_proto, "invalid username or password"):
                login(self.pop, "guard", "wrong")
        with self.assertRaisesRegex(poplib.error_proto, "Brute Force Attack"):
            login(self.pop, "guard", "guardpw")
        login(self.pop, "other", "otherpw").quit()
        # The debug trace shows the commands, never the passwords.
        self.assertTrue(self.daemon.wait_for_log('IN "PASS ****"', "Debug.log"))
        self.assertNotIn("guardpw", self.daemon.log("Debug.log"))
        self.assertNotIn("otherpw", self.daemon.log("Debug.log"))

    def test_curl_pop3_and_pop3s(self):
        listing = subprocess.run(["curl", "-s", "-u", "curl:curlpw", f"pop3://{LOOPBACK}:{self.pop}/"],
                                 capture_output=True, timeout=20)
        self.assertEqual(listing.stdout, b"1 %d\r\n" % len(MESSAGES["User6"][0]), listing.stderr)
        message = subprocess.run(["curl", "-s", "--cacert", self.certificate, "-u", "curl:curlpw",
                                  f"pop3s://localhost:{self.pops}/1"], capture_output=True, timeout=20)
        self.assertEqual(message.stdout, MESSAGES["User6"][0], message.stderr)

    def test_fetchmail_keeps_track_by_uidl(self):
        home = tempfile.mkdtemp(prefix="fetchmail-", dir=self.daemon.folder)
        out = os.path.join(home, "mbox")

        def run(*extra, host="localhost"):
            rc = os.path.join(home, "rc")
            with open(rc, "w") as f:
                f.write(f'poll {host} protocol POP3 service {extra[0]} uidl user "fetch" password "fetchpw" '
                        f'keep mda "cat >> {out}"' + "".join(" " + e for e in extra[1:]) + "\n")
            os.chmod(rc, 0o600)
            return subprocess.run(["fetchmail", "--nodetach", "--nosyslog", "-f", rc, "-i",
                                   os.path.join(home, "ids")], env={**os.environ, "HOME": home},
                                  capture_output=True, timeout=60)

        # Plain POP3 first: fetchmail would otherwise upgrade with STLS.
        first = run(str(self.pop), "sslproto ''")
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read().count(b"fetched "), 3)
        second = run(str(self.pop), "sslproto ''")
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)  # 1: no new mail
        store(self.daemon, "User2", 9, "Subject: late\r\n\r\nfetched late\r\n")
        third = run(str(self.pops), "ssl", f'sslcertfile "{self.certificate}"', "sslcertck")
        self.assertEqual(third.returncode, 0, third.stdout + third.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read().count(b"fetched "), 4)
        self.assertEqual(len(mailbox_files(self.daemon, "User2")), 4)

    def test_stls_discards_what_was_pipelined_behind_it(self):
        with socket.create_connection((LOOPBACK, self.pop), timeout=10) as raw:
            reader = raw.makefile("rb")
            reader.readline()
            raw.sendall(b"STLS\r\nUSER demo\r\n")
            self.assertEqual(reader.readline(), b"+OK Ready to start TLS\r\n")
            with self.tls.wrap_socket(raw, server_hostname="localhost") as secure:
                secure.sendall(b"NOOP\r\n")
                # NOOP in the authorization state: the plaintext USER never counted.
                self.assertEqual(secure.recv(1024), b"-ERR command not allowed in auth. state\r\n")
        session = subprocess.run(["openssl", "s_client", "-quiet", "-starttls", "pop3", "-CAfile",
                                  self.certificate, "-connect", f"{LOOPBACK}:{self.pop}"],
                                 input=b"CAPA\r\nQUIT\r\n", capture_output=True, timeout=20)
        self.assertIn(b"IMPLEMENTATION Ixta-Server-2", session.stdout, session.stderr)
        self.assertIn(b"signing off", session.stdout)


class Pop3FetchOnLoginTest(unittest.TestCase):
    def test_a_login_asks_for_a_fetch_and_opens_when_it_has_ended(self):
        daemon, pop, _, _ = pop3_daemon(self, "FetchOnUserRequest=1", {"User1": [b"Subject: x\r\n\r\ny\r\n"]})
        client = poplib.POP3(LOOPBACK, pop, timeout=15)
        client.user("demo")
        started = time.monotonic()
        # No upstream account: the requested fetch ends at once.
        self.assertEqual(client.pass_("demo"), b"+OK maildrop locked and ready.")
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(client.stat()[0], 1)
        client.quit()


if __name__ == "__main__":
    unittest.main()
