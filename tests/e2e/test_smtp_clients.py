"""The SMTP server against real clients: swaks, curl, openssl s_client and nmap's open-relay probe."""
import os
import shutil
import subprocess
import tempfile
import unittest

from ixta import in_own_network_namespace
from proxytools import lend_own_address
from smtptools import queued, smtp_daemon, stored, wait_stored
from programs import needs_programs

FOREIGN = "203.0.113.6"


def run(args, stdin=None, timeout=60):
    return subprocess.run(args, input=stdin, capture_output=True, timeout=timeout)


@needs_programs("swaks")
class SmtpClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # nmap probes only a port it takes for SMTP: 25 in the test's own
        # network namespace, where root may bind it (never the machine's).
        cls.port = 25 if os.geteuid() == 0 and in_own_network_namespace() else None
        cls.daemon, cls.port, cls.tls_port = smtp_daemon(cls, "SmtpAuthentifizierung=1", port=cls.port)
        cls.foreign = lend_own_address(cls, FOREIGN)

    def need_foreign(self):
        if not self.foreign:
            self.skipTest("needs a network namespace of its own to add test addresses")

    def swaks(self, *args):
        return run(["swaks", "--server", "127.0.0.1", "--port", str(self.port), "--from", "demo@ixta.test",
                    "--h-Subject", "swaks", *args])

    def test_swaks_delivers_to_the_demo_mailbox_with_each_login(self):
        before = len(stored(self.daemon, "User1"))
        plain = self.swaks("--to", "demo@ixta.test", "--body", "plain swaks")
        self.assertEqual(plain.returncode, 0, plain.stdout.decode(errors="replace"))
        for mechanism in ("LOGIN", "PLAIN", "CRAM-MD5"):
            result = self.swaks("--to", "demo@ixta.test", "--auth", mechanism, "--auth-user", "demo",
                                "--auth-password", "demo", "--body", "auth " + mechanism)
            self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
        wrong = self.swaks("--to", "demo@ixta.test", "--auth", "LOGIN", "--auth-user", "demo",
                           "--auth-password", "nope")
        self.assertNotEqual(wrong.returncode, 0)
        self.assertIn(b"535 Authentication failed.", wrong.stdout)
        self.assertTrue(wait_stored(self.daemon, "User1", before + 4))
        bodies = b"".join(stored(self.daemon, "User1"))
        for text in (b"plain swaks", b"auth LOGIN", b"auth PLAIN", b"auth CRAM-MD5"):
            self.assertIn(text, bodies)

    def test_swaks_tls_tlsc_and_pipelining(self):
        before = len(stored(self.daemon, "User1"))
        starttls = self.swaks("--to", "demo@ixta.test", "--tls", "--auth", "PLAIN", "--auth-user", "demo",
                              "--auth-password", "demo", "--body", "swaks starttls")
        self.assertEqual(starttls.returncode, 0, starttls.stdout.decode(errors="replace"))
        implicit = run(["swaks", "--server", "127.0.0.1", "--port", str(self.tls_port), "--tlsc", "--from",
                        "a@b.example", "--to", "demo@ixta.test", "--body", "swaks tlsc"])
        self.assertEqual(implicit.returncode, 0, implicit.stdout.decode(errors="replace"))
        piped = self.swaks("--to", "demo@ixta.test,local@ixta.test", "--pipeline", "--body", "swaks pipelined")
        self.assertEqual(piped.returncode, 0, piped.stdout.decode(errors="replace"))
        self.assertTrue(wait_stored(self.daemon, "User1", before + 3))
        bodies = b"".join(stored(self.daemon, "User1"))
        for text in (b"swaks starttls", b"swaks tlsc", b"swaks pipelined"):
            self.assertIn(text, bodies)

    def test_relaying_from_a_foreign_address_is_refused(self):
        self.need_foreign()
        result = run(["swaks", "--server", "127.0.0.1", "--port", str(self.port), "--local-interface", FOREIGN,
                      "--from", "demo@ixta.test", "--to", "x@far.example"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"550 relaying denied", result.stdout)
        self.assertFalse([name for name, content in queued(self.daemon) if b"x@far.example" in content])

    @needs_programs("nmap")
    def test_nmap_finds_no_open_relay(self):
        if self.port != 25:
            self.skipTest("nmap's relay probe needs port 25")
        self.need_foreign()
        result = run(["nmap", "-Pn", "-n", "-S", FOREIGN, "-e", "lo", "-p", str(self.port), "--script",
                      "smtp-open-relay", "--script-args", "smtp-open-relay.domain=ixta.test", "127.0.0.1"],
                     timeout=120)
        output = result.stdout.decode(errors="replace")
        self.assertIn("smtp-open-relay", output)
        self.assertNotIn("Server is an open relay", output)

    def test_curl_smtp_and_smtps(self):
        folder = tempfile.mkdtemp(prefix="ixta-smtp-")
        self.addCleanup(shutil.rmtree, folder)
        message = os.path.join(folder, "message.txt")
        with open(message, "wb") as f:
            f.write(b"Subject: curl\r\n\r\ncurl message\r\n.leading dot\r\n")
        before = len(stored(self.daemon, "User3"))
        for url in (f"smtp://127.0.0.1:{self.port}", f"smtps://127.0.0.1:{self.tls_port}"):
            result = run(["curl", "-sS", "-k", "--mail-from", "a@b.example", "--mail-rcpt", "local@ixta.test",
                          "--upload-file", message, url])
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(wait_stored(self.daemon, "User3", before + 2))
        self.assertIn(b"\r\n.leading dot\r\n", stored(self.daemon, "User3")[-1])

    def test_openssl_starttls_session_starts_afresh(self):
        # s_client says EHLO and STARTTLS itself; in TLS the session knows no sender yet.
        result = run(["openssl", "s_client", "-quiet", "-starttls", "smtp", "-connect", f"127.0.0.1:{self.port}"],
                     stdin=b"EHLO x\r\nRCPT TO:<demo@ixta.test>\r\nQUIT\r\n")
        output = result.stdout.decode(errors="replace")
        self.assertIn("250 HELP", output)
        self.assertIn("503 Bad sequence of commands", output)


if __name__ == "__main__":
    unittest.main()
