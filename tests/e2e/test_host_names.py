"""[ALLGEMEIN] ResolveHostNames=1 end to end. The daemon resolves through a
resolv.conf of its own, bound over /etc/resolv.conf in a mount namespace,
that points at a stub name server: it names 127.0.0.20, has no name for the
other addresses, and never answers for 127.0.0.22. A client's name reaches
the web server's and the proxy's logs and CGI's, SSI's and an extension's
REMOTE_HOST; an address is asked for once while its name is kept; an
address without a name is logged once, with the address, however many
connections it opens; and a proxied name that is not found is logged at
most once a second."""
import os
import shutil
import socket
import time
import unittest

from dnstools import (StubResolvedDaemon, StubResolver, a_data, can_mount, can_serve_port_53, encode_name, question,
                      record, response)
from ixta import Daemon, adapter_ini, free_port, wait_until
from proxytools import ORIGIN, Origin, add_address, read_head

NAME_SERVER = "127.0.0.53"
NAMED = "127.0.0.20"
NAME = "client20.lan.test"
UNNAMED = "127.0.0.21"
SILENT = "127.0.0.22"
ORIGIN_NAME = "origin.test"
FIXTURES = os.environ.get("ISAPI_FIXTURES", "")
PTR = 12


def reverse_name(address):
    return ".".join(reversed(address.split("."))) + ".in-addr.arpa"


def exchange(port, request, source):
    """Sends a request from `source` and reads the answer to its end: (head, body)."""
    with socket.socket() as s:
        s.settimeout(30)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        head, body = read_head(s)
        while chunk := s.recv(65536):
            body += chunk
    return head, body


@unittest.skipUnless(add_address(ORIGIN) and can_serve_port_53() and can_mount(),
                     "needs a network and mount namespace of its own")
class HostNamesTest(StubResolvedDaemon, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.dns = StubResolver(NAME_SERVER, cls.answer, "timeout:1 attempts:1")
        cls.web_port = free_port()
        cls.proxy_port = free_port()
        cls.daemon = Daemon(adapter_ini({"HttpPort": cls.web_port, "ProxyServerPort": cls.proxy_port,
                                         "ConfigPort": free_port()}, ["HttpServer", "ProxyServer"], """[ALLGEMEIN]
ResolveHostNames=1

[HTTPSERVER]
HttpBaseDir=www

[PROXYSERVER]
AllowDisallow=1

[EXECUTE]
sh=sh

[MIMETYPE]
htm=text/html
shtml=text/html
"""), {
            "www/index.htm": "<p>front page</p>\n",
            "www/cgi/host.sh": "printf 'Content-Type: text/plain\\r\\n\\r\\n%s' \"$REMOTE_HOST\"\n",
            "www/host.shtml": 'h[<!--#echo var="REMOTE_HOST" -->]\n',
        })
        if FIXTURES:
            shutil.copy(os.path.join(FIXTURES, "echo.dll"), os.path.join(cls.daemon.folder, "www", "echo.dll"))
        cls.dns.start(cls.daemon)

    @staticmethod
    def answer(query, sender, sock):
        name, qtype = question(query)
        if name == reverse_name(SILENT):
            return None
        if qtype == PTR and name == reverse_name(NAMED):
            return response(query, [record(name, PTR, encode_name(NAME))])
        if qtype == 1 and name == ORIGIN_NAME:
            return response(query, [record(name, 1, a_data(ORIGIN))])
        return response(query, rcode=3)

    def reverse_queries(self, address):
        return sum(1 for query, _ in self.dns.queries if query[1].lower() == reverse_name(address))

    def page(self, path, source):
        head, body = exchange(self.web_port, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(),
                              source)
        return body.decode("latin-1")

    def proxied(self, host, source):
        request = f"GET http://{host}/data/64 HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
        head, _ = exchange(self.proxy_port, request.encode(), source)
        return int(head.split(" ")[1])

    def log_lines(self, name, text):
        return [line for line in self.daemon.log(name).splitlines() if text in line]

    def test_a_clients_name_reaches_every_reader_and_is_asked_for_once(self):
        # Readers that run before the name has come take the address: the
        # first connection's, say.
        self.assertTrue(wait_until(lambda: self.page("/cgi/host.sh", NAMED) == NAME, 30))
        for _ in range(3):
            self.assertEqual(self.page("/cgi/host.sh", NAMED), NAME)
        self.assertIn(f"h[{NAME}]", self.page("/host.shtml", NAMED))
        if FIXTURES:
            self.assertTrue(self.page("/echo.dll?var=REMOTE_HOST", NAMED).endswith(":" + NAME))
        self.page("/index.htm", NAMED)
        self.assertEqual(self.proxied(f"{ORIGIN_NAME}:{self.origin.port}", NAMED), 200)

        self.assertTrue(wait_until(lambda: any(line.startswith(NAME + " ") and "/index.htm" in line
                                               for line in self.daemon.log("Http.log").splitlines())))
        self.assertTrue(wait_until(lambda: any(line.startswith(NAME + " ") and ORIGIN_NAME in line
                                               for line in self.daemon.log("Proxy.log").splitlines())))
        self.assertEqual(self.reverse_queries(NAMED), 1)

    def test_an_address_without_a_name_is_logged_once_with_the_address(self):
        for address, code in ((UNNAMED, 11001), (SILENT, 11002)):
            line = f"Netzwerks - Fehler: {code} aufgetreten. ResolveHostName {address}"
            # Every connection shares the look-up until it ends; then the
            # failure is kept.
            self.assertTrue(wait_until(lambda: self.page("/index.htm", address) and
                                       self.log_lines("Server.log", line), 30), address)
            for _ in range(20):
                self.page("/index.htm", address)
            self.assertEqual(len(self.log_lines("Server.log", f"ResolveHostName {address}")), 1, address)
        self.assertEqual(self.reverse_queries(UNNAMED), 1)

    def test_a_proxied_name_that_is_not_found_is_logged_at_most_once_a_second(self):
        line = "Netzwerkfehler 11001 aufgetreten beim connecten zu missing.test"
        started = time.monotonic()
        for _ in range(30):
            self.assertEqual(self.proxied("missing.test", NAMED), 502)
        seconds = time.monotonic() - started
        self.assertLessEqual(len(self.log_lines("Server.log", line)), int(seconds) + 2)
        self.assertTrue(wait_until(lambda: any("weitere dieser Art ausgelassen" in found
                                               for found in self.log_lines("Server.log", line))))


if __name__ == "__main__":
    unittest.main()
