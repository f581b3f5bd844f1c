"""The daemon loads TLS after its services have started, or runs on without it."""
import os
import subprocess
import tempfile
import unittest

from ixta import Daemon

INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[127.0.0.1]
"""


def self_signed_pem():
    """A certificate and its key in one PEM text, made for this run only."""
    with tempfile.TemporaryDirectory() as folder:
        key, crt = os.path.join(folder, "key.pem"), os.path.join(folder, "crt.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                        "-days", "1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt],
                       check=True, capture_output=True)
        with open(crt) as c, open(key) as k:
            return c.read() + k.read()


class TlsLoaderTest(unittest.TestCase):
    def run_daemon(self, files):
        daemon = Daemon(INI, files)
        self.addCleanup(daemon.close)
        daemon.start()
        return daemon

    def test_loaded_after_the_start_line(self):
        daemon = self.run_daemon({"cert.pem": self_signed_pem()})
        self.assertTrue(daemon.wait_for_log("SSL-Modul geladen."), daemon.log())
        log = daemon.log()
        self.assertLess(log.index("Server gestartet"), log.index("SSL-Modul geladen."))
        self.assertNotIn("Laden des SSL-Modul fehlgeschlagen.", log)

    def test_unloadable_library_leaves_the_daemon_running_without_tls(self):
        daemon = self.run_daemon({"cert.pem": self_signed_pem(), "Dll/Ixta-SSLeay32.so": b"no library"})
        self.assertTrue(daemon.wait_for_log("Laden des SSL-Modul fehlgeschlagen."), daemon.log())
        self.assertNotIn("SSL-Modul geladen.", daemon.log())
        self.assertIsNone(daemon.process.poll())
        daemon.stop()
        self.assertIn("ErrNummer SSL-Laden: 1", daemon.output())

    def test_missing_loopback_certificate_fails_the_load(self):
        # Only the general certificate: the loopback one falls back to
        # "cert.pem", which is not there either.
        daemon = self.run_daemon({"certs/cert.pem": self_signed_pem()})
        self.assertTrue(daemon.wait_for_log("Laden des SSL-Modul fehlgeschlagen."), daemon.log())
        daemon.stop()
        self.assertIn("ErrNummer SSL-Laden: 37", daemon.output())


if __name__ == "__main__":
    unittest.main()
