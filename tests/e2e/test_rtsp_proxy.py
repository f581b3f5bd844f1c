"""The RTSP proxy end to end: a stub player through Ixtad to stub servers on 192.0.2.10."""
import os
import socket
import threading
import time
import unittest

from ixta import Daemon, free_port, wait_until
from proxytools import ORIGIN, add_address
from streamtools import closed_by_peer

OUTSIDER = "198.51.100.7"
CAN_ADD_ADDRESSES = add_address(ORIGIN) and add_address(OUTSIDER)


def rtsp_ini(port, pna_port, rights=0):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={free_port()}
RtspProxy={port}
PnaProxy={pna_port}

[127.0.0.1]
RealProxy=1

[USERRIGHTS]
ActivateUserRights={rights}
"""


def read_message(conn, buffered=b""):
    """One RTSP message (head and Content-Length body) and the bytes after it; None at the close."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


class StubServer:
    """Records each request and answers it with 200 and the request's CSeq."""

    def __init__(self, port=0):
        self.listener = socket.create_server((ORIGIN, port))
        self.port = self.listener.getsockname()[1]
        self.requests = []
        threading.Thread(target=self.accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        buffered = b""
        with conn:
            while True:
                try:
                    message, buffered = read_message(conn, buffered)
                except OSError:
                    return
                if message is None:
                    return
                self.requests.append(message)
                cseq = [line for line in message.split(b"\r\n") if line.startswith(b"CSeq:")]
                conn.sendall(b"RTSP/1.0 200 OK\r\n" + (cseq[0] if cseq else b"CSeq: 0") + b"\r\nServer: stub\r\n\r\n")


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class RtspProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StubServer(8554)
        try:
            cls.default_server = StubServer(554)
        except OSError:
            cls.default_server = None
        cls.port = free_port()
        cls.daemon = Daemon(rtsp_ini(cls.port, free_port()))
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.server.close()
        if cls.default_server:
            cls.default_server.close()

    def rtsp_log(self):
        try:
            with open(os.path.join(self.daemon.folder, "RTSP.log"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def play(self, server, url):
        describe = (f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic cGxheWVyOnNlY3JldA==\r\n"
                    "Content-Length: 11\r\n\r\n").encode()
        before = len(server.requests)
        with socket.create_connection(("127.0.0.1", self.port)) as player:
            player.settimeout(10)
            # The head and its body in separate pieces: the request is complete only with the body.
            player.sendall(describe)
            time.sleep(0.2)
            player.sendall(b"hello body ")
            answer, rest = read_message(player)
            self.assertEqual(answer, b"RTSP/1.0 200 OK\r\nCSeq: 2\r\nServer: stub\r\n\r\n")
            # Everything after the first request is relayed both ways.
            player.sendall(f"OPTIONS {url} RTSP/1.0\r\nCSeq: 3\r\n\r\n".encode())
            answer, _ = read_message(player, rest)
            self.assertIn(b"CSeq: 3", answer)
        self.assertEqual(server.requests[before], describe + b"hello body ")
        self.assertEqual(server.requests[before + 1], f"OPTIONS {url} RTSP/1.0\r\nCSeq: 3\r\n\r\n".encode())

    def test_request_with_port_goes_unchanged_with_its_body_and_the_relay_runs(self):
        self.play(self.server, f"rtsp://{ORIGIN}:8554/clip")
        # The server's answer is logged after the player's request, maybe in a later write.
        self.assertTrue(wait_until(lambda: "Vom Server: RTSP/1.0 200 OK  CSeq: 3" in self.rtsp_log()))
        log = self.rtsp_log()
        self.assertIn(f"Vom Player: DESCRIBE rtsp://{ORIGIN}:8554/clip RTSP/1.0  CSeq: 2  Authorization: ***", log)
        self.assertIn("Vom Server: RTSP/1.0 200 OK  CSeq: 3", log)
        self.assertNotIn("cGxheWVyOnNlY3JldA", log)
        # One line per piece: the request's line breaks never start a line of their own.
        self.assertTrue(all(line.startswith(("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"))
                            for line in log.splitlines() if line))

    def test_url_without_port_goes_to_554(self):
        if not self.default_server:
            self.skipTest("port 554 can't be bound here")
        self.play(self.default_server, f"rtsp://{ORIGIN}/clip")

    def test_targets_on_this_machine_and_outside_players_are_refused(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as player:
            player.sendall(f"OPTIONS rtsp://127.0.0.1:{self.port}/clip RTSP/1.0\r\nCSeq: 7\r\n\r\n".encode())
            self.assertEqual(player.makefile("rb").read(), b"RTSP/1.0 403 Forbidden\r\nCSeq: 7\r\n\r\n")
        with socket.socket() as player:
            player.bind((OUTSIDER, 0))
            player.connect(("127.0.0.1", self.port))
            player.sendall(f"OPTIONS rtsp://{ORIGIN}:8554/x RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
            self.assertTrue(closed_by_peer(player))


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class RtspRightsTest(unittest.TestCase):
    def test_a_player_without_rights_is_closed_before_anything_is_read(self):
        server = StubServer()
        port = free_port()
        daemon = Daemon(rtsp_ini(port, free_port(), rights=1))
        try:
            daemon.start()
            with socket.create_connection(("127.0.0.1", port)) as player:
                player.sendall(f"OPTIONS rtsp://{ORIGIN}:{server.port}/ RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
                self.assertTrue(closed_by_peer(player))
            time.sleep(0.2)
            self.assertEqual(server.requests, [])
            self.assertNotIn("Vom Player", open(os.path.join(daemon.folder, "RTSP.log")).read()
                             if os.path.exists(os.path.join(daemon.folder, "RTSP.log")) else "")
        finally:
            daemon.close()
            server.close()


if __name__ == "__main__":
    unittest.main()
