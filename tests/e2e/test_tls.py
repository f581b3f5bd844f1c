"""The daemon loads TLS after its services have started, or runs on without it."""
import unittest

from ixta import Daemon
from webtools import self_signed_pem

INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[127.0.0.1]
"""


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
