"""Outgoing connections and name look-ups the daemon makes for a client stay
within that client's share: a web host that forwards to a target that never
answers, and proxied requests and SOCKS connects for names whose DNS server
never answers, from one address or from many, leave a fresh user served;
the names a client that left still waited for are never asked. The target
is a listener on 192.0.2.10 whose backlog is full, so a connect to it stays
unanswered; the daemon resolves names through a resolv.conf of its own,
bound over /etc/resolv.conf in a mount namespace, that points at a stub
server answering one name and never the others."""
import os
import resource
import socket
import struct
import threading
import time
import unittest

from dnstools import StubResolvedDaemon, StubResolver, a_data, can_mount, can_serve_port_53, question, record, response
from ixta import Daemon, adapter_ini, free_port, start_with_descriptor_limit, wait_until
from proxytools import ORIGIN, Origin, add_address, connect, pattern, read_head
from webtools import web_ini
from streamtools import receive_exactly

CAN_ADD_ADDRESSES = add_address(ORIGIN)
DESCRIPTOR_LIMIT = 1024
GREEDY = "127.0.0.2"
FRESH = "127.0.0.3"
LEAVING = "127.0.0.4"
NAME_SERVER = "127.0.0.53"
GOOD_NAME = "good.test"


def descriptors(daemon):
    return len(os.listdir(f"/proc/{daemon.process.pid}/fd"))


def answer_status(head):
    return int(head.split(" ")[1]) if head else None


def mute_listener():
    """A listener on the origin address that accepts nothing: once its
    backlog is full, connects to it stay unanswered."""
    s = socket.socket()
    s.bind((ORIGIN, 0))
    s.listen(0)
    return s


def fill_backlog(listener):
    """Connections that fill the listener's backlog, held by the test."""
    held = []
    for _ in range(4):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(listener.getsockname())
        held.append(c)
    return held


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own")
class WebForwardBoundTest(unittest.TestCase):
    """One address asking a forwarding host 600 times for a target that never
    answers gets its share of forwards and a 503 page for the rest; the
    daemon keeps its descriptors and a fresh user is served."""

    def setUp(self):
        self.target = mute_listener()
        self.backlog = fill_backlog(self.target)
        self.port = free_port()
        self.daemon = Daemon(web_ini(self.port, f"""UseStdDokumente=1
StdDokumente=index.htm

[HTTPHOST]
mute.example=http://{ORIGIN}:{self.target.getsockname()[1]},1
"""), {"www/index.htm": "<p>front page</p>\n"})
        start_with_descriptor_limit(self.daemon, DESCRIPTOR_LIMIT)
        self.clients = []

    def tearDown(self):
        for s in self.clients + self.backlog:
            s.close()
        self.target.close()
        self.daemon.close()

    def test_forwards_of_one_address_leave_the_descriptors_to_the_rest(self):
        for _ in range(600):
            try:
                s = connect(self.port, GREEDY)
            except OSError:
                break
            s.sendall(b"GET / HTTP/1.1\r\nHost: mute.example\r\n\r\n")
            self.clients.append(s)
        # The last ones are past the address's share: each hears why at once.
        last = self.clients[-1]
        last.settimeout(30)
        head, body = read_head(last)
        self.assertEqual(answer_status(head), 503, head)
        while len(body) < len(b"Service Unavailable") and (chunk := last.recv(4096)):
            body += chunk
        self.assertIn(b"Service Unavailable", body)
        self.assertLess(descriptors(self.daemon), DESCRIPTOR_LIMIT // 2)

        fresh = connect(self.port, FRESH)
        self.clients.append(fresh)
        fresh.settimeout(30)
        fresh.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        head, body = read_head(fresh)
        self.assertEqual(answer_status(head), 200, head)
        while chunk := fresh.recv(4096):
            body += chunk
        self.assertIn(b"front page", body)


CAN_RESOLVE_APART = CAN_ADD_ADDRESSES and can_serve_port_53() and can_mount()


class NameServerSetup(StubResolvedDaemon):
    """A class-wide origin, a stub name server that answers GOOD_NAME alone,
    and a daemon that resolves through it; a silent name holds its look-up
    for minutes unless the daemon gives up."""

    @classmethod
    def start_name_server(cls, options="timeout:30 attempts:5"):
        cls.origin = Origin()
        cls.dns = StubResolver(NAME_SERVER, cls.answer, options)

    @classmethod
    def start_daemon(cls, ports, services, sections=""):
        cls.daemon = Daemon(adapter_ini({**ports, "ConfigPort": free_port()}, services, f"""[PROXYSERVER]
AllowDisallow=1
{sections}"""))
        cls.dns.start(cls.daemon)

    @staticmethod
    def answer(query, sender, sock):
        name, qtype = question(query)
        if name != GOOD_NAME:
            return None
        answers = [record(name, 1, a_data(ORIGIN))] if qtype == 1 else []
        return response(query, answers)

    def asked_names(self):
        return {query[1].lower() for query, _ in self.dns.queries}

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for s in self.clients:
            s.close()

    def ask_silent_name(self, address, name):
        s = connect(self.proxy_port, address)
        s.sendall(f"GET http://{name}/ HTTP/1.1\r\nHost: {name}\r\n\r\n".encode())
        self.clients.append(s)

    def fresh_users_page(self, port, request, timeout=90):
        """Sends a fresh user's request and checks it gets the origin's page
        within `timeout` seconds."""
        fresh = connect(port, FRESH)
        self.clients.append(fresh)
        fresh.settimeout(timeout)
        fresh.sendall(request)
        head, body = read_head(fresh)
        self.assertEqual(answer_status(head), 200, head)
        while len(body) < 64 and (chunk := fresh.recv(4096)):
            body += chunk
        self.assertEqual(body, pattern(64))

    def fresh_users_proxied_page(self, timeout=90):
        port = self.origin.port
        self.fresh_users_page(self.proxy_port,
                              f"GET http://{GOOD_NAME}:{port}/data/64 HTTP/1.1\r\nHost: {GOOD_NAME}:{port}\r\n\r\n".encode(),
                              timeout)

    def fresh_users_socks_connect(self):
        fresh = connect(self.socks_port, FRESH)
        self.clients.append(fresh)
        fresh.settimeout(90)
        name = GOOD_NAME.encode()
        fresh.sendall(b"\x05\x01\x00")
        self.assertEqual(receive_exactly(fresh, 2), b"\x05\x00")
        fresh.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name +
                      struct.pack("!H", self.origin.port))
        reply = receive_exactly(fresh, 10, timeout=90)
        self.assertEqual(reply[:2], b"\x05\x00", reply)
        fresh.sendall(f"GET /data/64 HTTP/1.1\r\nHost: {GOOD_NAME}\r\n\r\n".encode())
        self.assertEqual(answer_status(read_head(fresh)[0]), 200)


@unittest.skipUnless(CAN_RESOLVE_APART, "needs a network and mount namespace of its own")
class SilentNamesTest(NameServerSetup, unittest.TestCase):
    """One address asking for many names whose DNS server never answers holds
    its share of the look-ups only: a fresh user's proxied page and SOCKS
    connect by a name that resolves are served meanwhile."""

    SILENT = 30

    @classmethod
    def setUpClass(cls):
        cls.proxy_port = free_port()
        cls.socks_port = free_port()
        cls.web_port = free_port()
        cls.start_name_server()
        cls.start_daemon({"ProxyServerPort": cls.proxy_port, "SocksServerPort": cls.socks_port,
                          "HttpPort": cls.web_port}, ["ProxyServer", "SocksServer", "HttpServer"], f"""
[HTTPSERVER]
HttpBaseDir=www

[HTTPHOST]
silent.example=http://silent-target.test:{cls.origin.port},1
good.example=http://{GOOD_NAME}:{cls.origin.port},1
""")

    def stall_the_greedy_address(self):
        for i in range(self.SILENT):
            self.ask_silent_name(GREEDY, f"silent{i}.test")
        # The daemon has asked for the silent names it took on.
        self.assertTrue(wait_until(lambda: len(self.dns.queries) >= 4, 30))

    def test_a_fresh_users_proxied_page_by_name_comes_meanwhile(self):
        self.stall_the_greedy_address()
        self.fresh_users_proxied_page()

    def test_a_fresh_users_forwarded_page_comes_meanwhile(self):
        # Web hosts that forward to a target by name look it up in the client's share too.
        for _ in range(self.SILENT):
            s = connect(self.web_port, GREEDY)
            s.sendall(b"GET /data/64 HTTP/1.1\r\nHost: silent.example\r\n\r\n")
            self.clients.append(s)
        self.assertTrue(wait_until(lambda: any("silent-target" in query[1] for query, _ in self.dns.queries), 30))
        self.fresh_users_page(self.web_port, b"GET /data/64 HTTP/1.1\r\nHost: good.example\r\n\r\n")

    def test_a_fresh_users_socks_connect_by_name_comes_meanwhile(self):
        self.stall_the_greedy_address()
        self.fresh_users_socks_connect()

    def test_the_names_a_client_that_left_still_waited_for_are_never_asked(self):
        names = {f"left{i}.test" for i in range(self.SILENT)}
        for name in sorted(names):
            self.ask_silent_name(LEAVING, name)
        # The names that took the address's places are asked at once, the rest wait.
        self.assertTrue(wait_until(lambda: self.asked_names() & names, 30))
        time.sleep(0.5)
        asked = self.asked_names() & names
        self.assertLess(len(asked), len(names))
        for s in self.clients:
            s.close()
        self.clients.clear()
        # Those asked are judged hung after two seconds and leave their
        # places; the names that waited behind them are dropped unasked.
        time.sleep(5)
        self.assertEqual(self.asked_names() & names, asked)


@unittest.skipUnless(CAN_RESOLVE_APART, "needs a network and mount namespace of its own")
class ManyAddressesTest(NameServerSetup, unittest.TestCase):
    """Forty machines of a LAN opening pages of a domain whose DNS server
    never answers, two new names each time, hold more look-ups than the
    daemon has threads for them: a fresh user's proxied pages and SOCKS 5
    connects by a name that resolves are served all the while."""

    ADDRESSES = [f"127.0.1.{i}" for i in range(1, 41)]
    ROUNDS = 3

    @classmethod
    def setUpClass(cls):
        cls.proxy_port = free_port()
        cls.socks_port = free_port()
        cls.start_name_server()
        cls.start_daemon({"ProxyServerPort": cls.proxy_port, "SocksServerPort": cls.socks_port},
                         ["ProxyServer", "SocksServer"])

    def silent_round(self, number):
        names = set()
        for address in self.ADDRESSES:
            for i in range(2):
                name = f"silent{number}-{address.rsplit('.', 1)[1]}-{i}.test"
                self.ask_silent_name(address, name)
                names.add(name)
        return names

    def test_fresh_users_pages_and_socks_connects_by_name_come_all_the_while(self):
        first = self.silent_round(0)
        # The first names hold every thread the daemon answers look-ups with.
        self.assertTrue(wait_until(lambda: len(self.asked_names() & first) >= 32, 60))
        for number in range(1, self.ROUNDS + 1):
            self.fresh_users_proxied_page()
            self.fresh_users_socks_connect()
            if number < self.ROUNDS:
                self.silent_round(number)


@unittest.skipUnless(CAN_RESOLVE_APART, "needs a network and mount namespace of its own")
class DeadDomainOfALanTest(NameServerSetup, unittest.TestCase):
    """Two hundred machines of a LAN keep opening pages of a domain whose DNS
    server never answers, two new names each every five seconds, and the
    system's resolver gives each name up after three seconds, so every
    round's names come from addresses whose earlier look-ups have returned.
    A fresh user's page by a name that resolves comes each round within what
    a browser waits for a name (five seconds), not after the dead names."""

    ROUNDS = 4
    PERIOD = 5

    @classmethod
    def setUpClass(cls):
        # Two connections an address and round, held by the test until its end.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.descriptors = soft
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        cls.proxy_port = free_port()
        cls.start_name_server("timeout:3 attempts:1")
        cls.start_daemon({"ProxyServerPort": cls.proxy_port}, ["ProxyServer"])

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        resource.setrlimit(resource.RLIMIT_NOFILE, (cls.descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    # The dead names of a round, each kind asked by a LAN of its own: of one
    # domain, or (every name while the upstream line is down) each of a
    # domain of its own, so nothing the daemon learns of one name's domain
    # holds for another's, and the first round's burst comes from addresses
    # of which nothing is known yet.
    NAMINGS = [
        ("one dead domain", 2, lambda round, host, i: f"www{round}-{host}-{i}.dead.example"),
        ("a dead domain each", 3, lambda round, host, i: f"www.d{round}-{host}-{i}.example"),
    ]

    def dead_round(self, lan, naming, number):
        for host in range(1, 201):
            for i in range(2):
                self.ask_silent_name(f"127.0.{lan}.{host}", naming(number, host, i))

    def test_a_fresh_users_good_name_never_waits_behind_the_dead_ones(self):
        for kind, lan, naming in self.NAMINGS:
            with self.subTest(kind):
                self.rounds_beside_dead_names(lan, naming)

    def rounds_beside_dead_names(self, lan, naming):
        for number in range(self.ROUNDS):
            began = time.monotonic()
            self.dead_round(lan, naming, number)
            # The round's names are being asked before the fresh user comes.
            time.sleep(1)
            self.fresh_users_proxied_page(timeout=self.PERIOD)
            time.sleep(max(0.0, began + self.PERIOD - time.monotonic()))
        for s in self.clients:
            s.close()
        self.clients.clear()
        # Every look-up thread and hung look-up is bounded whatever the load.
        threads = len(os.listdir(f"/proc/{self.daemon.process.pid}/task"))
        self.assertLess(threads, 400)


@unittest.skipUnless(CAN_RESOLVE_APART, "needs a network and mount namespace of its own")
class OneHungNameOfADomainTest(NameServerSetup, unittest.TestCase):
    """One machine asks for a dead name under co.uk, another for a name of a
    popular domain that answers after three seconds, and then two hundred
    machines for dead names until every look-up place but those kept for
    others is held by one that hangs. Neither of the two names is the domain
    of any other name: a fresh user's names under co.uk and of the popular
    domain take the places kept for others at once, beside the dead names
    that wait for a place to free."""

    SLOW_NAME = "slow.popular.test"

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.descriptors = soft
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        cls.proxy_port = free_port()
        cls.start_name_server()
        cls.start_daemon({"ProxyServerPort": cls.proxy_port}, ["ProxyServer"])

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        resource.setrlimit(resource.RLIMIT_NOFILE, (cls.descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    @classmethod
    def answer(cls, query, sender, sock):
        name, qtype = question(query)
        good = name == "goodshop.co.uk" or (name.endswith(".popular.test") and name != cls.SLOW_NAME)
        if not good and name != cls.SLOW_NAME:
            return None
        reply = response(query, [record(name, 1, a_data(ORIGIN))] if qtype == 1 else [])
        if name == cls.SLOW_NAME:
            threading.Timer(3, lambda: sock.sendto(reply, sender)).start()
            return None
        return reply

    def test_a_dead_name_under_co_uk_and_a_slow_name_hold_up_no_other_name_of_theirs(self):
        self.ask_silent_name("127.0.9.1", "deadshop.co.uk")
        self.ask_silent_name("127.0.9.2", self.SLOW_NAME)
        dead = set()
        for host in range(1, 201):
            for i in range(2):
                name = f"www-{host}-{i}.dead.example"
                dead.add(name)
                self.ask_silent_name(f"127.0.8.{host}", name)
        # Every hung thread holds a dead name (224 of them), and then, a
        # second after they were asked, every place but those kept for
        # others: all well within the give-up.
        self.assertTrue(wait_until(lambda: len(self.asked_names() & dead) >= 224, 60))
        time.sleep(2)
        for host in ("goodshop.co.uk", "www.popular.test"):
            port = self.origin.port
            self.fresh_users_page(self.proxy_port,
                                  f"GET http://{host}:{port}/data/64 HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode(),
                                  timeout=10)


if __name__ == "__main__":
    unittest.main()
