"""The pages of the network services in the browser: what the DHCP pages
store and say (a DHCP server with nothing to give is switched off, lease
times are checked together), and how a refused port clash names the other
side, as a page shows it, with the adapter 0.0.0.0 beside the
administration on loopback."""
import unittest

from browsertools import BrowserPages, admin_library_files, needs_browser
from ixta import Daemon, free_port

try:
    from selenium.webdriver.common.by import By
except ImportError:  # reported as a skip
    pass

DHCP_AND_PORTS_INI = """[SERVERADAPTER]
ServerIp=0.0.0.0,10.9.9.9
NumberThreads=4

[PORTNUMBERS]
ConfigPort={config}
HttpPort={http}
ProxyServerPort=4295

[0.0.0.0]
HttpServer=1
ExtraGateways=1
DebugBridge=1

[10.9.9.9]
DHCPLeaseTime=600

[HTTPSERVER]
HttpBaseDir=www

[DEBUGBRIDGE]
VonPort={relay}
NachHost=127.0.0.1
NachPort={http}
"""


@needs_browser
class DhcpAndPortPagesTest(BrowserPages):
    @classmethod
    def setUpClass(cls):
        cls.config, cls.http, cls.relay = free_port(), free_port(), free_port()
        daemon = Daemon(DHCP_AND_PORTS_INI.format(config=cls.config, http=cls.http, relay=cls.relay),
                        {**admin_library_files(), "www/index.htm": "start"})
        cls.start_session(daemon, cls.config)

    def body(self):
        return self.browser.find_element(By.TAG_NAME, "body").text

    def dhcp_page(self, fields):
        self.load("admin/dhcp_server", "&Item=10.9.9.9")
        self.submit(fields)
        return self.body()

    def switch_page(self, fields):
        self.load("admin/ipbinding")
        self.submit(fields)
        return self.body()

    def test_dhcp_goes_off_where_its_range_gives_nothing_on_either_page(self):
        off = "Der DHCP-Server auf 10.9.9.9 ist ausgeschaltet: er hat nichts zu vergeben"
        text = self.switch_page({"10.9.9.9/DhcpServer": True})
        self.assertIn(off, text)
        self.assertEqual(self.value("10.9.9.9", "DhcpServer"), "0")

        self.dhcp_page({"range": "1|10.9.9.100|10.9.9.120"})
        text = self.switch_page({"10.9.9.9/DhcpServer": True})
        self.assertNotIn(off, text)
        self.assertEqual(self.value("10.9.9.9", "DhcpServer"), "1")

        text = self.dhcp_page({"range": ""})
        self.assertIn(off, text)
        self.assertEqual(self.value("10.9.9.9", "DHCPRange"), "")
        self.assertEqual(self.value("10.9.9.9", "DhcpServer"), "0")

        # Addresses no client can get: the broadcast, the server, the network.
        self.dhcp_page({"T6": "255.255.255.0"})
        for unusable in ("1|10.9.9.255|10.9.9.255", "1|10.9.9.9|10.9.9.9", "1|10.9.9.0|10.9.9.0"):
            with self.subTest(range=unusable):
                self.dhcp_page({"range": "1|10.9.9.100|10.9.9.120"})
                self.switch_page({"10.9.9.9/DhcpServer": True})
                self.assertEqual(self.value("10.9.9.9", "DhcpServer"), "1")
                text = self.dhcp_page({"range": unusable})
                self.assertIn(off, text)
                self.assertEqual(self.value("10.9.9.9", "DHCPRange"), unusable)
                self.assertEqual(self.value("10.9.9.9", "DhcpServer"), "0")

    def test_a_highest_lease_time_below_the_lease_time_is_refused(self):
        text = self.dhcp_page({"T1": "7200", "T2": "3600"})
        self.assertIn("Nicht gespeichert", text)
        self.assertIn("H\u00f6chste Leasezeit (Sekunden, 0 bis 31536000): 3600 Sekunden liegen unter der Leasezeit "
                      "von 7200 Sekunden", text)
        text = self.dhcp_page({"T1": "", "T2": "3600"})
        self.assertIn("3600 Sekunden liegen unter der Leasezeit von 86400 Sekunden (der Standard bei leerem Feld)",
                      text)
        self.assertEqual((self.value("10.9.9.9", "DHCPLeaseTime"), self.value("10.9.9.9", "DHCPMaxLeaseTime")),
                         ("600", None))
        text = self.dhcp_page({"T1": "600", "T2": "3600"})
        self.assertNotIn("Nicht gespeichert", text)
        self.assertEqual(self.value("10.9.9.9", "DHCPMaxLeaseTime"), "3600")

    def test_a_clash_names_the_other_side_by_its_label(self):
        before = self.daemon.ini_text()
        every = "0.0.0.0 (jede Adresse, auch 127.0.0.1)"
        self.load("admin/portnumbers")
        self.submit({"T2": str(self.config)})
        self.assertIn(f"HTTP: Port {self.config} auf {every} nimmt auch Konfiguration.", self.body())
        # The other side runs on loopback alone: it is named there.
        self.load("admin/portnumbers")
        self.submit({"T13": str(self.http)})
        self.assertIn(f"Konfiguration: Port {self.http} auf 127.0.0.1 nimmt \u00fcber 0.0.0.0 (jede Adresse) auch HTTP.",
                      self.body())

        self.load("admin/extra_tcpgateway")
        self.submit({"T1": str(self.http), "T2": "127.0.0.1", "T3": "80"})
        self.assertIn(f'Lokaler Port (1 bis 65535): Port {self.http} auf 0.0.0.0 nimmt auch HTTP (Seite "Portnummern").',
                      self.body())
        # The debug relay, which no page sets, by what it is and where to find it.
        self.load("admin/extra_tcpgateway")
        self.submit({"T1": str(self.relay), "T2": "127.0.0.1", "T3": "80"})
        self.assertIn(f'nimmt auch Debug-Relais (TCP-Port {self.relay}, in "Ixta.ini" VonPort in [DEBUGBRIDGE]).',
                      self.body())

        text = self.switch_page({"0.0.0.0/ProxyServer": True})
        self.assertIn(f"Proxy auf 0.0.0.0: Port 4295 auf {every} nimmt auch Administrations-Werkzeug (TCP-Port 4295).",
                      text)
        self.assertNotIn("[PORTNUMBERS]", self.browser.page_source)
        self.assertEqual(self.daemon.ini_text(), before)


if __name__ == "__main__":
    unittest.main()
