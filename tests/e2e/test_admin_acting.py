"""Every request of the configuration port that acts (the restart, the
dial-up commands, a save, a delete link) is taken only from the pages' own
origin: another website that sends the administrator's browser there, with
his login cached, is refused with a page that says why, and nothing happens.
curl sends what a browser sends; the browser itself is in test_admin_saves."""
import os
import re
import unittest

from browsertools import ADMIN_DLL, admin_library_files
from ixta import IXTA_INI, LOOPBACK, Daemon, free_port, wait_until
from webtools import curl

ACCOUNT = "0,guest,pw,1,1,1,1,1,0,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0"

# Each acting request, as the pages (or a user's bookmark of the command
# pages) send it; the restart comes last in the test that carries them out.
ACTING = (
    ("dial", "/ixta_dail"),
    ("log in", "/ixta_login?to=/&user=guest&password=pw"),
    ("hang up", "/ixta_logout"),
    ("fetch mail", "/ixta_mail"),
    ("fetch news", "/ixta_news"),
    ("save", "/ixta-admin/admin.dll?form=admin/allgemeine_server_parameter&T1=4&T2=7"),
    ("delete", "/ixta-admin/admin.dll?delete=Gate1&form=admin/extra_tcpgateway&aftersubmit=admin/extra_gateways"),
    ("restart", "/ixta-admin/admin/index.htm?Restart=True"),
)


@unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")
class ActingRequestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.origin = f"http://{LOOPBACK}:{cls.port}"
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={cls.port}

[ALLGEMEIN]
MinPassLenght=4

[TCPGATEWAY]
Gate1={free_port()},192.0.2.1,80

[USERRIGHTS]
ActivateUserRights=1

[USERRIGHTSENTRYS]
User1={ACCOUNT}

[RASPARAMETER]
UseRas=1
RasNrOfRetryes=1
RasTimeOut=600
RasConn1=Provider,user,secret,,,1,1,1,1,1,1,1,00:00,23:59,,#1
""", admin_library_files())
        cls.dialer = os.path.join(cls.daemon.folder, "dialer")
        os.mkdir(cls.dialer)
        try:
            cls.daemon.start(env={"IXTA_DIALER": "script:" + cls.dialer})
        except Exception:
            cls.daemon.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def ask(self, path, *fields):
        """Status and page of a GET with the administrator's login and the fields."""
        args = ["-u", "demo:demo", "-w", "\n%{http_code}"]
        for field in fields:
            args += ["-H", field]
        answer = curl(*args, self.origin + path).decode("latin-1")
        page, _, status = answer.rpartition("\n")
        return status, page

    def dials(self):
        try:
            with open(os.path.join(self.dialer, "calls.log")) as f:
                return f.read().count("dial Provider")
        except FileNotFoundError:
            return 0

    def starts(self):
        return self.daemon.log().count("Server gestartet")

    def test_1_from_another_site_each_is_refused_and_nothing_happens(self):
        foreign = (
            # A link or a navigation on another site: its Referer, and the browser's word.
            ("Referer: http://evil.example/page.html", "Sec-Fetch-Site: cross-site"),
            # A form on another site.
            ("Origin: http://evil.example", "Sec-Fetch-Site: cross-site"),
            # A page of the web port on the same machine.
            (f"Referer: http://{LOOPBACK}:{free_port()}/", "Sec-Fetch-Site: same-site"),
            # A page that sends no Referer; a typed or bookmarked address.
            ("Sec-Fetch-Site: cross-site",),
            (),
        )
        ini = self.daemon.ini_text()
        for name, path in ACTING:
            for fields in foreign:
                with self.subTest(request=name, fields=fields):
                    status, page = self.ask(path, *fields)
                    self.assertEqual(status, "403", page)
                    self.assertIn("abgelehnt", page)
                    self.assertRegex(page, "kam nicht von einer Seite dieses Konfigurations-Ports")
        self.assertIn('Referer &quot;http://evil.example/page.html&quot;', self.ask(ACTING[0][1], *foreign[0])[1])
        self.assertFalse(wait_until(lambda: self.starts() > 1, timeout=3), self.daemon.log())
        self.assertEqual(self.dials(), 0)
        self.assertEqual(self.daemon.ini_text(), ini)
        self.assertNotIn("guest", self.daemon.log("user.log"))
        # The refusal is told in the log too.
        self.assertIn("Konfiguration: 127.0.0.1: Der Auftrag kam nicht von einer Seite", self.daemon.log())

    def test_2_from_the_pages_own_origin_each_acts(self):
        own = (f"Referer: {self.origin}/ixta-admin/admin.dll?load=admin/index", "Sec-Fetch-Site: same-origin")
        for name, path in ACTING:
            with self.subTest(request=name):
                status, page = self.ask(path, *own)
                self.assertEqual(status, "200", page)
        self.assertGreaterEqual(self.dials(), 1)
        self.assertTrue(self.daemon.wait_for_log("guest", name="user.log"))
        ini = self.daemon.ini_text()
        self.assertIn("MinPassLenght=7", ini)
        self.assertIsNone(re.search(r"^Gate1=", ini, re.M))
        self.assertTrue(wait_until(lambda: self.starts() == 2, timeout=60), self.daemon.log())


if __name__ == "__main__":
    unittest.main()
