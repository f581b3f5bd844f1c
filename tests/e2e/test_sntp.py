"""The SNTP server and the clock query end to end: sntp, ntpdig and Python
clients against the daemon, the daemon's query against Python time servers."""
import os
import re
import socket
import struct
import subprocess
import threading
import time
import unittest

from ixta import LOOPBACK, Daemon, free_port, wait_until
from programs import require_programs

NTP_EPOCH = 2208988800
SNTP_PORT = 123


def stamp(seconds):
    whole = int(seconds)
    return ((whole + NTP_EPOCH) & 0xFFFFFFFF) << 32 | int((seconds - whole) * 2**32)


def unix_seconds(value):
    return (value >> 32) - NTP_EPOCH


def request(transmit, size=48, mode=3):
    message = bytearray(size)
    message[0] = (4 << 3) | mode
    message[40:48] = struct.pack("!Q", transmit)
    for i in range(48, size):
        message[i] = i
    return bytes(message)


def port_123_free(address):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((address, SNTP_PORT))
        return True
    except OSError:
        return False


class SntpServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = SNTP_PORT if port_123_free(LOOPBACK) else free_port(socket.SOCK_DGRAM)
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
[PORTNUMBERS]
SntpServerPort={cls.port}
[127.0.0.1]
SntpServer=1
""")
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def ask(self, data, timeout=2.0):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.sendto(data, (LOOPBACK, self.port))
            try:
                answer, sender = s.recvfrom(2048)
            except socket.timeout:
                return None
            self.assertEqual(sender, (LOOPBACK, self.port))
            return answer

    def test_answers_a_request_as_stratum_2(self):
        sent = stamp(time.time())
        answer = self.ask(request(sent))
        self.assertEqual(len(answer), 48)
        self.assertEqual(answer[0], (4 << 3) | 4)
        self.assertEqual(answer[1], 2)
        self.assertEqual(answer[12:16], b"LOCL")
        reference, originate, received, transmit = struct.unpack("!QQQQ", answer[16:48])
        self.assertEqual(originate, sent)
        self.assertLess(abs(unix_seconds(transmit) - time.time()), 2)
        self.assertEqual(received, transmit)
        # Before any synchronisation the reference lies 4400 s back.
        self.assertEqual(unix_seconds(transmit) - unix_seconds(reference), 4400)

    def test_answer_is_as_long_as_the_request(self):
        answer = self.ask(request(stamp(time.time()), size=68))
        self.assertEqual(len(answer), 68)
        self.assertEqual(answer[48:], bytes(range(48, 68)))

    def test_no_answer_to_answers_or_short_requests(self):
        self.assertIsNone(self.ask(request(stamp(time.time()), mode=4), timeout=1.0))
        self.assertIsNone(self.ask(request(stamp(time.time()))[:47], timeout=1.0))
        self.assertIsNotNone(self.ask(request(stamp(time.time()))))

    def test_debian_clients(self):
        if self.port != SNTP_PORT:
            self.skipTest("port 123 is taken outside a namespace of our own")
        for tool in (["sntp", LOOPBACK], ["ntpdig", LOOPBACK]):
            with self.subTest(tool=tool[0]):
                require_programs(self, tool[0])
                run = subprocess.run(tool, capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn(LOOPBACK, run.stdout)


class FakeTimeServer:
    """Answers SNTP requests on an address's port 123, `ahead` seconds ahead;
    `forgeries` are sent before each true answer."""

    def __init__(self, address, ahead, forgeries=()):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((address, SNTP_PORT))
        self.socket.settimeout(0.2)
        self.address = address
        self.ahead = ahead
        self.forgeries = forgeries
        self.asked = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def answer(self, originate, ahead, mode=4, stratum=1):
        now = stamp(time.time() + ahead)
        head = bytes([(4 << 3) | mode, stratum, 0, 0]) + bytes(8) + b"GPS\0"
        return head + struct.pack("!QQQQ", now, originate, now, now)

    def serve(self):
        while self.running:
            try:
                data, client = self.socket.recvfrom(1024)
            except socket.timeout:
                continue
            self.asked += 1
            originate = struct.unpack("!Q", data[40:48])[0]
            for forgery in self.forgeries:
                forgery(self, client, originate)
            self.socket.sendto(self.answer(originate, self.ahead), client)

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


def from_another_port(server, client, originate):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((server.address, 0))
        s.sendto(server.answer(originate, 100), client)


def with_another_stamp(server, client, originate):
    server.socket.sendto(server.answer(originate ^ 1, 200), client)


def as_a_client_request(server, client, originate):
    server.socket.sendto(server.answer(originate, 300, mode=3), client)


class ClockQueryTest(unittest.TestCase):
    def setUp(self):
        if not port_123_free("127.0.0.2"):
            self.skipTest("needs 127.0.0.2:123, which a namespace of our own provides")
        self.servers = []
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.close()
        for server in self.servers:
            server.close()

    def query(self, servers, record_name="clock.txt"):
        """Starts a daemon whose start-up asks `servers`; answers its folder's record file."""
        self.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
[RASPARAMETER]
UseRas=0
RasFlatStartAtStart=1
[SNTPSERVER]
OnceADay=1
ReferenzServer={servers}
""")
        record = os.path.join(self.daemon.folder, record_name)
        saved = os.environ.get("IXTA_SYSTEM_CLOCK")
        os.environ["IXTA_SYSTEM_CLOCK"] = "record:" + record
        try:
            self.daemon.start()
        finally:
            if saved is None:
                del os.environ["IXTA_SYSTEM_CLOCK"]
            else:
                os.environ["IXTA_SYSTEM_CLOCK"] = saved
        return record

    def time_set(self):
        try:
            with open(os.path.join(self.daemon.folder, "Registry.dat")) as f:
                found = re.search(r"^TimeSet=(\d+)$", f.read(), re.M)
        except FileNotFoundError:
            return None
        return int(found.group(1)) if found else None

    def recorded(self, record):
        try:
            with open(record) as f:
                return [int(line) for line in f]
        except FileNotFoundError:
            return []

    def test_clock_is_set_30_seconds_forward(self):
        self.servers.append(FakeTimeServer("127.0.0.2", 30))
        record = self.query("127.0.0.2")
        self.assertTrue(self.daemon.wait_for_log("differenz wahr: 30 Sekunden."), self.daemon.log())
        settings = self.recorded(record)
        self.assertEqual(len(settings), 1)
        self.assertLess(abs(settings[0] - (time.time() + 30)), 3)
        self.assertTrue(wait_until(lambda: self.time_set() == settings[0], timeout=5))

    def test_clock_that_cannot_be_set_is_logged_without_time_set(self):
        self.servers.append(FakeTimeServer("127.0.0.2", 30))
        self.query("127.0.0.2", record_name="missing/clock.txt")
        self.assertTrue(self.daemon.wait_for_log("die Uhr l\xe4sst sich nicht stellen (Fehler 3)"), self.daemon.log())
        self.assertNotIn("differenz wahr", self.daemon.log())
        self.assertIsNone(self.time_set())

    def test_offset_of_one_second_records_the_time_only(self):
        self.servers.append(FakeTimeServer("127.0.0.2", 1.2))
        record = self.query("127.0.0.2")
        self.assertTrue(wait_until(lambda: self.time_set() is not None, timeout=8), self.daemon.log())
        self.assertLess(abs(self.time_set() - time.time()), 3)
        self.assertEqual(self.recorded(record), [])
        self.assertNotIn("differenz wahr", self.daemon.log())

    def test_offset_of_an_hour_is_refused(self):
        self.servers.append(FakeTimeServer("127.0.0.2", -3600.3))
        record = self.query("127.0.0.2")
        self.assertTrue(self.daemon.wait_for_log("Zeitunterschied zu gro"), self.daemon.log())
        self.assertIsNone(self.time_set())
        self.assertEqual(self.recorded(record), [])

    def test_silent_server_is_followed_by_the_next(self):
        self.servers.append(FakeTimeServer("127.0.0.2", 30))
        self.query("127.0.0.3,127.0.0.2")
        self.assertTrue(self.daemon.wait_for_log("differenz wahr: 30 Sekunden.", timeout=20), self.daemon.log())
        log = self.daemon.log()
        self.assertLess(log.index("Zeit-Server sendet nichts"), log.index("differenz wahr"))

    def test_forged_answers_are_ignored(self):
        self.servers.append(FakeTimeServer("127.0.0.2", 30,
                                           (from_another_port, with_another_stamp, as_a_client_request)))
        record = self.query("127.0.0.2")
        self.assertTrue(self.daemon.wait_for_log("differenz wahr: 30 Sekunden."), self.daemon.log())
        self.assertEqual(len(self.recorded(record)), 1)
        self.assertEqual(self.daemon.log().count("differenz wahr"), 1)


if __name__ == "__main__":
    unittest.main()
