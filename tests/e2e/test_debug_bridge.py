"""The diagnostic relay end to end: clients through Ixtad to an echo server on 192.0.2.10, and the dumps."""
import glob
import os
import socket
import subprocess
import unittest

from ixta import Daemon, free_port, wait_until
from proxytools import ORIGIN, add_address
from streamtools import EchoServer, closed_by_peer, receive_exactly

OUTSIDER = "198.51.100.7"
CAN_ADD_ADDRESSES = add_address(ORIGIN) and add_address(OUTSIDER)


def bridge_ini(port, target_port):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={free_port()}

[127.0.0.1]
DebugBridge=1

[DEBUGBRIDGE]
VonPort={port}
NachHost={ORIGIN}
NachPort={target_port}
"""


def block(label, piece):
    """The dump block of one piece, as the relay writes it."""
    text = f"{label}{len(piece)} Bytes\r\n".encode()
    for start in range(0, len(piece), 16):
        line = piece[start:start + 16]
        text += b"".join(b"%02X " % byte for byte in line) + b" " * ((17 - len(line)) * 3)
        text += line.replace(b"\r", b"\xae").replace(b"\n", b"\xb6") + b"\r\n"
    return text + b"\r\n"


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class DebugBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = EchoServer(ORIGIN)
        cls.port = free_port()
        cls.daemon = Daemon(bridge_ini(cls.port, cls.echo.port))
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.echo.close()

    def setUp(self):
        # A new dump is numbered above every dump still written, so each test
        # starts once the relays of the one before have ended in the daemon.
        self.assertTrue(wait_until(lambda: not self.dumps_written()), self.dumps_written())

    def dumps_written(self):
        folder = f"/proc/{self.daemon.process.pid}/fd"
        written = []
        for fd in os.listdir(folder):
            try:
                target = os.readlink(os.path.join(folder, fd))
            except OSError:
                continue  # closed meanwhile
            if os.path.basename(target).startswith("Deb_"):
                written.append(target)
        return written

    def dumps(self):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.daemon.folder, "Deb_*")))

    def dump(self, name):
        with open(os.path.join(self.daemon.folder, name), "rb") as f:
            return f.read()

    def clear_dumps(self):
        for name in self.dumps():
            os.remove(os.path.join(self.daemon.folder, name))

    def exchange(self, conn, piece):
        conn.sendall(piece)
        self.assertEqual(receive_exactly(conn, len(piece)), piece)

    def test_pieces_are_dumped_byte_for_byte(self):
        self.clear_dumps()
        with socket.create_connection(("127.0.0.1", self.port)) as conn:
            self.exchange(conn, b"AB\r\n")
            wait_until(lambda: self.dumps() and b"Inet to Klient" in self.dump(self.dumps()[0]))
            sixteen, seventeen = bytes(range(0x30, 0x40)), bytes(range(0x40, 0x51))
            self.exchange(conn, sixteen)
            wait_until(lambda: self.dump("Deb_0001.txt").count(b"Inet to Klient") == 2)
            self.exchange(conn, seventeen)
            wait_until(lambda: self.dump("Deb_0001.txt").count(b"Inet to Klient") == 3)
        self.assertEqual(self.dumps(), ["Deb_0001.txt"])
        expected = b""
        for piece in (b"AB\r\n", sixteen, seventeen):
            expected += block("Von Klient to Inet: ", piece) + block("Von Inet to Klient: ", piece)
        self.assertEqual(self.dump("Deb_0001.txt"), expected)
        self.assertTrue(self.dump("Deb_0001.txt").startswith(
            b"Von Klient to Inet: 4 Bytes\r\n41 42 0D 0A " + b" " * 39 + b"AB\xae\xb6\r\n\r\n"))

    def test_numbers_follow_the_highest_dump_and_connections_get_files_of_their_own(self):
        self.clear_dumps()
        for name in ("Deb_0001.txt", "Deb_0003.txt"):
            self.daemon.write(name, "kept\r\n")
        first = socket.create_connection(("127.0.0.1", self.port))
        second = socket.create_connection(("127.0.0.1", self.port))
        with first, second:
            self.exchange(first, b"one")
            self.exchange(second, b"two")
            self.exchange(first, b"again")
            wait_until(lambda: len(self.dumps()) == 4 and b"again" in self.dump("Deb_0004.txt") + self.dump("Deb_0005.txt"))
        self.assertEqual(self.dumps(), ["Deb_0001.txt", "Deb_0003.txt", "Deb_0004.txt", "Deb_0005.txt"])
        self.assertEqual(self.dump("Deb_0001.txt"), b"kept\r\n")
        contents = [self.dump(n) for n in ("Deb_0004.txt", "Deb_0005.txt")]
        first_file = [c for c in contents if b"again" in c]
        second_file = [c for c in contents if b"two" in c]
        self.assertEqual(len(first_file), 1)
        self.assertEqual(len(second_file), 1)
        self.assertIn(b"one", first_file[0])
        self.assertNotIn(b"two", first_file[0])
        self.assertNotIn(b"one", second_file[0])

    def test_nc_through_the_relay(self):
        self.clear_dumps()
        # Its input stays open a moment: a client that has gone ends the relay at once.
        result = subprocess.run(["sh", "-c", f"(printf 'hello relay\\n'; sleep 1) | busybox nc 127.0.0.1 {self.port}"],
                                capture_output=True, timeout=20)
        self.assertEqual(result.stdout, b"hello relay\n")
        self.assertTrue(wait_until(lambda: self.dumps() == ["Deb_0001.txt"]))
        self.assertTrue(wait_until(lambda: b"Von Inet to Klient: 12 Bytes" in self.dump("Deb_0001.txt")))

    def test_a_client_outside_the_own_networks_is_refused_without_a_dump(self):
        self.clear_dumps()
        connections = self.echo.connections
        with socket.socket() as conn:
            conn.bind((OUTSIDER, 0))
            conn.connect(("127.0.0.1", self.port))
            conn.sendall(b"let me through")
            self.assertTrue(closed_by_peer(conn))
        # A client of the own networks after it: its connection and its dump
        # are the only ones, numbered as the first.
        with socket.create_connection(("127.0.0.1", self.port)) as conn:
            self.exchange(conn, b"after")
        self.assertTrue(wait_until(lambda: self.dumps() == ["Deb_0001.txt"] and b"after" in self.dump("Deb_0001.txt")))
        self.assertEqual(self.echo.connections, connections + 1)


    def test_a_connection_that_carries_nothing_leaves_no_dump_and_the_oldest_dumps_make_room(self):
        self.clear_dumps()
        # Three dumps of 100 MB (sparse: they take no disk) pass the bound of
        # all dumps, 256 MB. Numbers of their own: an earlier test's relay the
        # daemon has not closed yet may still write a dump named Deb_0001.txt.
        for number in (101, 102, 103):
            with open(os.path.join(self.daemon.folder, f"Deb_{number:04d}.txt"), "wb") as f:
                f.truncate(100 << 20)
        with socket.create_connection(("127.0.0.1", self.port)):
            pass
        with socket.create_connection(("127.0.0.1", self.port)) as conn:
            self.exchange(conn, b"dumped")
        self.assertTrue(wait_until(lambda: "Deb_0104.txt" in self.dumps() and b"dumped" in self.dump("Deb_0104.txt")),
                        self.dumps())
        self.assertEqual(self.dumps(), ["Deb_0102.txt", "Deb_0103.txt", "Deb_0104.txt"])
        total = sum(os.path.getsize(os.path.join(self.daemon.folder, n)) for n in self.dumps())
        self.assertLessEqual(total, 256 << 20)

    def test_with_every_dump_number_taken_the_oldest_dumps_go_and_the_relay_goes_on(self):
        self.clear_dumps()
        for number in range(1, 9999):
            self.daemon.write(f"Deb_{number:04d}.txt", "old\r\n")
        with socket.create_connection(("127.0.0.1", self.port)) as conn:
            self.exchange(conn, b"still relayed")
        self.assertTrue(wait_until(lambda: "Deb_0001.txt" in self.dumps() and b"still relayed" in self.dump("Deb_0001.txt")))
        dumps = self.dumps()
        self.assertLessEqual(len(dumps), 1000)
        self.assertEqual(dumps[-1], "Deb_9998.txt", "the newest old dump is kept")
        self.clear_dumps()


class DebugBridgeStartTest(unittest.TestCase):
    def test_a_port_in_use_is_logged_with_its_own_text(self):
        with socket.create_server(("127.0.0.1", 0)) as taken:
            daemon = Daemon(bridge_ini(taken.getsockname()[1], 9))
            try:
                daemon.start()
                self.assertTrue(daemon.wait_for_log(
                    "Netzwerks - Fehler: 10048 aufgetreten beim Start des Debugbridge-Ports."))
            finally:
                daemon.close()


if __name__ == "__main__":
    unittest.main()
