"""The PNA proxy end to end: a stub player through Ixtad to a stub RealAudio server on 192.0.2.10."""
import socket
import struct
import threading
import time
import unittest

from ixta import Daemon, free_port
from proxytools import ORIGIN, add_address
from streamtools import closed_by_peer, receive_exactly
from test_rtsp_proxy import rtsp_ini

STRANGER = "198.51.100.7"
CAN_ADD_ADDRESSES = add_address(ORIGIN) and add_address(STRANGER)

VERSION = b"\x00\x02\x01\x01"
SUCCESS = b"\x00\x09\x06\x00Success"


def option(kind, value=b""):
    return struct.pack("!HB", len(value) + 1, kind) + value


def options(server_port, offset=5, version=1, extra=b"", host=ORIGIN):
    return (option(1, bytes([version])) + option(2, host.encode() + b"\0") + option(3, struct.pack("!H", server_port))
            + option(4, struct.pack("!H", offset)) + extra + option(0))


def list_record(kind, value=b""):
    return struct.pack("!HH", kind, len(value)) + value


def opening(udp_port, second_port=None):
    """Bytes 0-4 carry the player's UDP port at offset 5-6 ... here at offset 3."""
    records = list_record(1, b"clip")
    if second_port is not None:
        records += list_record(7, struct.pack("!H", second_port))
    return b"PN" + b"A" + struct.pack("!H", udp_port) + records + list_record(0)


def status(code, text):
    return struct.pack("!HBB", len(text) + 2, 6, code) + text


class StubRealServer:
    """Takes the opening message; answers (for the second channel) with a 19-byte reply; sends audio."""

    def __init__(self, reply=None):
        self.listener = socket.create_server((ORIGIN, 0))
        self.port = self.listener.getsockname()[1]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((ORIGIN, 0))
        self.udp.settimeout(5)
        self.reply = reply
        self.received = b""
        self.peer = None
        self.ready = threading.Event()
        self.conn = None
        threading.Thread(target=self.serve, daemon=True).start()

    def close(self):
        self.listener.close()
        self.udp.close()
        if self.conn:
            self.conn.close()

    def serve(self):
        try:
            conn, peer = self.listener.accept()
        except OSError:
            return
        self.peer = peer[0]
        self.conn = conn
        conn.settimeout(5)
        while not self.received.endswith(list_record(0)) and b"tcp only" not in self.received:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            self.received += chunk
        if self.reply:
            conn.sendall(self.reply(self))
        self.ready.set()


def udp_socket(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 0))
    sock.settimeout(3)
    return sock


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class PnaProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.daemon = Daemon(rtsp_ini(free_port(), cls.port))
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def connect(self):
        player = socket.create_connection(("127.0.0.1", self.port))
        player.settimeout(10)
        return player

    def test_audio_from_the_server_reaches_the_player_and_a_stranger_is_dropped(self):
        server = StubRealServer()
        audio = udp_socket("127.0.0.1")
        try:
            with self.connect() as player:
                player.sendall(options(server.port, offset=3) + opening(audio.getsockname()[1]))
                self.assertEqual(receive_exactly(player, 4 + len(SUCCESS)), VERSION + SUCCESS)
                self.assertTrue(server.ready.wait(10))
                # The player's port is replaced by the proxy's own audio port.
                proxy_audio = struct.unpack("!H", server.received[3:5])[0]
                self.assertNotEqual(proxy_audio, audio.getsockname()[1])
                self.assertEqual(server.received[5:], opening(0)[5:])
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
                    stranger.bind((STRANGER, 0))
                    stranger.sendto(b"forged audio", (server.peer, proxy_audio))
                time.sleep(0.3)
                server.udp.sendto(b"audio 1", (server.peer, proxy_audio))
                data, sender = audio.recvfrom(65536)
                self.assertEqual(data, b"audio 1")
                self.assertEqual(sender[0], "127.0.0.1")
                # The TCP connection is relayed both ways.
                server.conn.sendall(b"from server")
                self.assertEqual(receive_exactly(player, 11), b"from server")
                player.sendall(b"from player")
                self.assertEqual(receive_exactly(server.conn, 11), b"from player")
        finally:
            server.close()
            audio.close()

    def test_options_split_inside_records_and_the_second_channel(self):
        def reply(stub):
            return b"PNA\x00\x00\x00\x00\x00\x00O\x00\x00\x00" + struct.pack("!H", stub.udp.getsockname()[1]) + b"tail"

        server = StubRealServer(reply)
        audio, second = udp_socket("127.0.0.1"), udp_socket("127.0.0.1")
        try:
            with self.connect() as player:
                data = options(server.port, offset=3) + opening(audio.getsockname()[1], second.getsockname()[1])
                for start in range(0, len(data), 3):
                    player.sendall(data[start:start + 3])
                    time.sleep(0.01)
                self.assertEqual(receive_exactly(player, 4 + len(SUCCESS)), VERSION + SUCCESS)
                answer = receive_exactly(player, 19)
                self.assertEqual(answer[:13], b"PNA\x00\x00\x00\x00\x00\x00O\x00\x00\x00")
                self.assertEqual(answer[15:], b"tail")
                proxy_second_in = struct.unpack("!H", answer[13:15])[0]
                # The type-7 record now names the proxy's socket the server hears the channel from.
                proxy_second_out = struct.unpack("!H", server.received[-6:-4])[0]
                second.sendto(b"to the server", ("127.0.0.1", proxy_second_in))
                data, sender = server.udp.recvfrom(65536)
                self.assertEqual(data, b"to the server")
                self.assertEqual(sender[1], proxy_second_out)
        finally:
            server.close()
            audio.close()
            second.close()

    def test_tcp_only_passes_the_bytes_after_the_options_on(self):
        server = StubRealServer()
        with self.connect() as player:
            player.sendall(options(server.port, extra=option(5, b"\x01")) + b"tcp only stream")
            self.assertEqual(receive_exactly(player, 4 + len(SUCCESS)), VERSION + SUCCESS)
            self.assertTrue(server.ready.wait(10))
            self.assertEqual(server.received, b"tcp only stream")
        server.close()

    def test_refusals_send_their_status(self):
        closed_port = free_port()
        cases = [
            ("version 2", options(7000, version=2), VERSION + status(3, b"Bad Version, the RealAudio Proxy Protocol "
                                                                     b"version number does not match")),
            ("type 9", option(1, b"\x01") + option(9, b"x") + option(0),
             VERSION + status(4, b"Bad Opcode, a message with an invalid opcode was received")),
            ("nobody listens", options(closed_port, offset=3) + opening(9),
             VERSION + status(1, b"No Connect, could not connect to RealAudio Server")),
            ("this machine", options(self.port, offset=3, host="127.0.0.1") + opening(9),
             VERSION + status(1, b"No Connect, could not connect to RealAudio Server")),
        ]
        for name, data, expected in cases:
            with self.subTest(name), self.connect() as player:
                player.sendall(data)
                answer = receive_exactly(player, len(expected))
                self.assertEqual(answer, expected)
                self.assertTrue(closed_by_peer(player))


if __name__ == "__main__":
    unittest.main()
