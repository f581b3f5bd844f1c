"""Settings a typo can't break. The administration pages refuse a value the
daemon could not use: the browser shows the page again with the field named
and what was typed kept, and "Ixta.ini" stays as it was. A stored value never
makes the pages refuse later saves. The daemon itself bounds what a file
written by hand holds and names what it can't use; a gateway's or the debug
relay's port error names its port."""
import base64
import concurrent.futures
import http.client
import imaplib
import os
import re
import socket
import time
import unittest
import urllib.parse

from browsertools import PAGE_SECONDS, BrowserPages, admin_library_files, needs_browser
from ixta import LOOPBACK, Daemon, free_port
from webtools import curl

try:
    from selenium.webdriver.common.by import By
except ImportError:  # reported as a skip below
    pass

PAGES_INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={config}
HttpPort={http}

[127.0.0.1]
AdminTool=1
Configuration=1
HttpServer=1

[HTTPSERVER]
HttpBaseDir=www
"""


@needs_browser
class PagesRefuseWhatTheDaemonCantUseTest(BrowserPages):
    @classmethod
    def setUpClass(cls):
        cls.config, cls.http = free_port(), free_port()
        files = {**admin_library_files(), "www/index.htm": "start"}
        cls.start_session(Daemon(PAGES_INI.format(config=cls.config, http=cls.http), files), cls.config)

    def stored(self):
        with open(self.file("Ixta.ini"), "rb") as f:
            return f.read()

    def open_from_overview(self, page):
        self.load("admin/index")
        self.click(self.browser.find_element(By.CSS_SELECTOR, f'a[href$="load={page}"]'))

    def typed(self, name):
        return self.browser.find_element(By.NAME, name).get_attribute("value")

    def notice(self):
        return self.browser.find_element(By.CSS_SELECTOR, "div.refused").text

    def test_a_refused_field_is_named_keeps_what_was_typed_and_stores_nothing(self):
        before = self.stored()
        self.open_from_overview("admin/portnumbers")
        self.assertIn("Jeder Port von 1 bis 65535", self.browser.page_source)
        self.submit({"T2": "8088", "T13": "25O6"})
        self.assertIn('Konfiguration: "25O6" ist keine Portnummer von 1 bis 65535.', self.notice())
        self.assertEqual((self.typed("T13"), self.typed("T2")), ("25O6", "8088"))
        self.assertEqual(self.stored(), before)

        self.open_from_overview("admin/allgemeine_server_parameter")
        self.submit({"T1": "3000", "C3": True})
        self.assertIn('Anzahl Arbeits-Threads (1 bis 256): "3000" ist keine ganze Zahl von 1 bis 256.',
                      self.notice())
        self.assertEqual(self.typed("T1"), "3000")
        self.assertTrue(self.browser.find_element(By.NAME, "C3").is_selected())
        self.assertEqual(self.stored(), before)

        # Corrected, the same page saves.
        self.assertIn("Die Einstellungen wurden", self.submit({"T1": "256"}))
        self.assertEqual(self.value("SERVERADAPTER", "NumberThreads"), "256")
        self.assertEqual(self.value("ALLGEMEIN", "NoBruteForce"), "1")

    def test_a_configuration_port_saved_for_the_next_start_leaves_the_pages_usable(self):
        # Until the restart the pages answer on the old port; every save there
        # was refused with "400 Bad request" once the stored port differed.
        next_port = free_port()
        self.open_from_overview("admin/portnumbers")
        self.assertIn("Die Einstellungen wurden", self.submit({"T13": str(next_port)}))
        self.assertEqual(self.value("PORTNUMBERS", "ConfigPort"), str(next_port))
        self.open_from_overview("admin/allgemeine_server_parameter")
        self.assertIn("Die Einstellungen wurden", self.submit({"T2": "6"}))
        self.assertEqual(self.value("ALLGEMEIN", "MinPassLenght"), "6")
        self.open_from_overview("admin/portnumbers")
        self.assertIn("Die Einstellungen wurden", self.submit({"T13": str(self.config)}))

    def post_as_another_browser(self, fields):
        connection = http.client.HTTPConnection(LOOPBACK, self.config, timeout=PAGE_SECONDS)
        try:
            connection.request("POST", "/ixta-admin/admin.dll", body=urllib.parse.urlencode(fields),
                               headers={"Content-Type": "application/x-www-form-urlencoded", "Origin": self.origin,
                                        "Authorization": "Basic " + base64.b64encode(b"demo:demo").decode()})
            response = connection.getresponse()
            return response.status, response.read().decode("latin-1")
        finally:
            connection.close()

    def test_saves_from_many_browsers_at_once_keep_each_ones_own(self):
        # Sixteen administrators at a time press "Speichern", half of them
        # with an address that is refused. Every accepted entry is in the file,
        # each refused page brings back what its own sender typed, and nothing
        # refused is stored.
        def post(n):
            refused = n % 2 == 1
            host = f"{'typo' if refused else 'host'}{n}.example"
            address = f"10.0.{n}.{256 if refused else 1}"
            status, page = self.post_as_another_browser(
                {"form": "admin/dns_server_edit", "aftersubmit": "admin/dns_server", "T1": host, "T2": address})
            return n, refused, status, page

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            answers = list(pool.map(post, range(48)))
        for n, refused, status, page in answers:
            self.assertEqual(status, 200, n)
            if not refused:
                self.assertNotIn('class="refused"', page, n)
                continue
            self.assertIn(f"&quot;10.0.{n}.256&quot; ist keine IPv4-Adresse", page)
            self.assertIn(f'keepTyped({{"T1":"typo{n}.example","T2":"10.0.{n}.256"', page)
            # The names and addresses it shows are its own only.
            shown = re.findall(r"(?:typo|host)(\d+)\.example|10\.0\.(\d+)\.", page)
            self.assertEqual({name or address for name, address in shown}, {str(n)})
        stored = self.ini().get("DNSUMLEITUNG", {})
        self.assertEqual({key: value for key, value in stored.items() if key.endswith(".example")},
                         {f"host{n}.example": f"10.0.{n}.1" for n in range(0, 48, 2)})


ANSWERS_INI = """[SERVERADAPTER]
ServerIp=127.0.0.1,10.0.0.1,10.0.0.2
[PORTNUMBERS]
ConfigPort={config}
HttpPort={http}
FtpPort={ftp}
[127.0.0.1]
AdminTool=1
Configuration=1
HttpServer=1
FtpServer=1
[10.0.0.1]
DhcpServer=1
DHCPDnsServer=10.0.0.1
[10.0.0.2]
DHCPRange=1|10.0.0.50|10.0.0.60
[HTTPSERVER]
HttpBaseDir=www
[MAILPARAMETER]
MailBaseDir=mail
[MAILUSER]
User1=anna@ixta.test,anna,annapw,,1,0,,0,0,0,0
"""


@needs_browser
class PagesSayWhatTheyDidNotStoreTest(BrowserPages):
    """A save that stores something else than was typed, or deletes more
    than the field shows, says so on its answer page."""

    @classmethod
    def setUpClass(cls):
        cls.config, cls.http, cls.ftp = free_port(), free_port(), free_port()
        files = {**admin_library_files(), "www/index.htm": "start"}
        ini = ANSWERS_INI.format(config=cls.config, http=cls.http, ftp=cls.ftp)
        cls.start_session(Daemon(ini, files), cls.config)

    def stored(self):
        with open(self.file("Ixta.ini"), "rb") as f:
            return f.read()

    def notice(self, kind):
        return self.browser.find_element(By.CSS_SELECTOR, f"div.{kind}").text

    def test_dns_left_off_without_an_upstream_server_is_named_with_the_dhcp_it_misleads(self):
        self.load("admin/ipbinding")
        page = self.submit({"10.0.0.1/DnsServer": True})
        self.assertIn("Die Einstellungen wurden", page)
        notice = self.notice("notice")
        self.assertIn("Der DNS-Server bleibt aus auf 10.0.0.1:", notice)
        self.assertIn('Seite "DNS-Server"', notice)
        self.assertIn("Der DHCP-Server auf 10.0.0.1 nennt seinen Clients 10.0.0.1 als DNS-Server", notice)
        self.assertEqual(self.value("10.0.0.1", "DnsServer"), "0")

    def test_an_address_list_names_each_section_it_deletes_and_is_never_empty(self):
        self.load("admin/ipconfig")
        before = self.stored()
        self.submit({"T1": " "})
        self.assertIn("IPv4-Adressen des Servers (durch Komma getrennt, etwa 192.168.0.1): "
                      "Das Feld darf nicht leer sein.", self.notice("refused"))
        self.assertEqual(self.stored(), before)
        self.submit({"T1": "127.0.0.1,10.0.0.1,10.0.0.3"})
        self.assertIn("Der Abschnitt [10.0.0.2] wurde gel\xf6scht", self.notice("notice"))
        self.assertNotIn("10.0.0.2", self.ini())
        self.assertIn("10.0.0.1", self.ini())

    def test_two_services_of_one_address_on_one_port_are_refused_naming_both(self):
        self.load("admin/portnumbers")
        before = self.stored()
        self.submit({"T2": str(self.ftp)})
        notice = self.notice("refused")
        self.assertIn(f"HTTP: Port {self.ftp} auf 127.0.0.1 nimmt auch FTP.", notice)
        self.assertIn(f"FTP: Port {self.ftp} auf 127.0.0.1 nimmt auch HTTP.", notice)
        self.assertEqual(self.stored(), before)

    def test_a_dhcp_range_the_server_cant_hand_out_is_refused_and_a_stored_one_says_so(self):
        range_label = "Adressbereich (1|erste|letzte, 2|Name|Adresse, 3|Hardware|Adresse)"
        self.load("admin/dhcp_server", "&Item=10.0.0.1")
        before = self.stored()
        for typed, mask, fault in (
                ("1|10.0.0.150|10.0.0.100", "255.255.255.0",
                 '"1|10.0.0.150|10.0.0.100": die erste Adresse liegt \xfcber der letzten.'),
                ("1|192.168.1.100|192.168.1.150", "255.255.255.0",
                 '"1|192.168.1.100|192.168.1.150": 192.168.1.100 liegt nicht im Netz von 10.0.0.1 '
                 '(Maske 255.255.255.0).')):
            page = self.submit({"T1": "3600", "T6": mask, "range": typed})
            self.assertIn(f"{range_label}: {fault}", self.notice("refused"))
            self.assertNotIn("Die Einstellungen wurden", page)
            self.assertEqual(self.browser.find_element(By.NAME, "range").get_attribute("value"), typed)
            self.assertEqual(self.stored(), before)

        self.load("admin/dhcp_server", "&Item=10.0.0.1")
        page = self.submit({"T1": "3600", "T6": "255.255.255.0", "range": "1|10.0.0.100|10.0.0.150"})
        self.assertIn("Die Einstellungen wurden \xfcbernommen.", self.notice("notice"))
        self.assertIn("<h1>DHCP-Server</h1>", page)
        self.assertEqual(self.value("10.0.0.1", "DHCPRange"), "1|10.0.0.100|10.0.0.150")
        self.assertEqual(self.value("10.0.0.1", "DHCPLeaseTime"), "3600")
        self.assertEqual(self.value("10.0.0.1", "DHCPDnsServer"), "10.0.0.1")

    def test_a_password_shorter_than_the_start_page_says_is_refused(self):
        self.load("admin/index")
        self.assertRegex(self.browser.find_element(By.TAG_NAME, "body").text, r"Mindestl\xe4nge der Passw\xf6rter\s+4")
        before = self.stored()
        self.load("admin/emailbenutzer_anlegen")
        self.assertIn("mindestens 4 Zeichen", self.browser.find_element(By.TAG_NAME, "body").text)
        self.submit({"T1": "bea@ixta.test", "T2": "bea", "T3": "ab"})
        self.assertIn("Passwort: Das Passwort muss mindestens 4 Zeichen haben (eingegeben: 2)", self.notice("refused"))
        self.assertEqual(self.stored(), before)
        self.load("email/pass")
        self.submit({"T1": "anna@ixta.test", "T2": "annapw", "T3": "ab"})
        self.assertIn("Neues Passwort: Das Passwort muss mindestens 4 Zeichen haben", self.notice("refused"))
        self.assertNotIn("Allgemeine Parameter", self.notice("refused"))  # a page mail users can't open
        self.assertEqual(self.value("MAILUSER", "User1"), "anna@ixta.test,anna,annapw,,1,0,,0,0,0,0")
        self.load("email/pass")
        self.assertIn("Die Einstellungen wurden", self.submit({"T1": "anna@ixta.test", "T2": "annapw", "T3": "abcd"}))
        self.assertEqual(self.value("MAILUSER", "User1"), "anna@ixta.test,anna,abcd,,1,0,,0,0,0,0")

    def test_a_missing_web_folder_is_named_and_a_folder_to_protect_must_exist(self):
        self.load("admin/httpserver")
        self.submit({"T1": "wwww"})
        self.assertIn('Den Ordner "wwww" (Feld "Web-Verzeichnis") gibt es nicht', self.notice("notice"))
        self.assertEqual(self.value("HTTPSERVER", "HttpBaseDir"), "wwww")
        self.load("admin/httpserver")
        self.assertNotIn('class="notice"', self.submit({"T1": "www"}))

        self.load("admin/passwort/htaccess")
        self.submit({"T5": "team", "T1": "Team", "T2": "anna", "T3": "secret"})
        self.assertIn('Verzeichnis: "team" ist kein vorhandener Ordner', self.notice("refused"))
        self.assertFalse(os.path.exists(self.file("team")))


SHOWN_INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={config}

[127.0.0.1]
AdminTool=1
Configuration=1

[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
User1=zora@ixta.test,zora,zorapw,Server1,1,0,,0,0,0,0
User2=anna@ixta.test,anna,annapw,Server2,0,1,prog.sh,1,1,1,3

[POP3SERVERS]
Server1=pop.example.org,zorapop,poppw,7,User1,1,0,0,0
Server2=pop2.example.org,annapop,poppw2,-1,User2,0,1,1,2

[SMTPSERVER]
Server1=smtp.example.org,1,Server1,30,0
Server2=smtp2.example.org,2,user,smtppw,1,1

[USERRIGHTSENTRYS]
User1=1,10.0.0.1,10.0.0.9,1,1,0,0,0,1,0,0,,,0,,,0,0,0,0,0
User1Domains=
{more}"""

# Each page with entries of every kind its form stores: a POP-before-SMTP
# account and one with a login, mail users with every switch either way, an
# address range; and the pages whose keys are missing.
SAVED_AS_SHOWN = [
    ("admin/allgemeine_server_parameter", ""), ("admin/user_rights", ""), ("admin/news_server", ""),
    ("admin/isp_smtp_server_anlegen", "Server1"), ("admin/isp_smtp_server_anlegen", "Server2"),
    ("admin/email_users_einfach_anlegen", "User1"), ("admin/email_users_einfach_anlegen", "User2"),
    ("admin/user_rights_edit", "User1"),
]


@needs_browser
class PagesShowWhatIsInEffectTest(BrowserPages):
    """A page shows each stored value where its form stores it back, and for a
    missing key what the daemon uses: saved as shown, nothing changes."""

    @classmethod
    def setUpClass(cls):
        cls.config = free_port()
        files = admin_library_files()
        cls.start_session(Daemon(SHOWN_INI.format(config=cls.config, more=""), files), cls.config)
        for key in ("User1", "User2"):
            os.makedirs(cls.daemon.folder + "/mail/" + key, exist_ok=True)
        cls.rewrites = 0

    def rewrite(self, more):
        """Ixta.ini anew, with a modification time of its own so that it is read again."""
        type(self).rewrites += 1
        self.daemon.write("Ixta.ini", SHOWN_INI.format(config=self.config, more=more))
        stamp = time.time() + 10 * self.rewrites
        os.utime(self.file("Ixta.ini"), (stamp, stamp))

    def body(self):
        return self.browser.find_element(By.TAG_NAME, "body").text

    def test_a_page_saved_as_shown_keeps_what_was_stored_and_what_was_in_effect(self):
        self.rewrite("")
        before = self.ini()
        for page, item in SAVED_AS_SHOWN:
            with self.subTest(page=page, item=item):
                self.load(page, f"&Item={item}" if item else "")
                answer = self.click(self.browser.find_element(By.NAME, "B1"))
                self.assertNotIn('class="refused"', answer)
        after = self.ini()
        changed = {(section, key): (value, after.get(section, {}).get(key))
                   for section, values in before.items() for key, value in values.items()
                   if after.get(section, {}).get(key) != value}
        self.assertEqual(changed, {})
        # Keys that were missing now hold what the daemon used without them.
        self.assertEqual((self.value("ALLGEMEIN", "MinPassLenght"), self.value("USERRIGHTS", "AutoLogoffTime"),
                          self.value("NEWSSERVER", "NewsBaseDir")), ("4", "300", "News"))

    def test_every_page_shows_the_password_minimum_in_effect(self):
        cases = [("MinPassLenght=100", "100", "4"), ("MinPassLenght=abc", "abc", "4"),
                 ("MinPassLenght=", "4", "4"), ("MinPassLenght=7", "7", "7")]
        for stored, field, applied in cases:
            with self.subTest(stored=stored):
                self.rewrite(f"[ALLGEMEIN]\n{stored}\n")
                self.load("admin/allgemeine_server_parameter")
                self.assertEqual(self.browser.find_element(By.NAME, "T2").get_attribute("value"), field)
                self.load("admin/index")
                self.assertRegex(self.body(), rf"Mindestl\xe4nge der Passw\xf6rter\s+{applied}\b")
                for page in ("admin/emailbenutzer_anlegen", "email/pass"):
                    self.load(page)
                    self.assertIn(f"mindestens {applied} Zeichen", self.body())

    def test_a_button_that_does_not_save_says_what_it_does(self):
        for page, label in (("email/logon", "Anmelden"), ("admin/passwort/htpasswd&Item=www", "Entfernen")):
            with self.subTest(page=page):
                self.load(page)
                self.assertEqual(self.browser.find_element(By.NAME, "B1").get_attribute("value"), label)

    def test_the_overview_shows_the_ports_in_effect(self):
        self.rewrite("")
        self.load("admin/index")
        shown = {name: self.browser.find_element(By.NAME, name).get_attribute("value") for name in ("T2", "T3")}
        self.assertEqual(shown, {"T2": str(self.config), "T3": "80"})


GUARD_INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4
[PORTNUMBERS]
ConfigPort={config}
ImapServerPort={imap}
[127.0.0.1]
AdminTool=1
Configuration=1
ImapServer=1
[MAILPARAMETER]
MailBaseDir=mail
[MAILUSER]
User1=anna@ixta.test,anna,annapw,,1,0,,0,0,0,0
"""

GUARD_BOX = "//tr[td[starts-with(normalize-space(.), 'Schutz gegen Passwort-Raten ausschalten')]]//input"


@needs_browser
class LoginGuardBoxTest(BrowserPages):
    """The box on "Allgemeine Parameter" does what its label says: ticked,
    the login guard is off after the restart; cleared, it is on."""

    @classmethod
    def setUpClass(cls):
        cls.config, cls.imap = free_port(), free_port()
        files = {**admin_library_files(), "Settings.ini": "[IMAPFLAGS]\r\n"}
        cls.start_session(Daemon(GUARD_INI.format(config=cls.config, imap=cls.imap), files), cls.config)

    def imap_login(self, password):
        """The server's answer to one LOGIN: "OK" or the text of its NO."""
        client = imaplib.IMAP4(LOOPBACK, self.imap, timeout=PAGE_SECONDS)
        try:
            return client.login("anna", password)[0]
        except imaplib.IMAP4.error as refused:
            return str(refused)
        finally:
            client.shutdown()

    def save_guard_box(self, ticked):
        self.load("admin/allgemeine_server_parameter")
        box = self.browser.find_element(By.XPATH, GUARD_BOX)
        self.assertEqual(box.get_attribute("type"), "checkbox")
        if box.is_selected() != ticked:
            box.click()
        self.assertIn("Die Einstellungen wurden", self.click(self.browser.find_element(By.NAME, "B1")))
        self.daemon.stop()
        self.daemon.start()

    def test_the_box_switches_the_guard_off_as_its_label_says(self):
        self.save_guard_box(True)
        for _ in range(5):
            self.assertIn("wrong username/password", self.imap_login("falsch"))
        self.assertEqual(self.imap_login("annapw"), "OK")
        self.assertNotIn("Anmeldung gesperrt", self.daemon.log())

        self.save_guard_box(False)
        for _ in range(3):
            self.assertIn("wrong username/password", self.imap_login("falsch"))
        self.assertIn("too many failed logins", self.imap_login("annapw"))
        self.assertTrue(self.daemon.wait_for_log("Anmeldung gesperrt nach 3 falschen Passw"))


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind((LOOPBACK, port))
            return True
        except OSError:
            return False


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


class DaemonBoundsWhatAFileHoldsTest(unittest.TestCase):
    def setUp(self):
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.close()

    def start(self, ini):
        self.daemon = Daemon(ini, {"www/index.htm": "start"})
        self.daemon.start()

    def console(self):
        self.daemon.stop()
        return self.daemon.output()

    def test_worker_count_and_ports_it_cant_use_are_bounded_and_named(self):
        if not port_is_free(2506):
            self.skipTest("port 2506, the default configuration port, is in use")
        http = free_port()
        self.start(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=3000\n"
                   f"[PORTNUMBERS]\nConfigPort=25O6\nHttpPort={http}\n"
                   f"[127.0.0.1]\nConfiguration=1\nHttpServer=1\n[HTTPSERVER]\nHttpBaseDir=www\n")
        self.assertLess(thread_count(self.daemon.process.pid), 300)
        self.assertEqual(curl(f"http://{LOOPBACK}:{http}/index.htm"), b"start")
        # The pages are where the daemon says: the default port, not port 25.
        with socket.create_connection((LOOPBACK, 2506), timeout=PAGE_SECONDS):
            pass
        lines = ('[SERVERADAPTER] NumberThreads="3000" ist keine Zahl von 1 bis 256; benutzt wird 256.',
                 '[PORTNUMBERS] ConfigPort="25O6" ist keine Portnummer von 1 bis 65535; benutzt wird der '
                 'Standardport 2506.')
        log, console = self.daemon.log(), self.console()
        for line in lines:
            self.assertIn(line, log)
            self.assertIn(line, console)

    def test_a_gateway_and_the_debug_relay_name_the_port_they_could_not_open(self):
        http = free_port()
        with socket.socket() as gateway_port, socket.socket() as relay_port:
            for held in (gateway_port, relay_port):
                held.bind((LOOPBACK, 0))
                held.listen()
            gateway, relay = gateway_port.getsockname()[1], relay_port.getsockname()[1]
            self.start(f"[SERVERADAPTER]\nServerIp=127.0.0.1\n[PORTNUMBERS]\nHttpPort={http}\n"
                       f"[127.0.0.1]\nHttpServer=1\nExtraGateways=1\nDebugBridge=1\n[HTTPSERVER]\nHttpBaseDir=www\n"
                       f"[TCPGATEWAY]\nGate1={gateway},127.0.0.1,{http}\n"
                       f"[DEBUGBRIDGE]\nVonPort={relay}\nNachHost=127.0.0.1\nNachPort={http}\n")
            console = self.console()
        self.assertIn("beim Start einer Gatway-Ports.\n", console)
        self.assertIn(f" : ExtraGateways 127.0.0.1 TCP port {gateway}: in use by another program\n", console)
        self.assertIn("beim Start des Debugbridge-Ports.\n", console)
        self.assertIn(f" : DebugBridge 127.0.0.1 TCP port {relay}: in use by another program\n", console)

    def test_a_start_failure_names_the_address_the_port_and_the_reason(self):
        # 10.99.0.1 is no address of this machine (of the test's namespace);
        # FTP is given the web server's port; [10.0.0.7] is no adapter's.
        http, dhcp = free_port(), free_port()
        self.start(f"[SERVERADAPTER]\nServerIp=127.0.0.1,10.99.0.1\n[PORTNUMBERS]\nHttpPort={http}\nFtpPort={http}\n"
                   f"DhcpServerPort={dhcp}\n[127.0.0.1]\nHttpServer=1\nFtpServer=1\nDhcpServer=1\n"
                   f"[10.99.0.1]\nHttpServer=1\n[10.0.0.7]\nHttpServer=1\n[HTTPSERVER]\nHttpBaseDir=www\n")
        console = self.console()
        self.assertIn("10049 aufgetreten beim Start des Http-Ports.\n", console)
        self.assertIn(f" : HttpServer 10.99.0.1 TCP port {http}: this machine has no such address\n", console)
        self.assertIn("10048 aufgetreten beim Start des Ftp-Ports.\n", console)
        self.assertIn(f" : FtpServer 127.0.0.1 TCP port {http}: in use by this daemon's HttpServer\n", console)
        self.assertEqual(console.count("[10.0.0.7]"), 1)
        self.assertIn('Abschnitt [10.0.0.7] in "Ixta.ini": die Adresse steht nicht in [SERVERADAPTER] ServerIp',
                      console)
        # A first start without a lease file is no failure to open one.
        self.assertNotIn("OpenFile fehlgeschlagen", console)


if __name__ == "__main__":
    unittest.main()
