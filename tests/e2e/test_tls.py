"""The daemon loads TLS after its services have started, or runs on without it."""
import http.client
import unittest

from ixta import LOOPBACK, Daemon, free_port, wait_until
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
        self.assertTrue(daemon.wait_for_log("SSL-Laden: ErrNummer 1: "), daemon.log())
        self.assertRegex(daemon.log(), r"SSL-Laden: ErrNummer 1: \S*Dll/Ixta-SSLeay32.so")
        daemon.stop()
        self.assertIn("ErrNummer SSL-Laden: 1", daemon.output())

    def test_https_port_of_a_later_pass_says_it_serves_plain_http(self):
        https_port, config_port = free_port(), free_port()
        daemon = Daemon(INI.replace("[127.0.0.1]", f"""[PORTNUMBERS]
HttpsPort={https_port}
ConfigPort={config_port}

[HTTPSERVER]
HttpsBaseDir=www

[127.0.0.1]
HttpsServer=1"""), {"cert.pem": self_signed_pem(), "Dll/Ixta-SSLeay32.so": b"no library",
                    "www/index.htm": "plain\n", "admin/admin/index.htm": "admin\n"})
        self.addCleanup(daemon.close)
        daemon.start()
        self.assertTrue(daemon.wait_for_log("Laden des SSL-Modul fehlgeschlagen."), daemon.log())
        conn = http.client.HTTPConnection(LOOPBACK, config_port, timeout=10)
        conn.request("GET", "/ixta-admin/admin/index.htm?Restart=True",
                     headers={"Referer": f"http://{LOOPBACK}:{config_port}/ixta-admin/admin/index.htm"})
        conn.getresponse().read()
        conn.close()
        self.assertTrue(wait_until(lambda: daemon.log().count("Server gestartet") == 2), daemon.log())
        self.assertIn(f"Port {https_port}: TLS ist nicht geladen, der Port bedient unverschl\xfcsseltes HTTP.",
                      daemon.log())
        conn = http.client.HTTPConnection(LOOPBACK, https_port, timeout=10)
        conn.request("GET", "/index.htm")
        self.assertEqual(conn.getresponse().read(), b"plain\n")
        conn.close()

    def test_missing_loopback_certificate_fails_the_load(self):
        # Only the general certificate: the loopback one falls back to
        # "cert.pem", which is not there either.
        daemon = self.run_daemon({"certs/cert.pem": self_signed_pem()})
        self.assertTrue(daemon.wait_for_log("Laden des SSL-Modul fehlgeschlagen."), daemon.log())
        self.assertTrue(daemon.wait_for_log("SSL-Laden: ErrNummer 37: "), daemon.log())
        self.assertRegex(daemon.log(), r"SSL-Laden: ErrNummer 37: \S*/cert.pem: ")
        daemon.stop()
        output = daemon.output()
        self.assertIn("ErrNummer SSL-Laden: 37", output)
        # The reason goes to the console once, with the log line.
        self.assertEqual(output.count("/cert.pem: "), 1, output)


if __name__ == "__main__":
    unittest.main()
