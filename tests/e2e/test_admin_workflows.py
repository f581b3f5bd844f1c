"""The administration as an administrator uses it: headless Chromium starts
from the overview, opens a list page, presses "Neu" (or an entry's edit link),
fills the edit page, presses "Speichern" and follows "Weiter"; then the
running daemon must do what the page said: the new FTP user logs in and, with
no right to store, cannot upload, PASV announces the chosen address, a new
mail user receives mail, DNS still answers with an upstream server of seven
characters, and a saved "Dienste je Adresse" page leaves every service
answering after a restart. Every page's console must be free of script errors."""
import ftplib
import glob
import io
import os
import re
import subprocess
import unittest

from browsertools import PAGE_SECONDS, BrowserPages, admin_library_files, needs_browser
from dnstools import dig_short
from ftptools import Control
from ixta import LOOPBACK, Daemon, free_port, wait_until
from webtools import curl

try:
    from selenium.webdriver.common.by import By
except ImportError:  # reported as a skip below
    pass

INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={config}
HttpPort={http}
FtpPort={ftp}
SmtpServerPort={smtp}
PopServerPort={pop}
DnsPort={dns}
NntpServerPort={nntp}

[127.0.0.1]
AdminTool=1
Configuration=1
HttpServer=1
FtpServer=1
SmtpServer=1
PopServer=1
DnsServer=1
NntpServer=1

[HTTPSERVER]
HttpBaseDir=www
UseStdDokumente=1
StdDokumente=index.htm

[MIMETYPE]
htm=text/html
txt=text/plain

[FTPUSER]
keeper=keeperpw,0,0,0,{folder}/ftp,pub={folder}/pub

[DNSPARAMETER]
DnsServer=10.20.30.40

[MAILPARAMETER]
MailBaseDir=mail

[NEWSSERVER]
NewsBaseDir=news
"""

FILES = {
    "www/index.htm": "start",
    "www/hello.sh": 'echo "Content-Type: text/plain"\necho\necho cgi-ok\n',
    "vhost/index.htm": "virtual",
    "docs/file.txt": "docs",
    "ftp/welcome.txt": "welcome",
    "pub/shared.txt": "shared",
}


def new_button(edit):
    """A list page's "Neu" button for the entry kind `edit` (whatever its script calls)."""
    return f"input[type=button][value=Neu][onclick*=\"('{edit}','')\"]"


def new_link(page):
    return f'a[href$="load={page}"]'


def edit_link(edit, key):
    return f"a[href^=\"javascript:\"][href*=\"('{edit}','{key}')\"]"


# Each case: what it stands for, the list page opened from the overview, what
# is clicked there to reach the edit page (nothing: the list page's own form
# is filled), the fields filled, the page "Weiter" leads to, and the check of
# the daemon's behaviour.
CASES = [
    ("read-only FTP user", "admin/ftp_users", (new_button(1),),
     {"T1": "reader", "T2": "readpw", "T3": "{folder}/ftp"}, "admin/ftp_users", "check_ftp_reader"),
    ("FTP user who may store", "admin/ftp_users", (new_button(1),),
     {"T1": "writer", "T2": "writepw", "C1": True, "T3": "{folder}/ftp"}, "admin/ftp_users", "check_ftp_writer"),
    ("FTP user edited", "admin/ftp_users", (edit_link(1, "keeper"),), {"T2": "keeper2"}, "admin/ftp_users",
     "check_ftp_folders_kept"),
    ("passive address", "admin/ftp_users", (), {"C1": True, "T3": "203.0.113.9", "R1": "1"}, "admin/index",
     "check_passive_address"),
    ("DNS redirection", "admin/dns_server", (new_button(1),), {"T1": "intern.test", "T2": "10.1.2.3"},
     "admin/dns_server", "check_dns_answers"),
    ("upstream DNS server", "admin/dns_server", (), {"T2": "8.8.8.8"}, "admin/index", "check_dns_still_on"),
    ("virtual host", "admin/httpserver", (new_button(1),), {"T1": "host.test", "T2": "{folder}/vhost", "R1": "0"},
     "admin/httpserver", "check_virtual_host"),
    ("directory of a virtual host", "admin/httpserver", (edit_link(1, "host.test"), new_button(1)),
     {"T1": "sub", "T2": "{folder}/docs"}, "admin/httpserver", "check_host_directory"),
    ("program", "admin/httpserver", (new_button(2),), {"T1": "sh", "T2": "sh"}, "admin/httpserver", "check_program"),
    ("directory", "admin/httpserver", (new_button(5),), {"T1": "docs", "T2": "{folder}/docs"}, "admin/httpserver",
     "check_directory"),
    ("rights entry", "admin/user_rights", (new_button(1),), {"R1": "0", "T1": "joe", "T2": "joepw", "S1": "10.1.0.0"},
     "admin/user_rights", "check_rights_entry"),
    ("dial-up entry", "admin/rasparameter", (new_button(1),), {"T1": "0123456"}, "admin/rasparameter",
     "check_dialup_entry"),
    ("news group", "admin/news_server", (new_button(1),), {"T1": "de.neu", "T2": "Neue Gruppe", "C1": True},
     "admin/news_server", "check_news_group"),
    ("import group", "admin/news_server", (new_button(5),),
     {"T1": "de.import", "T2": "Import", "T6": "news.example.org", "T5": "u", "T3": "p", "T4": "119"},
     "admin/news_server", "check_import_group"),
    ("news user", "admin/news_server", (new_button(2),), {"T1": "leser", "T2": "leserpw"}, "admin/news_server",
     "check_news_user"),
    ("POP3 account", "admin/pop3_servers", (new_button(1),), {"T1": "pop.example.org", "T2": "popuser", "T3": "poppw"},
     "admin/pop3_servers", "check_pop3_account"),
    ("mail user", "admin/email_users", (new_link("admin/emailbenutzer_anlegen"),),
     {"T1": "neu@ixta.test", "T2": "neu", "T3": "neupw"}, "admin/email_users", "check_mail_user"),
    # Last: the check restarts the daemon.
    ("service switches", "admin/ipbinding", (), {}, "admin/index", "check_services_after_restart"),
]


@needs_browser
class AdministratorTest(BrowserPages):
    @classmethod
    def setUpClass(cls):
        cls.ports = {name: free_port() for name in ("config", "http", "ftp", "smtp", "pop", "dns", "nntp")}
        daemon = Daemon("", {**admin_library_files(), **FILES})
        daemon.write("Ixta.ini", INI.format(folder=daemon.folder, **cls.ports))
        os.makedirs(os.path.join(daemon.folder, "mail"))
        os.makedirs(os.path.join(daemon.folder, "news"))
        cls.start_session(daemon, cls.ports["config"])

    # ---- the administrator's steps ---------------------------------------------------

    def work(self, list_page, openers, fields, back):
        self.load("admin/index")
        self.click(self.browser.find_element(By.CSS_SELECTOR, f'a[href$="load={list_page}"]'))
        self.assertIn(f"load={list_page}", self.browser.current_url)
        for selector in openers:
            page = self.click(self.browser.find_element(By.CSS_SELECTOR, selector))
            self.assertNotIn("Seite nicht gefunden", page)
        filled = {name: value.format(folder=self.daemon.folder) if isinstance(value, str) else value
                  for name, value in fields.items()}
        self.assertIn("Die Einstellungen wurden", self.submit(filled))
        self.click(self.browser.find_element(By.LINK_TEXT, "Weiter"))
        self.assertTrue(self.browser.current_url.endswith(f"load={back}"), self.browser.current_url)
        self.assertNotIn("Seite nicht gefunden", self.browser.page_source)

    def test_1_each_everyday_task_takes_effect(self):
        for name, list_page, opener, fields, back, check in CASES:
            with self.subTest(name):
                self.work(list_page, opener, fields, back)
                getattr(self, check)()

    def test_2_a_login_block_is_logged_once(self):
        url = f"{self.origin}/ixta-admin/admin.dll?load=admin/index"
        for _ in range(4):
            curl("-u", "demo:falsch", "-o", "/dev/null", url)
        self.assertTrue(self.daemon.wait_for_log("Anmeldung gesperrt"), self.daemon.log())
        line = next(line for line in self.daemon.log().splitlines() if "Anmeldung gesperrt" in line)
        self.assertRegex(line, r"Adresse 127\.0\.0\.1, Port \d+, Kennung \"ADMIN\", bis \d\d\.\d\d\.\d{4} ")
        self.assertEqual(self.daemon.log().count("Anmeldung gesperrt"), 1)

    # ---- what the daemon does afterwards ----------------------------------------------

    def ftp(self, user, password):
        client = ftplib.FTP()
        client.connect(LOOPBACK, self.ports["ftp"], timeout=PAGE_SECONDS)
        self.addCleanup(client.close)
        client.login(user, password)
        return client

    def check_ftp_reader(self):
        client = self.ftp("reader", "readpw")
        got = io.BytesIO()
        client.retrbinary("RETR welcome.txt", got.write)
        self.assertEqual(got.getvalue(), b"welcome")
        with self.assertRaises(ftplib.error_perm):
            client.storbinary("STOR welcome.txt", io.BytesIO(b"overwritten"))
        with open(self.file("ftp/welcome.txt"), "rb") as f:
            self.assertEqual(f.read(), b"welcome")

    def check_ftp_writer(self):
        client = self.ftp("writer", "writepw")
        client.storbinary("STOR upload.txt", io.BytesIO(b"uploaded"))
        with open(self.file("ftp/upload.txt"), "rb") as f:
            self.assertEqual(f.read(), b"uploaded")

    def check_ftp_folders_kept(self):
        got = io.BytesIO()
        self.ftp("keeper", "keeper2").retrbinary("RETR /pub/shared.txt", got.write)
        self.assertEqual(got.getvalue(), b"shared")

    def check_passive_address(self):
        control = Control(self.ports["ftp"])
        self.addCleanup(control.close)
        self.assertTrue(control.login("reader", "readpw").startswith("230"))
        self.assertIn("(203,0,113,9,", control.cmd("PASV"))

    def check_dns_answers(self):
        self.assertTrue(wait_until(lambda: dig_short(self.ports["dns"], "intern.test") == ["10.1.2.3"],
                                   timeout=PAGE_SECONDS))

    def check_dns_still_on(self):
        self.assertEqual(self.value("127.0.0.1", "DnsServer"), "1")
        self.check_dns_answers()

    def http(self, path, *options):
        return curl(*options, f"http://{LOOPBACK}:{self.ports['http']}{path}")

    def check_virtual_host(self):
        self.assertEqual(self.http("/", "-H", "Host: host.test"), b"virtual")
        self.assertEqual(self.http("/"), b"start")

    def check_host_directory(self):
        self.assertEqual(self.http("/sub/file.txt", "-H", "Host: host.test"), b"docs")

    def check_program(self):
        self.assertEqual(self.http("/hello.sh").strip(), b"cgi-ok")

    def check_directory(self):
        self.assertEqual(self.http("/docs/file.txt"), b"docs")

    def check_rights_entry(self):
        entries = self.ini().get("USERRIGHTSENTRYS", {})
        key = next(k for k, v in entries.items() if v.startswith("0,joe,joepw,"))
        self.assertEqual(entries[key + "Domains"], "10.1.0.0")
        self.assertIn("joe", self.browser.page_source)

    def check_dialup_entry(self):
        entries = self.ini().get("RASPARAMETER", {})
        self.assertTrue(any(k.startswith("RasConn") and ",0123456," in v for k, v in entries.items()), entries)

    def nntp(self):
        control = Control(self.ports["nntp"])
        self.addCleanup(control.close)
        self.assertRegex(control.reply(), r"^20[01] ")
        return control

    def check_news_group(self):
        self.assertTrue(self.nntp().cmd("GROUP de.neu").startswith("211 "))

    def check_import_group(self):
        self.assertEqual(self.value("IMPORTNEWSGROUP", "de.import"), "news.example.org,u,p,0,119")
        self.assertIn("de.import", self.browser.page_source)

    def check_news_user(self):
        control = self.nntp()
        self.assertTrue(control.cmd("AUTHINFO USER leser").startswith("381"))
        self.assertTrue(control.cmd("AUTHINFO PASS leserpw").startswith("281"))

    def check_pop3_account(self):
        accounts = self.ini().get("POP3SERVERS", {}).values()
        self.assertTrue(any(v.startswith("pop.example.org,popuser,poppw,") for v in accounts), accounts)
        self.assertIn("popuser", self.browser.page_source)

    def check_mail_user(self):
        key = next(k for k, v in self.ini()["MAILUSER"].items() if v.startswith("neu@ixta.test,"))
        sent = subprocess.run(["swaks", "--server", LOOPBACK, "--port", str(self.ports["smtp"]),
                               "--from", "absender@example.org", "--to", "neu@ixta.test", "--body", "hallo neu"],
                              capture_output=True, timeout=PAGE_SECONDS)
        self.assertEqual(sent.returncode, 0, sent.stdout.decode(errors="replace"))
        stored = lambda: glob.glob(self.file(f"mail/{key}/In_*.mai"))  # noqa: E731
        self.assertTrue(wait_until(stored, timeout=PAGE_SECONDS))
        with open(stored()[0], "rb") as f:
            self.assertIn(b"hallo neu", f.read())

    def check_services_after_restart(self):
        before = self.ini()["127.0.0.1"]
        self.daemon.stop()
        self.daemon.start()
        self.assertEqual(self.ini()["127.0.0.1"], before)
        self.assertEqual(self.http("/"), b"start")
        for service, greeting in (("ftp", r"^220"), ("smtp", r"^220"), ("pop", r"^\+OK"), ("nntp", r"^20[01] ")):
            control = Control(self.ports[service])
            self.addCleanup(control.close)
            self.assertTrue(re.match(greeting, control.reply()), service)
        self.check_dns_answers()
        self.assertIn("Ixta Server Administration", self.load("admin/index"))


if __name__ == "__main__":
    unittest.main()
