"""What a save on the demo's pages does to the running daemon, in headless
Chromium: every page saved as it is shown changes nothing in "Ixta.ini";
the fields the daemon reads at their next use apply without a restart, and
the start-only ones are marked on their page and lead to the restart link;
a page opened by the server's office name saves once the daemon knows that
name as its own, and is refused with a page and a log line that say why."""
import base64
import http.client
import http.server
import os
import re
import smtplib
import threading
import unittest

from browsertools import BrowserPages, admin_library_files, needs_browser, parse_ini
from dnstools import StubServer, a_data, can_serve_port_53, dig, dig_short, question, record, response
from ixta import LOOPBACK, Daemon, files_below, free_port, ixta_ini, wait_until
from webtools import DEMO, curl

NEXT_START = "(gilt ab dem nächsten Start)"
RESTART_LINK = "/ixta-admin/admin/index.htm?Restart=True"


def demo_ini():
    """The demo's "Ixta.ini" on free ports; the gateway and the relay lead to
    its web port as in the demo."""
    with open(os.path.join(DEMO, "Ixta.ini"), encoding="latin-1") as f:
        text = f.read()
    ports = {}

    def move(match):
        ports[match.group(1)] = free_port()
        return f"{match.group(1)}={ports[match.group(1)]}"

    head, rest = text.split("[PORTNUMBERS]", 1)
    numbers, tail = rest.split("\n\n", 1)
    numbers = re.sub(r"^(\w+)=\d+$", move, numbers, flags=re.M)
    http = ports["HttpPort"]
    tail = re.sub(r"^Gate1=\d+,127\.0\.0\.1,\d+$", f"Gate1={free_port()},127.0.0.1,{http}", tail, flags=re.M)
    tail = tail.replace("VonPort=8082", f"VonPort={free_port()}").replace("NachPort=8080", f"NachPort={http}")
    return head + "[PORTNUMBERS]" + numbers + "\n\n" + tail, ports


# What the daemon takes for a key the file lacks, where a page writes it out.
DEFAULTS = {("ALLGEMEIN", "MinPassLenght"): "4", ("USERRIGHTS", "AutoLogoffTime"): "300",
            ("ALLGEMEIN", "WeekendAt"): "24", ("MAILPARAMETER", "VirusScanner"): "UserScanner"}


def same_meaning(name, before, after):
    """A save may write out a key the file lacked with the value the daemon
    takes without it (empty, off, a list of empty or off items, the default),
    and a gateway's last item, off, that the line left out."""
    if before == after:
        return True
    if before is None:
        return set(after) <= {"0", ","} or after == DEFAULTS.get(name)
    return name[0] in ("TCPGATEWAY", "UDPGATEWAY") and after == before + ",0"


# Each settings page of the demo, and edit pages of the demo's entries.
PAGES = (
    "admin/allgemeine_server_parameter", "admin/ipconfig", "admin/ipbinding", "admin/portnumbers",
    "admin/rasparameter", "admin/loggfiles", "admin/user_rights", "admin/proxy", "admin/httpserver",
    "admin/ftp_users", "admin/dhcp_server&Item=127.0.0.1", "admin/dns_server", "admin/news_server",
    "admin/sntp_server", "admin/mime_type", "admin/generelle_email_parameter", "admin/weekscheduler",
    "admin/pop3_servers", "admin/email_verteilung", "admin/extra_tcpgateway&Item=Gate1",
    "admin/email_alias_edit&Item=postmaster@ixta.test", "admin/ftp_user_anlegen&Item=demo",
)

# The demo's one adapter, 127.0.0.1, has no network to hand addresses out in.
REFUSED_ON_THE_DEMO = {"admin/dhcp_server&Item=127.0.0.1": "geben keine Adressen aus"}


@needs_browser
class DemoSavesTest(BrowserPages):
    @classmethod
    def setUpClass(cls):
        ini, cls.ports = demo_ini()
        files = files_below(DEMO, DEMO)
        files.update(admin_library_files())
        files.pop("Ixta.ini", None)
        cls.start_session(Daemon(ini, files), cls.ports["ConfigPort"])

    def save(self, page, fields):
        self.load(page)
        return self.submit(fields)

    def web(self, path):
        return curl("-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://{LOOPBACK}:{self.ports['HttpPort']}{path}")

    def test_1_every_page_saved_as_shown_changes_nothing(self):
        for page in PAGES:
            with self.subTest(page):
                before = self.ini()
                self.load(page)
                # A page with nothing the demo could store refuses and says why.
                answer = self.submit({})
                self.assertIn(REFUSED_ON_THE_DEMO.get(page, "Die Einstellungen wurden"), answer)
                # Nothing the daemon took at its start was changed.
                self.assertNotIn(RESTART_LINK, answer)
                after = self.ini()
                changed = {(section, key): (before.get(section, {}).get(key), after.get(section, {}).get(key))
                           for section in set(before) | set(after)
                           for key in set(before.get(section, {})) | set(after.get(section, {}))}
                self.assertEqual({name: values for name, values in changed.items() if not same_meaning(name, *values)},
                                 {})
        self.assertEqual(self.value("127.0.0.1", "DnsServer"), "1")
        self.assertEqual(dig_short(self.ports["DnsPort"], "intranet"), ["127.0.0.1"])
        self.assertNotIn(RESTART_LINK, self.load("admin/index"))

    def test_2_web_server_fields_apply_at_once(self):
        page = self.load("admin/httpserver")
        self.assertNotIn(NEXT_START, page.split("Standard-Dokumente")[1].split("</tr>")[0])
        self.assertIn(NEXT_START, page.split("Filter (ISAPI")[1].split("</tr>")[0])
        self.assertEqual(self.web("/"), b"200")
        for fields, root, missing in (
                ({"C2": False}, b"404", b"404"),
                ({"C2": True, "T4": "nothere.htm"}, b"404", b"404"),
                ({"T4": "index.htm,index.html"}, b"200", b"404"),
                ({"C1": False}, b"200", b"200"),
                ({"C1": True}, b"200", b"404")):
            with self.subTest(fields=fields):
                answer = self.save("admin/httpserver", fields)
                self.assertNotIn(RESTART_LINK, answer)
                self.assertEqual((self.web("/"), self.web("/missing.htm")), (root, missing))

    def test_3_proxy_block_list_applies_at_once(self):
        proxy = f"http://{LOOPBACK}:{self.ports['ProxyServerPort']}"
        # Not this machine (its own names go to the web server before the lists).
        url = "http://192.0.2.1/index.htm"

        def through_proxy():
            return curl("-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxy, url)

        self.assertNotEqual(through_proxy(), b"403")
        self.save("admin/proxy", {"S1": "http://192.0.2.1/*"})
        self.assertEqual(through_proxy(), b"403")
        self.save("admin/proxy", {"S1": ""})
        self.assertNotEqual(through_proxy(), b"403")

    def test_4_mail_size_applies_at_once(self):
        def size():
            with smtplib.SMTP(LOOPBACK, self.ports["SmtpServerPort"], timeout=10) as smtp:
                smtp.ehlo()
                return smtp.esmtp_features.get("size")

        self.assertEqual(size(), "10485760")
        self.save("admin/generelle_email_parameter", {"T2": "2000000"})
        self.assertEqual(size(), "2000000")
        self.save("admin/generelle_email_parameter", {"T2": "10485760"})

    @unittest.skipUnless(can_serve_port_53(), "needs a network namespace of its own for port 53")
    def test_5_dns_upstream_applies_at_once(self):
        def answer(query, sender, sock):
            name, qtype = question(query)
            return response(query, [record(name, 1, a_data("192.0.2.7"))])

        stub = StubServer("127.0.0.2", answer)
        try:
            self.save("admin/dns_server", {"T2": "127.0.0.2"})
            self.assertEqual(dig_short(self.ports["DnsPort"], "outside.test"), ["192.0.2.7"])
            asked = len(stub.queries)
            # A dead upstream: the old one is asked no more.
            self.save("admin/dns_server", {"T2": "127.0.0.3"})
            self.assertNotIn("192.0.2.7", dig(self.ports["DnsPort"], "other.test"))
            self.assertEqual(len(stub.queries), asked)
        finally:
            stub.close()
            self.save("admin/dns_server", {"T2": "0.0.0.0"})

    def test_6_a_start_only_field_is_marked_and_named_until_the_restart(self):
        waiting = 'Erst nach einem Neustart des Servers wirksam: Telnet-Gateway (Seite "Portnummern").'
        page = self.load("admin/portnumbers")
        self.assertIn(NEXT_START, page.split("</h1>")[0])
        self.assertNotIn(RESTART_LINK, self.load("admin/index"))
        running = self.ports["TelnetGatePort"]
        answer = self.save("admin/portnumbers", {"T9": str(free_port())})
        self.assertIn(waiting, answer)
        self.assertIn(RESTART_LINK, answer)
        # Owed until the restart: the start page and the next save say so.
        self.assertIn(waiting, self.load("admin/index"))
        self.assertIn(waiting, self.save("admin/portnumbers", {}))
        # Back to the port the daemon runs with: nothing waits any more.
        answer = self.save("admin/portnumbers", {"T9": str(running)})
        self.assertIn("Die Einstellungen wurden", answer)
        self.assertNotIn(RESTART_LINK, answer)
        self.assertNotIn(RESTART_LINK, self.load("admin/index"))

    def test_7_a_page_opened_by_the_office_name(self):
        def post(host):
            connection = http.client.HTTPConnection(LOOPBACK, self.ports["ConfigPort"], timeout=10)
            origin = f"http://{host}:{self.ports['ConfigPort']}"
            connection.request("POST", "/ixta-admin/admin.dll", body="form=admin/allgemeine_server_parameter&T1=4&T2=7",
                               headers={"Host": f"{host}:{self.ports['ConfigPort']}", "Origin": origin,
                                        "Content-Type": "application/x-www-form-urlencoded",
                                        "Authorization": "Basic " + base64.b64encode(b"demo:demo").decode()})
            response = connection.getresponse()
            answer = (response.status, response.read().decode("latin-1"))
            connection.close()
            return answer

        status, page = post("server.lan")
        self.assertEqual(status, 403)
        for said in ("&quot;server.lan&quot;", "intranet", "Seite &quot;Web-Server&quot;", "Seite &quot;DNS-Server&quot;"):
            self.assertIn(said, page)
        self.assertNotEqual(self.value("ALLGEMEIN", "MinPassLenght"), "7")
        self.assertTrue(wait_until(lambda: "ber den Namen \"server.lan\" ge" in self.daemon.log()))
        self.assertNotIn("ISAPI Erweiterung meldet Fehler", self.daemon.log())
        # Named as a virtual host, it is the server's own.
        set = ixta_ini(self.daemon.folder, "set", "HTTPHOST", "server.lan", "www", env={"IXTA_LOCK_DIR": self.daemon.folder})
        self.assertEqual(set.returncode, 0, set.stderr)
        status, page = post("server.lan")
        self.assertEqual(status, 200, page)
        self.assertEqual(self.value("ALLGEMEIN", "MinPassLenght"), "7")

    def test_8_the_restart_link_restarts_and_another_site_cannot(self):
        starts = self.daemon.log().count("Server gestartet")
        config = self.ports["ConfigPort"]
        # Another site's page, with links to the restart and the dial-up command.
        with ForeignSite({"/page.html": f"""<html><body>
<a id="restart" href="{self.origin}{RESTART_LINK}">Gewinnspiel</a>
<a id="dial" href="{self.origin}/ixta_dail">Bilder</a></body></html>"""}) as site:
            for link in ("restart", "dial"):
                with self.subTest(link=link):
                    self.browser.get(site.url("/page.html"))
                    answer = self.click(self.browser.find_element("id", link))
                    self.assertIn("Auftrag abgelehnt", answer)
                    self.assertIn(f"127.0.0.2:{site.port}", answer)
        self.assertFalse(wait_until(lambda: self.daemon.log().count("Server gestartet") > starts, timeout=3))
        # The link a save leads to, clicked on the server's own page.
        answer = self.save("admin/portnumbers", {"T9": str(free_port())})
        self.assertIn(RESTART_LINK, answer)
        self.click(self.browser.find_element("xpath", '//a[contains(@href, "Restart=True")]'))
        self.assertTrue(wait_until(lambda: self.daemon.log().count("Server gestartet") > starts, timeout=60),
                        self.daemon.log())
        self.assertIn(b"200", curl("-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "demo:demo",
                                   f"http://{LOOPBACK}:{config}/ixta-admin/admin.dll?load=admin/index"))


class ForeignSite:
    """Another website, on another loopback address: serves the given pages."""

    def __init__(self, pages):
        handler = type("Pages", (http.server.BaseHTTPRequestHandler,), {
            "do_GET": lambda self: self._answer(pages.get(self.path)),
            "_answer": ForeignSite._answer,
            "log_message": lambda self, *args: None,
        })
        self.server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @staticmethod
    def _answer(handler, page):
        body = (page or "missing").encode()
        handler.send_response(200 if page else 404)
        handler.send_header("Content-Type", "text/html")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    def url(self, path):
        return f"http://127.0.0.2:{self.port}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


if __name__ == "__main__":
    unittest.main()
