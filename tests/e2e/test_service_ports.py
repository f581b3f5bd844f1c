"""One table of services, ports and transports. ixta-ini and the pages
refuse two services of one address on one port and transport (the DNS
server's TCP side, the gateways, the debug relay and the remote control and
monitor on 4295 among them) and name the other side. A service that can't
open its port says in "Server.log" where and why, also when the daemon runs
detached, and blames the daemon's own service only when it holds that
transport, and a missing right only as a missing right."""
import base64
import http.client
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.parse

from browsertools import ADMIN_DLL, admin_library_files
from ixta import (IXTA_INI, LOOPBACK, START_TIMEOUT, STOP_TIMEOUT, Daemon, adapter_ini, free_port, ixta_ini, remote,
                  wait_until)
from webtools import curl

REMOTE_PORT = 4295
DETACHED_START_SECONDS = 20

CLASH_INI = adapter_ini({"DnsPort": 5353, "HttpPort": 8081},
                        ["DnsServer", "HttpServer", "ProxyServer", "ExtraGateways", "DebugBridge"],
                        "[TCPGATEWAY]\nGate1=7001,127.0.0.1,80\n[UDPGATEWAY]\nGate1=7002,10.0.0.9,53\n"
                        "[DEBUGBRIDGE]\nVonPort=7003\nNachHost=127.0.0.1\nNachPort=80\n")


class IniFolderTest(unittest.TestCase):
    """Tests of ixta-ini on a folder of their own holding the class's INI."""
    INI = ""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ixta-ports-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        with open(self.file(), "w", newline="") as f:
            f.write(self.INI)

    def file(self):
        return os.path.join(self.folder, "Ixta.ini")

    def assert_set_refused(self, args, message):
        """`ixta-ini set` of `args` fails and says `message`."""
        with self.subTest(args=args):
            result = ixta_ini(self.folder, "set", *args)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(message.encode("latin-1"), result.stderr)

    def assert_set(self, args):
        with self.subTest(args=args):
            result = ixta_ini(self.folder, "set", *args)
            self.assertEqual(result.returncode, 0, result.stderr)


@unittest.skipUnless(IXTA_INI, "ixta-ini is not built")
class IxtaIniRefusesTwoServicesOnOnePortTest(IniFolderTest):
    INI = CLASH_INI

    def stored(self):
        with open(self.file(), "rb") as f:
            return f.read()

    def test_each_pair_is_refused_naming_the_other_setting_and_other_transports_pass(self):
        refused = [
            (("PORTNUMBERS", "ProxyServerPort", "5353"),
             "ProxyServerPort in [PORTNUMBERS]: Port 5353 auf 127.0.0.1 nimmt auch DnsPort in [PORTNUMBERS]."),
            (("PORTNUMBERS", "ProxyServerPort", "8081"),
             "ProxyServerPort in [PORTNUMBERS]: Port 8081 auf 127.0.0.1 nimmt auch HttpPort in [PORTNUMBERS]."),
            (("PORTNUMBERS", "HttpPort", "7001"),
             "HttpPort in [PORTNUMBERS]: Port 7001 auf 127.0.0.1 nimmt auch Gate1 in [TCPGATEWAY]."),
            (("PORTNUMBERS", "DnsPort", "7002"),
             "DnsPort in [PORTNUMBERS]: Port 7002 auf 127.0.0.1 nimmt auch Gate1 in [UDPGATEWAY]."),
            (("PORTNUMBERS", "ProxyServerPort", "4295"),
             "ProxyServerPort in [PORTNUMBERS]: Port 4295 auf 127.0.0.1 nimmt auch Monitor (TCP-Port 4295)."),
            (("PORTNUMBERS", "DnsPort", "4295"),
             "DnsPort in [PORTNUMBERS]: Port 4295 auf 127.0.0.1 nimmt auch Remote (UDP-Port 4295)."),
            (("TCPGATEWAY", "Gate2", "8081,127.0.0.1,80"),
             "Gate2 in [TCPGATEWAY]: Port 8081 auf 127.0.0.1 nimmt auch HttpPort in [PORTNUMBERS]."),
            (("DEBUGBRIDGE", "VonPort", "8080"),
             "VonPort in [DEBUGBRIDGE]: Port 8080 auf 127.0.0.1 nimmt auch ProxyServerPort in [PORTNUMBERS]."),
        ]
        before = self.stored()
        for args, message in refused:
            self.assert_set_refused(args, message)
        self.assertEqual(self.stored(), before)
        # A TCP service beside a UDP one, and the other way round, is no clash.
        for args in (("PORTNUMBERS", "ProxyServerPort", "7002"), ("UDPGATEWAY", "Gate2", "7001,10.0.0.9,53"),
                     ("PORTNUMBERS", "SocksServerPort", "4295")):
            self.assert_set(args)
        # A service switched on where its port is taken is refused at its switch.
        self.assert_set_refused(("127.0.0.1", "SocksServer", "1"),
                                "Port 4295 auf 127.0.0.1 nimmt auch Monitor (TCP-Port 4295).")


WILDCARD_INI = adapter_ini({"HttpPort": 8081, "ProxyServerPort": 8082}, ["HttpServer", "ProxyServer"],
                           address="0.0.0.0")


@unittest.skipUnless(IXTA_INI, "ixta-ini is not built")
class IxtaIniComparesTheWildcardWithEveryAddressTest(IniFolderTest):
    """The adapter 0.0.0.0 takes each of its ports on every address, loopback
    with its administration services among them."""
    INI = WILDCARD_INI

    def test_the_configuration_and_monitor_ports_on_loopback_are_taken(self):
        every = "0.0.0.0 (jede Adresse, auch 127.0.0.1)"
        self.assert_set_refused(("PORTNUMBERS", "HttpPort", "2506"),
                                f"HttpPort in [PORTNUMBERS]: Port 2506 auf {every} nimmt auch "
                                "ConfigPort in [PORTNUMBERS].")
        self.assert_set_refused(("PORTNUMBERS", "ProxyServerPort", "4295"),
                                f"ProxyServerPort in [PORTNUMBERS]: Port 4295 auf {every} nimmt auch "
                                "Monitor (TCP-Port 4295).")
        # Set from the loopback side, the text names where that side runs
        # (the umlaut between the two parts is in the terminal's character set).
        for part in ("ConfigPort in [PORTNUMBERS]: Port 8081 auf 127.0.0.1 nimmt ",
                     "ber 0.0.0.0 (jede Adresse) auch HttpPort in [PORTNUMBERS]."):
            self.assert_set_refused(("PORTNUMBERS", "ConfigPort", "8081"), part)
        # Taken over by the adapter, the monitor runs on 0.0.0.0 alone.
        self.assert_set(("0.0.0.0", "AdminTool", "1"))
        self.assert_set_refused(("PORTNUMBERS", "ProxyServerPort", "4295"),
                                "Port 4295 auf 0.0.0.0 nimmt auch Monitor (TCP-Port 4295).")


@unittest.skipUnless(ADMIN_DLL, "the administration library is not built")
class WildcardAdapterServicesRunBesideTheAdministrationTest(unittest.TestCase):
    """With the adapter 0.0.0.0 and the administration on loopback, the
    ports the check lets pass are the ports the daemon opens."""

    def test_a_port_that_passes_runs_and_one_that_clashes_is_refused(self):
        config, http = free_port(), free_port()
        ini = adapter_ini({"ConfigPort": config, "HttpPort": free_port()}, ["HttpServer"],
                          "[HTTPSERVER]\nHttpBaseDir=www\n", address="0.0.0.0")
        daemon = Daemon(ini, {**admin_library_files(), "www/index.htm": "start"})
        self.addCleanup(daemon.close)
        daemon.start()
        refused = ixta_ini(daemon.folder, "set", "PORTNUMBERS", "HttpPort", str(config),
                           env={"IXTA_LOCK_DIR": daemon.folder})
        self.assertEqual(refused.returncode, 1, refused.stderr)
        stored = ixta_ini(daemon.folder, "set", "PORTNUMBERS", "HttpPort", str(http), env={"IXTA_LOCK_DIR": daemon.folder})
        self.assertEqual(stored.returncode, 0, stored.stderr)
        daemon.stop()
        daemon.start()
        self.assertNotIn("Netzwerks - Fehler", daemon.log())
        self.assertEqual(http_status(f"http://{LOOPBACK}:{http}/index.htm"), b"200")
        self.assertEqual(http_status(f"http://{LOOPBACK}:{config}/ixta-admin/admin.dll?load=admin/index",
                                     "-u", "demo:demo"), b"200")


def http_status(url, *curl_args):
    return curl("-o", "/dev/null", "-w", "%{http_code}", *curl_args, url)


@unittest.skipUnless(ADMIN_DLL, "the administration library is not built")
class PagesRefuseTwoServicesOnOnePortTest(unittest.TestCase):
    def setUp(self):
        self.config, self.http, self.dns, self.proxy = free_port(), free_port(), free_port(), free_port()
        files = {**admin_library_files(), "www/index.htm": "start"}
        ini = adapter_ini({"ConfigPort": self.config, "HttpPort": self.http, "DnsPort": self.dns,
                           "ProxyServerPort": self.proxy},
                          ["AdminTool", "Configuration", "HttpServer", "DnsServer", "ProxyServer", "ExtraGateways"],
                          "[HTTPSERVER]\nHttpBaseDir=www\n")
        self.daemon = Daemon(ini, files)
        self.addCleanup(self.daemon.close)
        self.daemon.start()

    def save(self, fields):
        connection = http.client.HTTPConnection(LOOPBACK, self.config, timeout=60)
        try:
            connection.request("POST", "/ixta-admin/admin.dll", body=urllib.parse.urlencode(fields),
                               headers={"Content-Type": "application/x-www-form-urlencoded",
                                        "Origin": f"http://{LOOPBACK}:{self.config}",
                                        "Authorization": "Basic " + base64.b64encode(b"demo:demo").decode()})
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            return response.read().decode("latin-1")
        finally:
            connection.close()

    def test_a_gateway_on_the_web_port_and_the_proxy_on_the_dns_port_are_refused(self):
        before = self.daemon.ini_text()
        page = self.save({"form": "admin/extra_tcpgateway", "T1": str(self.http), "T2": "127.0.0.1", "T3": "80"})
        # The page names the other side as the pages show it, not by its key.
        self.assertIn(f'Port {self.http} auf 127.0.0.1 nimmt auch <b>HTTP (Seite "Portnummern")</b>.', page)
        self.assertNotIn("HttpPort in [PORTNUMBERS]", page)
        self.assertNotIn("&uuml;bernommen", page)
        page = self.save({"form": "admin/portnumbers", "T1": str(self.dns), "T2": str(self.http),
                          "T7": str(self.dns), "T13": str(self.config)})
        self.assertIn(f"Port {self.dns} auf 127.0.0.1 nimmt auch", page)
        self.assertNotIn("&uuml;bernommen", page)
        self.assertEqual(self.daemon.ini_text(), before)
        # A UDP gateway on the web server's TCP port is stored.
        page = self.save({"form": "admin/extra_udpgateway", "T1": str(self.http), "T2": "10.0.0.9", "T3": "53"})
        self.assertIn("&uuml;bernommen", page)


def detail_after(log, specified, detail):
    """Whether the line `specified` of "Server.log" is followed by the line `detail`."""
    pattern = re.escape(specified) + r"\r\n[^\r\n]*? " + re.escape(detail) + r"\r\n"
    return re.search(pattern, log) is not None


class StartFailuresSayWhereAndWhyTest(unittest.TestCase):
    def run_detached(self, daemon, command):
        env = {**os.environ, "IXTA_LOCK_DIR": daemon.folder}
        for name in ("NOTIFY_SOCKET", "INVOCATION_ID"):
            env.pop(name, None)
        result = subprocess.run(command + [daemon.binary, "-f"], cwd=daemon.folder, capture_output=True,
                                timeout=DETACHED_START_SECONDS, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(daemon.wait_for_log("Server gestartet", timeout=START_TIMEOUT), daemon.log())
        self.addCleanup(self.stop, daemon)
        return daemon.log()

    def stop(self, daemon):
        if "Server gestoppt" not in daemon.log():
            remote(REMOTE_PORT, 99)
            wait_until(lambda: "Server gestoppt" in daemon.log(), STOP_TIMEOUT)

    def daemon(self, ini):
        daemon = Daemon(ini)
        self.addCleanup(daemon.close)
        return daemon

    def test_a_detached_daemon_logs_where_and_why_and_a_tcp_port_is_not_blamed_on_a_udp_service(self):
        http = free_port()
        held = socket_held_on_tcp_only()
        self.addCleanup(held.close)
        port = held.getsockname()[1]
        daemon = self.daemon(f"[SERVERADAPTER]\nServerIp=127.0.0.1\n[PORTNUMBERS]\nSntpServerPort={port}\n"
                             f"ProxyServerPort={port}\nHttpPort={http}\nFtpPort={http}\nDnsPort={http}\n"
                             f"[127.0.0.1]\nSntpServer=1\nProxyServer=1\nHttpServer=1\nFtpServer=1\nDnsServer=1\n"
                             f"[HTTPSERVER]\nHttpBaseDir=.\n")
        log = self.run_detached(daemon, [])
        error = "Netzwerks - Fehler: 10048 aufgetreten beim Start des {}."
        self.assertTrue(detail_after(log, error.format("Proxy-Ports"),
                                     f"ProxyServer 127.0.0.1 TCP port {port}: in use by another program"), log)
        self.assertTrue(detail_after(log, error.format("Ftp-Ports"),
                                     f"FtpServer 127.0.0.1 TCP port {http}: in use by this daemon's HttpServer"), log)
        # The DNS server's TCP side meets the web server; its UDP side runs.
        self.assertTrue(detail_after(log, error.format("Dns-Ports"),
                                     f"DnsServer 127.0.0.1 TCP port {http}: in use by this daemon's HttpServer"), log)
        self.assertNotIn("SntpServer 127.0.0.1", log)
        self.assertEqual(log.count("Netzwerks - Fehler"), 3, log)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to drop a right")
    def test_a_port_below_1024_without_the_right_says_so_for_datagram_services_too(self):
        daemon = self.daemon("[SERVERADAPTER]\nServerIp=127.0.0.1\n[PORTNUMBERS]\nHttpPort=81\n"
                             "[127.0.0.1]\nDnsServer=1\nSntpServer=1\nTftpServer=1\nHttpServer=1\n")
        without = ["setpriv", "--inh-caps=-net_bind_service", "--bounding-set=-net_bind_service"]
        log = self.run_detached(daemon, without)
        reason = "needs root or CAP_NET_BIND_SERVICE"
        # The numbers stay those of the service's start; the words say why.
        for number, text, detail in (
                (10048, "Dns-Ports", "DnsServer 127.0.0.1 UDP port 53"),
                (10013, "Dns-Ports", "DnsServer 127.0.0.1 TCP port 53"),
                (10048, "Sntp-Ports", "SntpServer 127.0.0.1 UDP port 123"),
                (10048, "TftpServer", "TftpServer 127.0.0.1 UDP port 69"),
                (10013, "Http-Ports", "HttpServer 127.0.0.1 TCP port 81")):
            with self.subTest(detail=detail):
                self.assertTrue(detail_after(log, f"Netzwerks - Fehler: {number} aufgetreten beim Start des {text}.",
                                             f"{detail}: {reason}"), log)
        self.assertNotIn("in use", log)


def socket_held_on_tcp_only():
    """A listening TCP socket on a port whose UDP number is free as well."""
    while True:
        held = socket.socket()
        held.bind((LOOPBACK, 0))
        held.listen()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind((LOOPBACK, held.getsockname()[1]))
                return held
            except OSError:
                held.close()


if __name__ == "__main__":
    unittest.main()
