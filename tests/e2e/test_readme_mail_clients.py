"""The README's fetchmail lines, run as they stand against the demo set-up:
the demo's folder and settings, a self-signed certificate made as run.sh
makes it, the commands run from the folder above "run/"."""
import mailbox
import os
import re
import shutil
import smtplib
import socket
import subprocess
import tempfile
import unittest

from ixta import LOOPBACK, Daemon, files_below
from programs import needs
from webtools import DEMO

README = os.path.join(DEMO, "..", "README.md")
DEMO_PORTS = (1110, 1143, 2525)


def readme_fetchmail_lines():
    with open(README, encoding="utf-8") as f:
        return [line.strip() for line in f if re.match(r"\s+echo 'poll .*\| fetchmail -f -$", line)]


def port_taken(port):
    with socket.socket() as s:
        return s.connect_ex((LOOPBACK, port)) == 0


@needs(shutil.which("fetchmail") and shutil.which("formail") and shutil.which("openssl"), "fetchmail, formail, openssl")
class ReadmeFetchmailTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if any(port_taken(port) for port in DEMO_PORTS):
            raise unittest.SkipTest("the demo's mail ports are taken")
        with open(os.path.join(DEMO, "Ixta.ini"), encoding="latin-1") as f:
            cls.daemon = Daemon(f.read(), files_below(DEMO))
        cls.checkout = tempfile.mkdtemp(prefix="ixta-readme-")
        os.symlink(cls.daemon.folder, os.path.join(cls.checkout, "run"))
        key, cert = (os.path.join(cls.checkout, name) for name in ("key.pem", "crt.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
        with open(cert, "rb") as c, open(key, "rb") as k:
            cls.daemon.write("cert.pem", c.read() + k.read())
        cls.daemon.start()
        if not cls.daemon.wait_for_log("SSL-Modul geladen."):
            raise AssertionError("TLS did not load:\n" + cls.daemon.log())

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        shutil.rmtree(cls.checkout, ignore_errors=True)

    def fetch(self, protocol):
        line = next(line for line in readme_fetchmail_lines() if f"protocol {protocol} " in line)
        subject = f"readme {protocol}"
        with smtplib.SMTP(LOOPBACK, 2525, timeout=30) as smtp:
            smtp.sendmail("someone@example.org", ["demo@ixta.test"], f"Subject: {subject}\r\n\r\nhello\r\n")
        home = tempfile.mkdtemp(dir=self.checkout)
        done = subprocess.run(["bash", "-c", line], cwd=self.checkout, capture_output=True, timeout=120,
                              env={**os.environ, "HOME": home})
        output = (done.stdout + done.stderr).decode("latin-1")
        self.assertEqual(done.returncode, 0, output)
        # An mbox a mail reader opens: each message behind its "From " line.
        box = mailbox.mbox(os.path.join(self.checkout, "run", "fetched.mbox"), create=False)
        self.assertIn(subject, [message["Subject"] for message in box], output)

    def test_the_readme_names_a_line_for_imap_and_pop3(self):
        self.assertEqual(len(readme_fetchmail_lines()), 2)

    def test_imap_line_fetches_over_starttls_and_keeps_the_mail(self):
        self.fetch("IMAP")

    def test_pop3_line_fetches_over_stls(self):
        self.fetch("POP3")


if __name__ == "__main__":
    unittest.main()
