"""The administration pages end to end: headless Chromium, driven through
Selenium, fills and submits the real templates against the daemon with the
real library; the deciphered "Ixta.ini" and the written files are checked."""
import http.server
import os
import threading
import unittest

from browsertools import BrowserPages, admin_library_files, needs_browser
from ixta import LOOPBACK, Daemon, free_port, ixta_ini, wait_until
from webtools import curl

try:
    from selenium.webdriver.common.by import By
except ImportError:  # reported as a skip below
    pass

SHOTS = os.path.join(os.path.dirname(os.environ.get("IXTAD", "/tmp/x")), "admin-screenshots")

INI = """[SERVERADAPTER]
ServerIp=127.0.0.1,10.9.9.9,10.8.8.8
NumberThreads=4

[PORTNUMBERS]
ConfigPort={config}
HttpPort={http}

[127.0.0.1]
AdminTool=1
Configuration=1
HttpServer=1

[10.8.8.8]
Leftover=1

[ALLGEMEIN]
MinPassLenght="><script>window.hacked=1</script>

[HTTPSERVER]
HttpBaseDir=www
UseStdDokumente=1
StdDokumente=index.htm

[MIMETYPE]
htm=text/html
txt=text/plain

[DNSPARAMETER]
DnsServer=10.20.30.40

[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
User1=zora@ixta.test,zora,zorapw,,1,0,,0,0,0,0
User2=anna@ixta.test,anna,annapw,,1,0,,0,0,0,0
User3=bob@ixta.test,bob,bobpw,,1,0,,0,0,0,0

[POP3SERVERS]
Server1=pop.example.org,annapop,poppw,7,User2,1,0,0,0

[UMLEITUNG]
bob@ixta.test=anna@ixta.test,0,1

[TCPGATEWAY]
Gate1=8000,<script>window.hacked=2</script>",80,1
"""


# Each form: the page (and Item) it is loaded as, what is filled in, and the
# keys the submit must leave in "Ixta.ini".
FORMS = [
    ("admin/allgemeine_server_parameter", "", {"T1": "6", "C3": True, "T2": "5"},
     {("SERVERADAPTER", "NumberThreads"): "6", ("ALLGEMEIN", "NoBruteForce"): "1", ("ALLGEMEIN", "MinPassLenght"): "5"}),
    ("admin/portnumbers", "", {"T16": "1119", "T5": "1110"},
     {("PORTNUMBERS", "NntpServerPort"): "1119", ("PORTNUMBERS", "PopServerPort"): "1110"}),
    ("admin/loggfiles", "", {"T1": "512", "T12": "64"}, {("LOGFILES", "Server.log"): "512", ("LOGFILES", "Dns.log"): "64"}),
    ("admin/proxy", "", {"C3": True, "T1": "cache", "filt": "one.so,two.so"},
     {("PROXYSERVER", "UseCache"): "1", ("PROXYSERVER", "CacheDir"): "cache", ("ISAPIFILTERPROXY", "Item1"): "two.so"}),
    ("admin/httpserver", "", {"T4": "index.htm,start.htm", "T3": "30"},
     {("HTTPSERVER", "StdDokumente"): "index.htm,start.htm", ("HTTPSERVER", "MaxExecutionTime"): "30"}),
    ("admin/virtuellen_host_anlegen", "", {"T1": "host.test", "T2": "vhost", "R1": "0"}, {("HTTPHOST", "host.test"): "vhost,0"}),
    ("admin/execute_anlegen", "", {"T1": "pl", "T2": "perl"}, {("EXECUTE", "pl"): "perl"}),
    ("admin/virtuelles_verzeichnis_anlegen", "", {"T1": "/docs", "T2": "www/docs"}, {("HTTPSERVER", "Dir1"): "/docs,www/docs"}),
    ("admin/ftp_users", "", {"T1": "7", "T2": "50000-50009"},
     {("FTPSERVER", "MaxConnections"): "7", ("FTPSERVER", "PassivePorts"): "50000-50009"}),
    ("admin/ftp_user_anlegen", "", {"T1": "eve", "T2": "evepw", "C1": True, "T3": "ftp"}, {("FTPUSER", "eve"): "evepw,1,0,0,ftp"}),
    ("admin/dhcp_server", "", {"T1": "3600", "range": "1|10.9.9.100|10.9.9.200"},
     {("10.9.9.9", "DHCPLeaseTime"): "3600", ("10.9.9.9", "DHCPRange"): "1|10.9.9.100|10.9.9.200"}),
    ("admin/dns_server", "", {"T1": "a.root", "C1": True}, {("DNSPARAMETER", "RootNsServers"): "a.root", ("DNSPARAMETER", "DailForDns"): "1"}),
    ("admin/dns_server_edit", "", {"T1": "intern.test", "T2": "10.1.2.3"}, {("DNSUMLEITUNG", "intern.test"): "10.1.2.3"}),
    ("admin/sntp_server", "", {"T1": "ntp.example.org", "R1": "3"},
     {("SNTPSERVER", "ReferenzServer"): "ntp.example.org", ("SNTPSERVER", "OnceAWeak"): "1", ("SNTPSERVER", "Never"): "0"}),
    ("admin/mime_type", "", {"S1": "htm=text/html\ncss=text/css"}, {("MIMETYPE", "css"): "text/css", ("MIMETYPE", "txt"): None}),
    ("admin/generelle_email_parameter", "", {"T2": "2048", "C8": True},
     {("MAILPARAMETER", "MaximalMailSize"): "2048", ("MAILPARAMETER", "SmtpAuthentifizierung"): "1",
      ("MAILPARAMETER", "VirusScanner"): "UserScanner", ("MAILPARAMETER", "MailBaseDir"): "mail"}),
    ("admin/weekscheduler", "", {"C8": True, "C2": True, "T3": "08:00"},
     {("MAILPARAMETER", "UseShedular"): "1", ("MAILPARAMETER", "SchedularDays"): "0,1,0,0,0,0,0",
      ("MAILPARAMETER", "SchedularTimeFrom1"): "08:00"}),
    ("admin/pop3_servers", "", {"C2": True, "T1": "20"},
     {("SPAMSETTINGS", "UseExternalSpamFilter"): "1", ("SPAMSETTINGS", "LinesToDownload"): "20"}),
    ("admin/isp_smtp_server_anlegen", "", {"T1": "smtp.example.org", "D1": "2", "T2": "user", "T3": "smtppw"},
     {("SMTPSERVER", "Server1"): "smtp.example.org,2,user,smtppw,0,0"}),
    ("admin/email_verteilung", "", {"T1": "verteilen.sh", "C4": True},
     {("MAILPARAMETER", "VerteilenCmdLine"): "verteilen.sh", ("MAILPARAMETER", "SearchResivedField"): "1"}),
    ("admin/email_usergroupedit", "", {"T1": "team", "S1": "zora@ixta.test, anna@ixta.test"},
     {("MAILUSERGROUP", "team"): "User1,User2"}),
    ("admin/umleitungs_edit", "", {"D1": "zora@ixta.test", "T1": "x@example.org", "D3": "1", "C1": True},
     {("UMLEITUNG", "zora@ixta.test"): "x@example.org,1,1"}),
    ("admin/bcc_send_edit", "", {"D1": "zora@ixta.test", "S1": "boss@example.org"}, {("BCCSEND", "zora@ixta.test"): "boss@example.org"}),
    ("admin/bcc_recive_edit", "", {"D1": "anna@ixta.test", "S1": "boss@example.org"},
     {("BCCRECIVE", "anna@ixta.test"): "boss@example.org"}),
    ("admin/email_alias_edit", "", {"T1": "info@ixta.test", "D1": "zora@ixta.test"}, {("MAILALIAS", "info@ixta.test"): "zora@ixta.test"}),
    ("admin/extra_tcpgateway", "", {"T1": "9000", "T2": "host.test", "T3": "80", "C1": True}, {("TCPGATEWAY", "Gate2"): "9000,host.test,80,1"}),
    ("admin/extra_udpgateway", "", {"T1": "9053", "T2": "dns.test", "T3": "53"}, {("UDPGATEWAY", "Gate1"): "9053,dns.test,53,0"}),
    ("admin/user_rights", "", {"C1": True, "T1": "30"}, {("USERRIGHTS", "ActivateUserRights"): "1", ("USERRIGHTS", "AutoLogoffTime"): "30"}),
    ("admin/user_rights_edit", "", {"R1": "0", "T1": "joe", "T2": "joepw", "C1": True, "S1": "intern.test"},
     {("USERRIGHTSENTRYS", "User1Domains"): "intern.test"}),
    ("admin/news_server", "", {"T1": "news", "T2": "500"}, {("NEWSSERVER", "NewsBaseDir"): "news", ("NEWSSERVER", "MaxArtikel"): "500"}),
    ("admin/news_import", "", {"T1": "de.import", "T2": "Import", "T6": "news.example.org", "T5": "u", "T3": "p", "T4": "119"},
     {("IMPORTNEWSGROUP", "de.import"): "news.example.org,u,p,0,119"}),
    ("admin/rasparameter", "", {"T3": "120", "C1": True}, {("RASPARAMETER", "RasTimeOut"): "120", ("RASPARAMETER", "UseRas"): "1"}),
    ("admin/ipbinding", "", {"10.9.9.9/ExtraGateways": True, "10.9.9.9/PopServer": True},
     {("10.9.9.9", "ExtraGateways"): "1", ("10.9.9.9", "SmtpServer"): "1", ("10.9.9.9", "HttpServer"): "0"}),
    ("admin/ipconfig", "", {"T1": "127.0.0.1,10.9.9.9"},
     {("SERVERADAPTER", "ServerIp"): "127.0.0.1,10.9.9.9", ("10.8.8.8", "Leftover"): None, ("10.9.9.9", "ExtraGateways"): "1"}),
]


class OtherSite(http.server.BaseHTTPRequestHandler):
    """A page of another origin whose image points at a delete link."""
    target = ""

    def do_GET(self):
        body = f'<html><body><img src="{self.target}"></body></html>'.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@needs_browser
class AdminPagesTest(BrowserPages):
    @classmethod
    def setUpClass(cls):
        cls.config, cls.http = free_port(), free_port()
        files = admin_library_files()
        files["www/index.htm"] = "start"
        files["www/secret/file.txt"] = "geheim"
        files["mail/Uidl.adb"] = "pop.example.org annapop u1 01.01.2024\r\n"
        daemon = Daemon(INI.format(config=cls.config, http=cls.http), files)
        for key in ("User1", "User2", "User3"):
            os.makedirs(os.path.join(daemon.folder, "mail", key))
        cls.start_session(daemon, cls.config)
        os.makedirs(SHOTS, exist_ok=True)

    # ---- tests --------------------------------------------------------------------

    def test_01_start_page_and_screenshots(self):
        for page in ("admin/index", "admin/email_users", "admin/emailbenutzer_anlegen", "admin/pop3_servers", "email/logon"):
            source = self.load(page)
            self.assertNotIn("Seite nicht gefunden", source, page)
            self.browser.save_screenshot(os.path.join(SHOTS, page.replace("/", "_") + ".png"))
        self.assertIn("Ixta Server Administration", self.load("admin/index"))

    def test_02_every_form_saves_its_keys(self):
        for page, item, fields, expected in FORMS:
            with self.subTest(page=page):
                self.load(page, f"&Item={item}" if item else "")
                source = self.submit(fields)
                self.assertNotIn("Seite nicht gefunden", source)
                self.assertNotIn("Fehler", self.browser.title)
                ini = self.ini()
                for (section, key), value in expected.items():
                    self.assertEqual(ini.get(section, {}).get(key), value, f"[{section}] {key}")

    def test_03_configuration_text_is_shown_as_text(self):
        self.load("admin/extra_gateways")
        self.assertIsNone(self.browser.execute_script("return window.hacked"))
        self.assertIn('<script>window.hacked=2</script>"', self.browser.find_element(By.TAG_NAME, "body").text)
        self.load("admin/index")
        self.assertIsNone(self.browser.execute_script("return window.hacked"))

    def test_04_error_routes(self):
        self.load("admin/extra_tcpgateway")
        self.submit({"T1": "8000", "T2": "x", "T3": "1"})
        self.assertIn("anderes Gateway", self.browser.page_source)
        self.load("admin/emailbenutzer_anlegen")
        self.submit({"T1": "ANNA@ixta.test", "T2": "neu", "T3": "neupw"})
        self.assertIn("hat diese Adresse bereits", self.browser.page_source)
        self.assertNotIn("neu", str(self.ini()["MAILUSER"]))
        # Its name and port are on another page: ticked without them, the
        # proxy would go direct without a word.
        self.load("admin/proxy")
        self.assertIn("kein Master-Proxy eingetragen", self.submit({"C1": True}))
        self.assertNotEqual(self.value("PROXYSERVER", "UseMasterProxy"), "1")

    def test_05_sorted_list_and_mail_user_delete(self):
        text = self.load("admin/email_users", "&sort=A")
        self.assertLess(text.index("anna@ixta.test"), text.index("bob@ixta.test"))
        self.assertLess(text.index("bob@ixta.test"), text.index("zora@ixta.test"))
        self.load("admin/emailbenutzer_anlegen")
        self.submit({"T1": "temp@ixta.test", "T2": "temp", "T3": "temppw", "S1": "Bin im Urlaub"})
        key = next(k for k, v in self.ini()["MAILUSER"].items() if v.startswith("temp@"))
        with open(self.file(f"mail/{key}/Responder.msg"), "rb") as f:
            self.assertIn(b"Bin im Urlaub", f.read())
        self.assertTrue(os.path.exists(self.file(f"mail/{key}/temp@ixta.test")))
        self.load("admin/email_users")
        self.browser.find_element(By.CSS_SELECTOR, f'a[href*="delete={key}&"]').click()
        self.accept_alert()
        wait_until(lambda: key not in self.ini().get("MAILUSER", {}), timeout=5)
        self.assertNotIn(key, self.ini()["MAILUSER"])
        self.assertFalse(os.path.exists(self.file(f"mail/{key}")))

    def test_06_gateway_delete_link(self):
        self.load("admin/extra_udpgateway")
        self.submit({"T1": "9999", "T2": "gone.test", "T3": "1"})
        key = next(k for k, v in self.ini()["UDPGATEWAY"].items() if v.startswith("9999,"))
        self.load("admin/extra_gateways")
        self.browser.find_element(By.CSS_SELECTOR, f'a[href*="delete={key}&form=admin/extra_udpgateway"]').click()
        self.accept_alert()
        wait_until(lambda: key not in self.ini().get("UDPGATEWAY", {}), timeout=5)
        self.assertNotIn(key, self.ini().get("UDPGATEWAY", {}))

    def test_07_self_service(self):
        self.load("email/logon")
        self.submit({"T1": "anna@ixta.test", "T2": "falsch", "page": "umleitung_user"})
        self.assertIn("Passwort ist falsch", self.browser.page_source)
        self.load("email/logon")
        self.submit({"T1": "anna@ixta.test", "T2": "annapw", "page": "umleitung_user"})
        self.assertIn("Meine Weiterleitung", self.browser.page_source)
        self.submit({"T1": "bob@ixta.test", "D3": "1", "C1": True})  # bob forwards to anna: a loop
        self.assertIn("zur&uuml;ck zum Absender".replace("&uuml;", "ü"), self.browser.find_element(By.TAG_NAME, "body").text)
        self.assertNotIn("anna@ixta.test", self.ini().get("UMLEITUNG", {}))
        self.load("email/logon")
        self.submit({"T1": "anna@ixta.test", "T2": "annapw", "page": "umleitung_user"})
        self.submit({"T1": "extern@example.org", "D3": "1", "C1": True})
        self.assertEqual(self.value("UMLEITUNG", "anna@ixta.test"), "extern@example.org,1,1")

        self.load("email/logon")
        self.submit({"T1": "anna@ixta.test", "T2": "annapw", "page": "responder"})
        self.submit({"C1": True, "S1": "Ich bin im Urlaub."})
        self.assertEqual(self.value("MAILUSER", "User2").split(",")[8], "1")
        with open(self.file("mail/User2/Responder.msg"), "rb") as f:
            self.assertEqual(f.read().replace(b"\r\n", b"\n"), b"Ich bin im Urlaub.")

        self.load("email/pass")
        self.submit({"T1": "anna@ixta.test", "T2": "annapw", "T3": "neupw"})
        self.assertEqual(self.value("MAILUSER", "User2").split(",")[2], "neupw")

    def test_08_protected_folder(self):
        url = f"http://{LOOPBACK}:{self.http}/secret/file.txt"
        self.assertEqual(curl(url), b"geheim")
        self.load("admin/passwort/htaccess")
        self.submit({"R1": "dir", "T5": "www/secret", "T1": "Geheim", "T2": "web", "T3": "webpw"})
        self.assertTrue(wait_until(lambda: curl("-o", "/dev/null", "-w", "%{http_code}", url) == b"401"))
        self.assertEqual(curl("-u", "web:webpw", url), b"geheim")
        self.load("admin/passwort/htpasswd", "&Item=www/secret")
        self.assertIn("web", self.browser.find_element(By.TAG_NAME, "pre").text)
        self.submit({"T2": "web"})
        for name in ("www/secret/.htpasswd", "www/secret/.htaccess"):
            self.assertTrue(wait_until(lambda: not os.path.exists(self.file(name)), 10), name)
        self.assertTrue(wait_until(lambda: curl(url) == b"geheim"))

    def test_09_news_groups_and_their_folders(self):
        self.load("admin/newsgroup_edit")
        self.submit({"T1": "de.test", "T2": "Testgruppe", "C1": True})
        self.assertTrue(os.path.isdir(self.file("news/de.test")))
        self.load("admin/news_server")
        self.assertIn("Testgruppe", self.browser.page_source)
        self.browser.find_element(By.CSS_SELECTOR, "a[href*=\"Abfrage('3','de.test')\"]").click()
        self.accept_alert()
        self.assertTrue(wait_until(lambda: not os.path.exists(self.file("news/de.test")), timeout=5))

    def test_10_renaming_a_pop3_account_renames_its_uidl_records(self):
        self.load("admin/isp_pop3_server_anlegen", "&Item=Server1")
        self.submit({"T2": "anna2"})
        self.assertTrue(self.value("POP3SERVERS", "Server1").startswith("pop.example.org,anna2,poppw,7,User2"))
        with open(self.file("mail/Uidl.adb"), "rb") as f:
            self.assertEqual(f.read(), b"pop.example.org anna2 u1 01.01.2024\r\n")

    def test_11_a_page_of_another_origin_deletes_nothing(self):
        OtherSite.target = f"{self.origin}/ixta-admin/admin.dll?delete=User1&form=admin/email_users&aftersubmit=admin/email_users"
        server = http.server.HTTPServer((LOOPBACK, 0), OtherSite)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            self.browser.get(f"http://{LOOPBACK}:{server.server_port}/")
            self.browser.execute_script("return document.images[0].complete")
        finally:
            server.shutdown()
        self.assertIn("User1", self.ini()["MAILUSER"])
        self.assertTrue(os.path.isdir(self.file("mail/User1")))

    def test_12_an_imported_group_saved_as_shown_keeps_its_password_and_a_form_saves_whole(self):
        def stored():
            with open(self.file("news/Import.adb"), "rb") as f:
                return self.value("IMPORTNEWSGROUP", "de.import"), f.read()

        before = stored()
        self.assertEqual(before[0], "news.example.org,u,p,0,119")
        self.load("admin/news_import", "&Item=de.import")
        self.assertIn("Die Einstellungen wurden", self.submit({}))
        self.assertEqual(stored(), before)
        # The stored password goes while the page is open: the stars stand
        # for nothing, so nothing of the form is stored, and the page says why.
        self.load("admin/news_import", "&Item=de.import")
        changed = ixta_ini(self.daemon.folder, "set", "IMPORTNEWSGROUP", "de.import", "news.example.org,u",
                           env={"IXTA_LOCK_DIR": self.daemon.folder})
        self.assertEqual(changed.returncode, 0, changed.stderr)
        before = stored()
        answer = self.submit({"T2": "Neue Beschreibung", "C2": True})
        self.assertIn("Zu den Sternen ist kein Passwort gespeichert", answer)
        self.assertNotIn("Die Einstellungen wurden", answer)
        self.assertEqual(stored(), before)


if __name__ == "__main__":
    unittest.main()
