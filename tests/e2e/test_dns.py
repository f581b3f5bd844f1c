"""The DNS server against dig and stub upstream servers on 127.0.0.2-5:53
(the test runs in a network namespace of its own)."""
import os
import re
import socket
import struct
import subprocess
import time
import unittest

from dnstools import (StubServer, TcpStubServer, can_serve_port_53, a_data, dig, dig_short, encode_name, framed,
                      parse_query, read_framed, record, response)
from ixta import Daemon, adapter_ini, free_port, wait_until
from proxytools import add_own_address

UPSTREAM = "127.0.0.2"
REFERRED = "127.0.0.3"
UNGLUED = "127.0.0.4"
SPOOFER = "127.0.0.5"


def ini(port, forwarder=UPSTREAM, dns_parameters="", extra=""):
    return adapter_ini({"DnsPort": port}, ["DnsServer"], f"""[DNSPARAMETER]
DnsServer={forwarder}
{dns_parameters}

[HTTPHOST]
www.local=www

[DNSUMLEITUNG]
intranet=10.0.0.7
selbst=
{extra}""")


def txt_data(size):
    chunks = b""
    while size > 0:
        piece = min(size, 255)
        chunks += bytes([piece]) + b"x" * piece
        size -= piece
    return chunks


class UpstreamHandler:
    """What the stub upstream answers, by question name."""

    def __init__(self):
        self.forged = []

    def __call__(self, query, sender, sock):
        ident, name, qtype = struct.unpack("!H", query[:2])[0], *self.question(query)
        name = name.lower()
        if name == "example.test":
            return response(query, [record(name, 1, a_data("192.0.2.1"))])
        if name == "big.test":
            return response(query, [record(name, 16, txt_data(1200))])
        if name == "glue.test":
            return response(query, authority=[record(name, 2, encode_name("ns1.glue.test"))],
                            additional=[record("ns1.glue.test", 1, a_data(REFERRED))])
        if name == "noglue.test":
            return response(query, authority=[record(name, 2, encode_name("ns.elsewhere.test"))])
        if name == "ns.elsewhere.test":
            return response(query, [record(name, 1, a_data(UNGLUED))])
        if name == "spoof.test":
            self.spoof(query, sender, sock)
            return response(query, [record(name, 1, a_data("192.0.2.44"))])
        if name.endswith(".in-addr.arpa") and qtype == 2:
            return response(query, [record(name, 2, encode_name("ns.upstream.test"))])
        if name == "ns.upstream.test":
            return response(query, [record(name, 1, a_data(REFERRED))])
        if name == "missing.test":
            return response(query, rcode=3)
        if name == "tc.test":  # all there is over TCP (tcp_handler)
            truncated = bytearray(response(query))
            truncated[2] |= 0x02
            return bytes(truncated)
        return None

    @staticmethod
    def question(query):
        from dnstools import parse_query
        return parse_query(query)[1:]

    def spoof(self, query, sender, sock):
        forged = response(query, [record("spoof.test", 1, a_data("6.6.6.6"))])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.bind((SPOOFER, 53))
            other.sendto(forged, sender)  # the right identifier from elsewhere
        wrong_id = response(query, [record("spoof.test", 1, a_data("6.6.6.7"))],
                            ident=(struct.unpack("!H", query[:2])[0] + 1) & 0xFFFF)
        sock.sendto(wrong_id, sender)
        wrong_question = response(query, [record("other.test", 1, a_data("6.6.6.8"))], question=("other.test", 1))
        sock.sendto(wrong_question, sender)
        time.sleep(0.2)


def tcp_handler(query):
    _, name, qtype = parse_query(query)
    return response(query, [record(name, qtype, txt_data(1200))])


def referred_handler(query, sender, sock):
    from dnstools import parse_query
    _, name, _ = parse_query(query)
    return response(query, [record(name, 1, a_data("192.0.2.33" if name == "glue.test" else "192.0.2.34"))])


@unittest.skipUnless(can_serve_port_53(), "needs a network namespace of its own for port 53")
class DnsServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port(socket.SOCK_DGRAM)
        cls.upstream = StubServer(UPSTREAM, UpstreamHandler())
        cls.upstream_tcp = TcpStubServer(UPSTREAM, tcp_handler)
        cls.referred = StubServer(REFERRED, referred_handler)
        cls.unglued = StubServer(UNGLUED, referred_handler)
        cls.daemon = Daemon(ini(cls.port))
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        for stub in (cls.upstream, cls.upstream_tcp, cls.referred, cls.unglued):
            stub.close()

    def test_local_names_in_any_case(self):
        self.assertEqual(dig_short(self.port, "WWW.Local"), ["127.0.0.1"])
        self.assertEqual(dig_short(self.port, "InTrAnEt"), ["10.0.0.7"])
        self.assertEqual(dig_short(self.port, "selbst"), ["127.0.0.1"])  # empty value: own address
        full = dig(self.port, "intranet", "ANY", "+notcp")  # dig asks ANY over TCP by default
        self.assertRegex(full, r"intranet\.\s+60\s+IN\s+A\s+10\.0\.0\.7")
        asked = {q[0][1].lower() for q in self.upstream.queries}
        self.assertFalse(asked & {"www.local", "intranet", "selbst"})

    def test_other_types_of_a_local_name_get_an_empty_answer(self):
        for qtype in ("AAAA", "MX"):
            full = dig(self.port, "www.local", qtype)
            self.assertIn("status: NOERROR", full)
            self.assertIn("ANSWER: 0,", full)

    def test_reverse_of_loopback(self):
        self.assertEqual(dig_short(self.port, "1.0.0.127.in-addr.arpa", "PTR"), ["localhost."])
        self.assertFalse(any(q[0][1].endswith("in-addr.arpa") for q in self.upstream.queries))

    def test_forwarded_answer_and_log_line(self):
        full = dig(self.port, "example.test")
        self.assertIn("status: NOERROR", full)
        self.assertRegex(full, r"example\.test\.\s+300\s+IN\s+A\s+192\.0\.2\.1")
        self.assertTrue(self.daemon.wait_for_log('"example.test"', "Dns.log"))
        self.assertRegex(self.daemon.log("Dns.log"), r'(?m)^127\.0\.0\.1 \[\d\d/\w\w\w/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "example\.test" 1 '
                               r'"192\.0\.2\.1"\r\n')
        # The upstream saw its own identifier, not the client's.
        self.assertTrue(any(q[0][1] == "example.test" for q in self.upstream.queries))

    def test_name_error_is_relayed(self):
        self.assertIn("status: NXDOMAIN", dig(self.port, "missing.test"))

    def test_large_edns_answer_is_relayed_whole(self):
        full = dig(self.port, "big.test", "TXT", "+bufsize=4096", "+ignore")
        self.assertIn("ANSWER: 1,", full)
        self.assertNotIn(" tc", full.split("flags:")[1].split(";")[0])
        self.assertGreater(int(re.search(r"MSG SIZE\s+rcvd: (\d+)", full).group(1)), 1200)

    def test_queries_over_tcp(self):
        for name, answer in (("www.local", "127.0.0.1"), ("example.test", "192.0.2.1"), ("glue.test", "192.0.2.33")):
            with self.subTest(name=name):
                self.assertEqual(dig_short(self.port, name, "A", "+tcp"), [answer])
        self.assertIn("status: NXDOMAIN", dig(self.port, "missing.test", "A", "+tcp"))

    def test_several_queries_on_one_tcp_connection(self):
        def query(ident, name):
            return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + encode_name(name) + b"\0\1\0\1"

        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as conn:
            # Two at once, then one whose length and message come apart.
            conn.sendall(framed(query(1, "www.local")) + framed(query(2, "example.test")))
            third = framed(query(3, "intranet"))
            conn.sendall(third[:1])
            answers = [read_framed(conn), read_framed(conn)]
            conn.sendall(third[1:])
            answers.append(read_framed(conn))
        got = {struct.unpack("!H", a[:2])[0]: a[-4:] for a in answers}
        self.assertEqual(got, {1: a_data("127.0.0.1"), 2: a_data("192.0.2.1"), 3: a_data("10.0.0.7")})

    def test_idle_tcp_client_is_let_go(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=120) as conn:
            conn.sendall(b"\0")  # half a length, then nothing
            self.assertEqual(conn.recv(100), b"")

    def test_truncated_forwarded_answer_is_fetched_over_tcp(self):
        # Without EDNS the client takes 512 bytes over UDP: the truncated
        # answer makes it ask over TCP, and the daemon asks upstream so too.
        full = dig(self.port, "tc.test", "TXT", "+noedns", "+time=10")
        self.assertIn("ANSWER: 1,", full)
        self.assertGreater(int(re.search(r"MSG SIZE\s+rcvd: (\d+)", full).group(1)), 1200)
        self.assertIn("tc.test", [name for _, name, _ in self.upstream_tcp.queries])

    def test_referral_with_glue(self):
        self.assertEqual(dig_short(self.port, "glue.test"), ["192.0.2.33"])
        self.assertTrue(any(q[0][1] == "glue.test" for q in self.referred.queries))

    def test_referred_server_never_sees_the_ports_other_queries_wait_on(self):
        # The upstream server sees the shared sockets' ports; a server that a
        # referral names is asked from a socket of that query's own.
        upstream_from, referred_from = len(self.upstream.queries), len(self.referred.queries)
        for _ in range(20):
            self.assertEqual(dig_short(self.port, "example.test"), ["192.0.2.1"])
        self.assertEqual(dig_short(self.port, "glue.test"), ["192.0.2.33"])
        for _ in range(20):
            self.assertEqual(dig_short(self.port, "example.test"), ["192.0.2.1"])
        shared = {sender[1] for _, sender in self.upstream.queries[upstream_from:]}
        referred = {sender[1] for _, sender in self.referred.queries[referred_from:]}
        self.assertTrue(referred)
        self.assertEqual(referred & shared, set())

    def test_referral_without_glue_asks_for_the_name_server(self):
        self.assertEqual(dig_short(self.port, "noglue.test"), ["192.0.2.34"])
        self.assertTrue(any(q[0][1] == "ns.elsewhere.test" for q in self.upstream.queries))
        self.assertTrue(any(q[0][1] == "noglue.test" for q in self.unglued.queries))

    def test_forged_answers_are_ignored(self):
        self.assertEqual(dig_short(self.port, "spoof.test"), ["192.0.2.44"])

    def test_malformed_query_and_response_bits_get_no_answer(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1.0)
            query = struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + encode_name("www.local") + b"\0\1\0\1"
            for bad in (b"\1\2\3", query[:14], query[:2] + b"\x81\x00" + query[4:],
                        query[:2] + b"\x11\x00" + query[4:],  # opcode 2
                        query[:12] + b"\xc0\x0c\0\1\0\1"):
                s.sendto(bad, ("127.0.0.1", self.port))
            s.sendto(query, ("127.0.0.1", self.port))
            data, _ = s.recvfrom(2048)
            self.assertEqual(data[:2], b"\0\7")  # only the good query was answered
            with self.assertRaises(socket.timeout):
                s.recvfrom(2048)

    def test_client_outside_the_own_networks_gets_no_answer(self):
        subprocess.run(["ip", "addr", "add", "192.0.2.9/32", "dev", "lo"], check=True)
        try:
            out = dig(self.port, "www.local", "A", "-b", "192.0.2.9")
            self.assertIn("timed out", out)
        finally:
            subprocess.run(["ip", "addr", "del", "192.0.2.9/32", "dev", "lo"])


ROOT_HINTS = """;       root name servers
.                        3600000      NS    A.ROOT-SERVERS.NET.
A.ROOT-SERVERS.NET.      3600000      A     192.0.2.250
B.ROOT-SERVERS.NET.      3600000      A     127.0.0.2
"""

DIAL_UP = """
[RASPARAMETER]
UseRas=1
RasNrOfRetryes=1
RasFlatNoDiconnect=1
RasTimeOut=600
RasConn1=Provider,user,secret,,,1,1,1,1,1,1,1,00:00,23:59,,#1
"""


@unittest.skipUnless(can_serve_port_53(), "needs a network namespace of its own for port 53")
class RootHintsTest(unittest.TestCase):
    """Without an upstream server and with the line up, the server asks the
    root servers of the hints file for the name server of the line's reverse
    zone, and forwards to its address from then on."""

    def setUp(self):
        self.port = free_port(socket.SOCK_DGRAM)
        self.upstream = StubServer(UPSTREAM, UpstreamHandler())
        self.found = StubServer(REFERRED, referred_handler)
        self.daemon = Daemon(ini(self.port, forwarder="0.0.0.0",
                                 dns_parameters="DailForDns=1\nRootNsServers=root.hints", extra=DIAL_UP),
                             files={"root.hints": ROOT_HINTS, "dialer/Provider.dial": "ok 127.0.0.9 127.0.0.1\n"})
        os.environ["IXTA_DIALER"] = "script:" + os.path.join(self.daemon.folder, "dialer")

    def tearDown(self):
        self.daemon.close()
        os.environ.pop("IXTA_DIALER", None)
        self.upstream.close()
        self.found.close()

    def test_discovery_through_the_root_servers(self):
        self.daemon.start()
        # The first root server (192.0.2.250) never answers; the second one does.
        self.assertEqual(dig_short(self.port, "example.test", "A", "+time=30"), ["192.0.2.34"])
        asked = [q[0] for q in self.upstream.queries]
        self.assertIn(("9.0.0.127.IN-ADDR.ARPA".lower(), 2), [(n.lower(), t) for _, n, t in asked])
        self.assertIn("ns.upstream.test", [n for _, n, _ in asked])
        # Later queries go straight to the server found.
        self.assertEqual(dig_short(self.port, "glue.test"), ["192.0.2.33"])


@unittest.skipUnless(can_serve_port_53(), "needs a network namespace of its own for addresses")
class AnyAdapterTest(unittest.TestCase):
    """On adapter 0.0.0.0 a local name is answered with the address the query
    came to, from that address."""

    def test_local_name_carries_the_address_asked(self):
        own = "192.0.2.77"
        self.assertTrue(add_own_address(own))
        port = free_port(socket.SOCK_DGRAM)
        daemon = Daemon(ini(port).replace("ServerIp=127.0.0.1", "ServerIp=0.0.0.0").replace("[127.0.0.1]", "[0.0.0.0]"))
        try:
            daemon.start()
            for server in ("127.0.0.1", own):
                for transport in ("+notcp", "+tcp"):
                    with self.subTest(server=server, transport=transport):
                        self.assertEqual(dig_short(port, "www.local", "A", transport, server=server), [server])
                        self.assertEqual(dig_short(port, "selbst", "A", transport, server=server), [server])
        finally:
            daemon.close()


class NoUpstreamTest(unittest.TestCase):
    def test_no_upstream_answers_server_failure_but_local_names_work(self):
        port = free_port(socket.SOCK_DGRAM)
        daemon = Daemon(ini(port, forwarder="0.0.0.0"))
        try:
            daemon.start()
            for qtype in ("A", "MX"):
                with self.subTest(qtype=qtype):
                    output = dig(port, "example.test", qtype, "+time=5")
                    self.assertIn("status: SERVFAIL", output)
                    self.assertIn("example.test.", output.split("QUESTION SECTION:")[1])
            self.assertEqual(dig_short(port, "www.local"), ["127.0.0.1"])
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
