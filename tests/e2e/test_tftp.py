"""The TFTP server end to end: curl, tftp-hpa and atftp fetch and store
files; Python checks the protocol's edges and the confinement to the root."""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from ixta import LOOPBACK, Daemon, free_port, start_with_descriptor_limit, wait_until
from programs import require_programs

CONTENT = bytes((i * 7 + i // 251) & 0xFF for i in range(70000))


def rrq(name, *options, opcode=1):
    packet = struct.pack("!H", opcode) + name.encode() + b"\0octet\0"
    for option in options:
        packet += option.encode() + b"\0"
    return packet


def tftp_ini(port):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
[PORTNUMBERS]
TftpServerPort={port}
[127.0.0.1]
TftpServer=1
"""


class TftpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port(socket.SOCK_DGRAM)
        cls.daemon = Daemon(tftp_ini(cls.port), files={"Tftp/data.bin": CONTENT, "Tftp/sub/small.txt": b"hello\n", "Tftp/exact.bin": CONTENT[:1024]})
        cls.root = os.path.join(cls.daemon.folder, "Tftp")
        os.symlink("/etc/passwd", os.path.join(cls.root, "passwd"))
        os.symlink("../Ixta.ini", os.path.join(cls.root, "ini"))
        cls.scratch = tempfile.mkdtemp(prefix="ixta-tftp-")
        os.symlink(cls.scratch, os.path.join(cls.root, "outside"))
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def local(self, name):
        return os.path.join(self.scratch, name)

    def stored(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def run_tool(self, command, cwd=None):
        require_programs(self, command[0])
        return subprocess.run(command, capture_output=True, timeout=60, cwd=cwd or self.scratch)

    def client(self, timeout=3.0):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(timeout)
        s.bind((LOOPBACK, 0))
        self.addCleanup(s.close)
        return s

    def first_answer(self, packet, timeout=3.0):
        s = self.client(timeout)
        s.sendto(packet, (LOOPBACK, self.port))
        data, sender = s.recvfrom(70000)
        return s, data, sender

    def assertError(self, packet, code):
        _, data, _ = self.first_answer(packet)
        self.assertEqual(struct.unpack("!HH", data[:4]), (5, code), data)

    # --- real clients -------------------------------------------------------------

    def test_curl_gets_with_and_without_options(self):
        url = f"tftp://{LOOPBACK}:{self.port}/data.bin"
        for extra in ([], ["--tftp-blksize", "1024"], ["--tftp-no-options"]):
            with self.subTest(options=extra):
                out = self.local("curl.bin")
                run = self.run_tool(["curl", "-sS", "-o", out, *extra, url])
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), CONTENT)

    def test_curl_stores_a_new_file(self):
        source = self.local("upload.bin")
        with open(source, "wb") as f:
            f.write(CONTENT[:5000])
        run = self.run_tool(["curl", "-sS", "-T", source, f"tftp://{LOOPBACK}:{self.port}/curl-up.bin"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.root, "curl-up.bin"))))
        self.assertEqual(self.stored("curl-up.bin"), CONTENT[:5000])
        self.assertTrue(self.daemon.wait_for_log(f"{LOOPBACK} rx curl-up.bin octet 5000\r\n", "TFtp.log"))

    def test_tftp_hpa_gets_and_puts(self):
        run = self.run_tool(["tftp", LOOPBACK, str(self.port), "-m", "binary", "-c", "get", "sub/small.txt", "hpa.txt"])
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.local("hpa.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello\n")
        run = self.run_tool(["tftp", LOOPBACK, str(self.port), "-m", "binary", "-c", "put", "hpa.txt", "hpa-up.txt"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.root, "hpa-up.txt"))))

    def test_atftp_with_a_large_block_size(self):
        run = self.run_tool(["atftp", "--option", "blksize 1428", "-g", "-r", "data.bin", "-l", "atftp.bin",
                             LOOPBACK, str(self.port)])
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.local("atftp.bin"), "rb") as f:
            self.assertEqual(f.read(), CONTENT)

    # --- the protocol's edges ------------------------------------------------------

    def test_whole_blocks_end_with_an_empty_block_and_a_log_line(self):
        s, data, server = self.first_answer(rrq("exact.bin"))
        blocks = [data]
        for number in (1, 2):
            s.sendto(struct.pack("!HH", 4, number), server)
            blocks.append(s.recvfrom(70000)[0])
        self.assertEqual([len(b) for b in blocks], [516, 516, 4])
        self.assertEqual(struct.unpack("!HH", blocks[2]), (3, 3))
        s.sendto(struct.pack("!HH", 4, 3), server)
        self.assertTrue(self.daemon.wait_for_log(f"{LOOPBACK} tx exact.bin octet 1024\r\n", "TFtp.log"))
        line = [l for l in self.daemon.log("TFtp.log").split("\r\n") if "exact.bin" in l][0]
        self.assertRegex(line, r"^\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4} 127\.0\.0\.1 tx exact\.bin octet 1024$")

    def test_control_bytes_of_names_are_blanks_in_the_log(self):
        with open(os.path.join(self.root, "line\nbreak.txt"), "wb") as f:
            f.write(b"x")
        s, data, server = self.first_answer(rrq("line\nbreak.txt"))
        self.assertEqual(data, b"\0\x03\0\x01x")
        s.sendto(struct.pack("!HH", 4, 1), server)
        self.assertTrue(self.daemon.wait_for_log(" tx line break.txt octet 1\r\n", "TFtp.log"))

    def test_option_acknowledgement_names_tsize_and_waits_for_ack_0(self):
        s, data, server = self.first_answer(rrq("data.bin", "tsize", "0", "blksize", "1428", "rollover", "0"))
        self.assertEqual(data, b"\0\x06blksize\x001428\0tsize\0" + str(len(CONTENT)).encode() + b"\0")
        s.sendto(struct.pack("!HH", 4, 0), server)
        block = s.recvfrom(70000)[0]
        self.assertEqual(struct.unpack("!HH", block[:4]), (3, 1))
        self.assertEqual(block[4:], CONTENT[:1428])

    def test_packets_from_another_port_get_error_5(self):
        s, data, server = self.first_answer(rrq("data.bin"))
        self.assertEqual(struct.unpack("!HH", data[:4]), (3, 1))
        stranger = self.client()
        stranger.sendto(struct.pack("!HH", 4, 1), server)
        refusal = stranger.recvfrom(1000)[0]
        self.assertEqual(refusal, b"\0\x05\0\x05Unknown transfer ID.\0")
        s.sendto(struct.pack("!HH", 4, 1), server)
        self.assertEqual(struct.unpack("!HH", s.recvfrom(70000)[0][:4]), (3, 2))

    def test_silence_brings_the_packet_again(self):
        s, data, server = self.first_answer(rrq("data.bin", "timeout", "1"), timeout=6)
        self.assertEqual(data, b"\0\x06timeout\x001\0")
        started = time.monotonic()
        again = s.recvfrom(1000)[0]
        self.assertEqual(again, data)
        self.assertGreater(time.monotonic() - started, 0.9)
        self.assertEqual(s.recvfrom(1000)[0], data)
        s.settimeout(4)
        with self.assertRaises(socket.timeout):
            s.recvfrom(1000)   # the third time-out ends the transfer

    def test_store_of_an_existing_name_is_refused(self):
        self.assertError(rrq("sub/small.txt", opcode=2), 6)
        self.assertEqual(self.stored("sub/small.txt"), b"hello\n")

    def test_names_outside_the_root_are_refused(self):
        for name in ("../Ixta.ini", "/etc/passwd", "passwd", "ini", "sub/../../Ixta.ini", "sub\\small.txt", ""):
            with self.subTest(read=name):
                self.assertError(rrq(name), 1)
        for name in ("../new.ini", f"{self.scratch}/new", "passwd", "outside/new", "sub/../../new", "sub\\new", ""):
            with self.subTest(write=name):
                self.assertError(rrq(name, opcode=2), 6)
        self.assertFalse(os.path.exists(os.path.join(self.daemon.folder, "new.ini")))
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "new")))

    def test_malformed_requests_get_error_4(self):
        for packet in (b"\0\x01no-zero", b"\0\x03data\0octet\0", b"\0\x01name\0octet"):
            with self.subTest(packet=packet):
                self.assertError(packet, 4)

    def test_unfinished_upload_leaves_nothing(self):
        s, data, server = self.first_answer(rrq("half.bin", "timeout", "1", opcode=2))
        self.assertEqual(data, b"\0\x06timeout\x001\0")
        s.sendto(struct.pack("!HH", 3, 1) + CONTENT[:512], server)
        self.assertEqual(s.recvfrom(100)[0], struct.pack("!HH", 4, 1))
        names = os.listdir(self.root)
        self.assertNotIn("half.bin", names)
        self.assertTrue(any(n.startswith(".half.bin") for n in names), names)
        # Three time-outs of a second end it, and its temporary file goes.
        self.assertTrue(wait_until(lambda: not any("half.bin" in n for n in os.listdir(self.root)), timeout=10))
        s2, data, _ = self.first_answer(rrq("half.bin", opcode=2))
        self.assertEqual(data, struct.pack("!HH", 4, 0))


class TftpShareTest(unittest.TestCase):
    """Write requests that never send data hold a transfer each: one address
    gets only its share of them, all addresses together a bound, and the
    rest are refused with an error packet while others are served."""

    def setUp(self):
        self.port = free_port(socket.SOCK_DGRAM)
        self.daemon = Daemon(tftp_ini(self.port), files={"Tftp/.keep": b""})
        self.addCleanup(self.daemon.close)
        # With 1,024 descriptors the bounds are a few dozen transfers.
        start_with_descriptor_limit(self.daemon, 1024)
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])
        self.names = iter(range(100000))

    def write_request(self, source):
        """A WRQ that will never send data: the first answer's opcode and error code."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.bind((source, 0))
        self.sockets.append(s)
        s.sendto(rrq(f"up{next(self.names)}.bin", "timeout", "255", opcode=2), (LOOPBACK, self.port))
        data = s.recvfrom(1000)[0]
        opcode, code = struct.unpack("!HH", data[:4])
        if opcode == 5:
            self.assertEqual(data[4:], b"Too many transfers, try again later.\0")
        return opcode, code

    def granted(self, source, count):
        answers = [self.write_request(source) for _ in range(count)]
        self.assertTrue(all(opcode in (5, 6) for opcode, _ in answers), answers)
        self.assertTrue(all(code == 0 for opcode, code in answers if opcode == 5), answers)
        return sum(opcode == 6 for opcode, _ in answers)

    def test_one_address_gets_its_share_and_all_together_a_bound(self):
        share = self.granted(LOOPBACK, 40)
        self.assertGreaterEqual(share, 8)
        self.assertLess(share, 40, "every write request of one address was taken")
        # Another address of the network is served meanwhile, to the end of its upload.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.bind(("127.0.0.2", 0))
        self.sockets.append(s)
        s.sendto(rrq("other.bin", opcode=2), (LOOPBACK, self.port))
        data, server = s.recvfrom(100)
        self.assertEqual(data, struct.pack("!HH", 4, 0))
        s.sendto(struct.pack("!HH", 3, 1) + b"from another address", server)
        self.assertEqual(s.recvfrom(100)[0], struct.pack("!HH", 4, 1))
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.daemon.folder, "Tftp", "other.bin"))))
        # Many addresses, each below its share, reach the bound of all.
        taken = [self.granted(f"127.0.1.{host}", share - 1) for host in range(1, 40)]
        self.assertIn(0, taken, "the transfers of all addresses together are not bounded")
        self.assertTrue(self.daemon.wait_for_log("Too many TFTP transfers from 127.0.0.1 "), self.daemon.log())
        self.assertEqual(self.daemon.log().count("Too many TFTP transfers from 127.0.0.1 "), 1)


if __name__ == "__main__":
    unittest.main()
