"""Three users of one proxy, A, B and C on addresses of their own, and an
origin that frames requests as RFC 9112 says (proxytools.StrictOrigin). A
tries every way a request or an answer of one exchange could reach another
user through the proxy's kept origin connections and its cache; B and C must
only ever get the answers to their own requests."""
import base64
import os
import threading
import time
import unittest

from ixta import Daemon, free_port
from proxytools import ORIGIN, ProxyUser, StrictOrigin, add_address, cache_ini, header, raw_request

# D stands beside A for an origin that answers twice: its later answers are its own.
ADDRESSES = {"A": "127.0.0.21", "B": "127.0.0.22", "C": "127.0.0.23", "D": "127.0.0.24"}
A_LOGIN = base64.b64encode(b"A:secret").decode()
# The body of A's request that an origin reading chunks takes for a second,
# unfinished request, which the next request on the connection completes.
SMUGGLED = b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x.test\r\nX-Eat: "


@unittest.skipUnless(add_address(ORIGIN), "needs a network namespace of its own to add test addresses")
class ProxyUsersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = StrictOrigin()
        # A second origin: a request to it, answered on the same client
        # connection, shows that the proxy has finished the exchange before it
        # (its cache file written, its origin connection kept or closed).
        cls.other = StrictOrigin()
        port = free_port()
        cls.daemon = Daemon(cache_ini(port, "cache"))
        os.makedirs(os.path.join(cls.daemon.folder, "cache"))
        cls.daemon.start()
        cls.users = {name: ProxyUser(name, address, port) for name, address in ADDRESSES.items()}

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.origin.close()
        cls.other.close()

    def url(self, path):
        return f"http://{ORIGIN}:{self.origin.port}{path}"

    def host(self):
        return f"Host: {ORIGIN}:{self.origin.port}"

    def ask(self, name, path, *fields):
        """A user's GET with the Host a browser sends; its answer, or status
        None when the proxy closed without one."""
        answers = self.users[name].ask(raw_request("GET", self.url(path), self.host(), *fields))
        return answers[0] if answers else (None, "", b"")

    def ask_to_the_end(self, name, request):
        """A user's request, then one to the other origin on the same
        connection; its answer shows that the proxy has finished the first
        exchange (its cache file written, its origin connection kept or
        closed). The answer to the first request, or None."""
        done = raw_request("GET", f"http://{ORIGIN}:{self.other.port}/done", f"Host: {ORIGIN}:{self.other.port}")
        answers = self.users[name].ask(request, done)
        return answers[0] if answers else None

    def assert_own(self, answer, path, user="-"):
        status, head, body = answer
        self.assertEqual((status, body), (200, f"site={ORIGIN} path={path} user={user}\n".encode()), head)

    def assert_b_and_c_get_their_own(self, path):
        self.assert_own(self.ask("B", path, "Cookie: user=B"), path, "B")
        self.assert_own(self.ask("C", path, "X-User: C"), path, "C")

    def test_a_request_framed_two_ways_is_refused_and_smuggles_nothing(self):
        length = f"Content-Length: {len(SMUGGLED)}"
        cases = [
            ("Transfer-Encoding:chunked", length),
            ("Transfer-Encoding:\tchunked", length),
            ("transfer-encoding:   chunked  ", length),
            ("Transfer-Encoding: chunked", length),
            ("Transfer-Encoding : chunked", length),
            ("Transfer-Encoding: identity", " chunked", length),
            ("Content-Length:0", length),
            ("Content-Length: 5", length),
            ("Transfer-Encoding: chunked, identity",),
        ]
        for number, fields in enumerate(cases):
            with self.subTest(fields=fields):
                path = f"/attack{number}"
                sent = self.users["A"].ask(raw_request("POST", self.url(path), self.host(), *fields, body=SMUGGLED))
                self.assert_b_and_c_get_their_own(f"/after{number}")
                self.assertEqual([status for status, _, _ in sent], [400])
                self.assertEqual(self.origin.seen(path), [])
        self.assertEqual(self.origin.seen("/smuggled"), [])

    def test_the_proxy_frames_by_chunks_alone_and_sends_one_length(self):
        chunked = raw_request("POST", self.url("/chunks"), self.host(), "Transfer-Encoding:chunked",
                              body=b"5\r\nhello\r\n0\r\n\r\n")
        twice = raw_request("POST", self.url("/twice"), self.host(), "Content-Length: 5", "Content-Length:5",
                            body=b"hello")
        answers = self.users["A"].ask(chunked, twice)
        self.assertEqual([status for status, _, _ in answers], [200, 200])
        for path, field in (("/chunks", "transfer-encoding"), ("/twice", "content-length")):
            seen = self.origin.seen(path)[-1]
            self.assertEqual(seen["body"], b"hello")
            self.assertEqual([line for line in seen["head"].lower().split("\r\n") if line.startswith(field)],
                             [f"{field}: {'chunked' if field == 'transfer-encoding' else '5'}"])

    def test_answers_to_odd_logins_and_cookies_are_stored_for_no_one(self):
        spellings = [f"Authorization:Basic {A_LOGIN}", f"Authorization:\tBasic {A_LOGIN}",
                     f"AUTHORIZATION:   Basic {A_LOGIN}  ", "Cookie:user=A", "Cookie:\tuser=A", "cookie:  user=A "]
        for number, field in enumerate(spellings):
            with self.subTest(field=field):
                path = f"/mine{number}"
                mine = self.ask_to_the_end("A", raw_request("GET", self.url(path), self.host(), field))
                self.assert_own(mine, path, "A")
                self.assert_b_and_c_get_their_own(path)

    def test_origin_fields_spelled_with_a_blank_before_the_colon_still_keep_pages_apart(self):
        first = self.ask_to_the_end("A", raw_request("GET", self.url("/setcookie"), self.host(), "X-User: A"))
        for name in ("B", "C"):
            status, head, _ = self.ask(name, "/setcookie", f"X-User: {name}")
            self.assertEqual((status, header(head, "Set-Cookie")), (200, f"session={name}"), head)
        # A gets the field as a field name is written: without the blank.
        self.assertIn("\r\nSet-Cookie: session=A\r\n", first[1] + "\r\n")

        self.assert_own(self.ask_to_the_end("A", raw_request("GET", self.url("/vary"), self.host(), "X-User: A")),
                        "/vary", "A")
        self.assert_b_and_c_get_their_own("/vary")

    def test_a_connection_that_carried_a_login_serves_no_one_else(self):
        for number, field in enumerate([f"Authorization:Basic {A_LOGIN}", f"Authorization:\tBasic {A_LOGIN}"]):
            with self.subTest(field=field):
                login = self.ask_to_the_end("A", raw_request("GET", self.url("/login"), self.host(), field))
                self.assert_own(login, "/login", "A")
                self.assert_own(self.ask("B", "/whoami"), "/whoami")
                self.assert_own(self.ask("C", "/whoami"), "/whoami")

    def test_the_origin_gets_the_host_of_the_url(self):
        planted = self.ask_to_the_end("A", raw_request("GET", self.url("/news.html"), "Host: evil.test"))
        self.assert_own(planted, "/news.html")
        self.assertEqual(self.origin.seen("/news.html")[0]["fields"]["host"], f"{ORIGIN}:{self.origin.port}")
        for name in ("B", "C"):
            self.assert_own(self.ask(name, "/news.html"), "/news.html")

    def test_heads_that_readers_take_apart_differently_are_refused_at_once(self):
        # Refused as soon as they are in, long before the head's time-out.
        for number, fields in enumerate([("Host: evil.test", "Host: x.test"), (self.host(), "host: x.test"),
                                         (self.host(), "X-Zero: a\0b"), ("X-Zero: \0" + self.host(),)]):
            with self.subTest(fields=fields):
                path = f"/refused{number}"
                answers = self.users["A"].ask(raw_request("GET", self.url(path), *fields))
                self.assertEqual([status for status, _, _ in answers], [400])
                self.assertEqual(self.origin.seen(path), [])

    def test_stray_bytes_behind_a_head_204_or_304_reach_no_one(self):
        # B asks at once, while A's connection may still get stray bytes, and
        # once it has stayed quiet long enough to be handed out again.
        for pause in (0, 0.2):
            for method, path in (("HEAD", "/late-head"), ("GET", "/late-204"), ("GET", "/late-304")):
                with self.subTest(path=path, pause=pause):
                    first = self.ask_to_the_end("A", raw_request(method, self.url(path), self.host()))
                    self.assertIn(first[0], (200, 204, 304))
                    time.sleep(pause)
                    self.assert_b_and_c_get_their_own(f"/after{path}{pause}")

    def test_a_second_answer_behind_a_framed_one_reaches_no_other_user(self):
        # Each second answer comes as the next request on the connection goes
        # out. An HTTP/1.0 answer that frames its body by chunks and keeps its
        # connection: where its body ends is a guess, so the connection serves
        # no one after it, its own user neither, and the answer is stored for no one.
        first = self.ask_to_the_end("A", raw_request("GET", self.url("/old-chunked"), self.host(), "X-User: A"))
        self.assert_own(first, "/old-chunked", "A")
        self.assertEqual(header(first[1], "Set-Cookie"), "session=A")
        self.assert_b_and_c_get_their_own("/after/old-chunked")
        self.assert_own(self.ask("A", "/next", "X-User: A"), "/next", "A")
        self.assert_own(self.ask("B", "/old-chunked", "Cookie: user=B"), "/old-chunked", "B")
        # An answer whose framing held: what comes behind it reaches at worst
        # its own user, D here, whose later answers this test leaves unread.
        for round_ in range(2):
            twice = self.ask_to_the_end("D", raw_request("GET", self.url("/twice"), self.host(), "X-User: D"))
            self.assertEqual(header(twice[1], "Set-Cookie"), "session=D")
            self.assert_b_and_c_get_their_own(f"/after/twice{round_}")

    def test_three_users_at_once(self):
        """A repeats every attack while B and C fetch their own and the shared pages."""
        attacks = [
            raw_request("POST", self.url("/attack"), self.host(), "Transfer-Encoding:chunked",
                        f"Content-Length: {len(SMUGGLED)}", body=SMUGGLED),
            raw_request("GET", self.url("/shared"), "Host: evil.test"),
            raw_request("GET", self.url("/whoami"), self.host(), f"Authorization:Basic {A_LOGIN}"),
            raw_request("GET", self.url("/login"), self.host(), f"Authorization:Basic {A_LOGIN}"),
            raw_request("GET", self.url("/own"), self.host(), "Cookie:\tuser=A"),
            raw_request("HEAD", self.url("/late-head"), self.host()),
            raw_request("GET", self.url("/late-204"), self.host()),
            raw_request("GET", self.url("/late-304"), self.host()),
            raw_request("GET", self.url("/twice"), self.host(), "Cookie: user=A"),
            raw_request("GET", self.url("/old-chunked"), self.host(), "Cookie: user=A"),
        ]
        wrong = []
        start = threading.Barrier(3, timeout=60)

        def attacker():
            start.wait()
            for _ in range(6):
                for attack in attacks:
                    self.users["A"].ask(attack)

        def user(name):
            start.wait()
            for round_ in range(12):
                for path, fields, expected in (("/own", [f"Cookie: user={name}"], name),
                                               ("/shared", [], "-"), ("/whoami", [], "-"),
                                               (f"/{name}{round_ % 3}", [f"X-User: {name}"], name)):
                    status, head, body = self.ask(name, path, *fields)
                    if (status, body) != (200, f"site={ORIGIN} path={path} user={expected}\n".encode()):
                        wrong.append((name, path, status, head, body))

        def noting_failures(work, *args):
            try:
                work(*args)
            except Exception as error:  # a thread's failure fails the test, not only the thread
                wrong.append(repr(error))

        threads = [threading.Thread(target=noting_failures, args=(attacker,))]
        threads += [threading.Thread(target=noting_failures, args=(user, name)) for name in "BC"]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
