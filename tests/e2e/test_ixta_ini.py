"""ixta-ini: shows and changes "Ixta.ini" after the administration pages have
enciphered it, under the daemon's lock, and refuses what would break it."""
import fcntl
import os
import shutil
import subprocess
import tempfile
import unittest

from ixta import IXTA_INI, LOOPBACK, Daemon, free_port, ixta_ini, wait_until
from test_admin import TEST_DLL, admin_files, ini_for
from webtools import curl

CIPHER_MARKER = b"\xfe\xfe\xfe\xfe"
OTHER_KEY = "00112233445566778899"

PLAIN_INI = "[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n\r\n[PORTNUMBERS]\r\nHttpPort=8080\r\n"


def raw(folder):
    with open(os.path.join(folder, "Ixta.ini"), "rb") as f:
        return f.read()


@unittest.skipUnless(os.path.exists(TEST_DLL) and IXTA_INI, "the test build of the library is not built")
class EncipheredFileTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.daemon = Daemon(ini_for(self.port), admin_files(TEST_DLL))
        self.addCleanup(self.daemon.close)
        self.daemon.start()

    def run_ini(self, *args, env=None):
        return ixta_ini(self.daemon.folder, *args, env={"IXTA_LOCK_DIR": self.daemon.folder, **(env or {})})

    def save_through_pages(self, port, length):
        origin = f"http://{LOOPBACK}:{port}"
        return curl("-u", "admin:secret", "-H", f"Origin: {origin}", "-o", "/dev/null", "-w", "%{http_code}",
                    "--data", f"form=admin/settings&T1={length}&T2=x", f"{origin}/ixta-admin/admin.dll")

    def test_saved_file_is_dumped_changed_and_read_by_the_restarted_daemon(self):
        self.assertEqual(self.save_through_pages(self.port, 7), b"200")
        self.assertTrue(raw(self.daemon.folder).startswith(CIPHER_MARKER))
        dump = self.run_ini("dump")
        self.assertEqual(dump.returncode, 0, dump.stderr)
        self.assertIn(f"ConfigPort={self.port}\r\n".encode(), dump.stdout)
        self.assertIn(b"MinPassLenght=7\r\n", dump.stdout)

        new_port = free_port()
        result = self.run_ini("set", "PORTNUMBERS", "ConfigPort", str(new_port))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(raw(self.daemon.folder).startswith(CIPHER_MARKER))
        text = self.daemon.ini_text()
        self.assertIn(f"ConfigPort={new_port}\r\n", text)
        self.assertIn("MinPassLenght=7\r\n", text)

        self.daemon.stop()
        self.daemon.start()
        self.assertEqual(curl(f"http://{LOOPBACK}:{new_port}/ixta-admin/admin.dll?load=email/logon"), b"logon")
        self.assertEqual(self.save_through_pages(new_port, 9), b"200")
        self.assertIn("MinPassLenght=9\r\n", self.daemon.ini_text())

    def test_another_key_is_refused_and_changes_nothing(self):
        self.assertEqual(self.save_through_pages(self.port, 7), b"200")
        before = raw(self.daemon.folder)
        for args in (("dump",), ("set", "PORTNUMBERS", "ConfigPort", "1")):
            result = self.run_ini(*args, env={"IXTA_CRYPT_KEY": OTHER_KEY})
            self.assertEqual(result.returncode, 1, args)
            self.assertIn(b"IXTA_CRYPT_KEY", result.stderr)
            self.assertEqual(result.stdout, b"")
        self.assertEqual(raw(self.daemon.folder), before)


@unittest.skipUnless(IXTA_INI, "ixta-ini is not built")
class PlainFileTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ixta-ini-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        with open(os.path.join(self.folder, "Ixta.ini"), "w", newline="") as f:
            f.write(PLAIN_INI)

    def text(self):
        dump = ixta_ini(self.folder, "dump")
        self.assertEqual(dump.returncode, 0, dump.stderr)
        return dump.stdout.decode("latin-1")

    def test_a_hand_written_file_is_saved_like_the_store_does_and_a_listed_adapter_gets_its_section(self):
        self.assertEqual(ixta_ini(self.folder, "set", "127.0.0.1", "HttpServer", "1").returncode, 0)
        refused = ixta_ini(self.folder, "set", "10.9.8.7", "HttpServer", "1")
        self.assertEqual(refused.returncode, 1)
        self.assertIn(b"[10.9.8.7]", refused.stderr)
        self.assertEqual(ixta_ini(self.folder, "set", "SERVERADAPTER", "ServerIp", "127.0.0.1,10.9.8.7").returncode, 0)
        self.assertEqual(ixta_ini(self.folder, "set", "10.9.8.7", "HttpServer", "1").returncode, 0)
        self.assertTrue(raw(self.folder).startswith(CIPHER_MARKER))
        self.assertEqual(self.text(),
                         "\r\n[SERVERADAPTER]\r\nServerIp=127.0.0.1,10.9.8.7\r\n"
                         "\r\n[PORTNUMBERS]\r\nHttpPort=8080\r\n"
                         "\r\n[127.0.0.1]\r\nHttpServer=1\r\n"
                         "\r\n[10.9.8.7]\r\nHttpServer=1\r\n")

    def test_refusals_leave_the_file_as_it_was(self):
        missing = os.path.join(self.folder, "missing")
        cases = [
            ((), 2, b"usage"),
            (("show",), 2, b"usage"),
            (("set", "PORTNUMBERS", "HttpPort"), 2, b"usage"),
            (("set", "PORTNUMMERN", "HttpPort", "80"), 1, b"no section [PORTNUMMERN]"),
            (("set", "PORTNUMBERS", "HtpPort", "80"), 1, b"no key HtpPort in [PORTNUMBERS]"),
            (("set", "PORTNUMBERS", "Http=Port", "80"), 1, b"refused"),
            (("set", "PORTNUMBERS", "HttpPort", "80\r\n[ALLGEMEIN]"), 1, b"refused"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                result = ixta_ini(self.folder, *args)
                self.assertEqual(result.returncode, code)
                self.assertIn(message, result.stderr)
        self.assertEqual(raw(self.folder).decode("latin-1"), PLAIN_INI)
        result = ixta_ini(missing, "dump")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"does not exist", result.stderr)

    def test_control_bytes_and_comment_keys_are_refused_and_dump_still_reads_the_file(self):
        cases = [
            (("set", "SNTPSERVER", "ReferenzServer", "pool\x1bx"), b"control byte"),
            (("set", "SNTPSERVER", "ReferenzServer", "pool\x7f"), b"control byte"),
            (("set", "SNTP\x1bSERVER", "ReferenzServer", "pool"), b"control byte"),
            (("set", "PORTNUMBERS", ";HttpPort", "80"), b"begins with ';' or '#'"),
            (("set", "PORTNUMBERS", "#HttpPort", "80"), b"begins with ';' or '#'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = ixta_ini(self.folder, *args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(raw(self.folder).decode("latin-1"), PLAIN_INI)
        self.assertEqual(ixta_ini(self.folder, "set", "PORTNUMBERS", "HttpPort", "8088").returncode, 0)
        self.assertIn("HttpPort=8088\r\n", self.text())

    def test_a_changed_file_is_told_from_a_wrong_key(self):
        # A control byte an older page stored, enciphered by the next save.
        with open(os.path.join(self.folder, "Ixta.ini"), "w", newline="") as f:
            f.write(PLAIN_INI + "\r\n[SNTPSERVER]\r\nReferenzServer=pool\x1bx\r\n")
        self.assertEqual(ixta_ini(self.folder, "set", "PORTNUMBERS", "FtpPort", "2121").returncode, 0)
        self.assertTrue(raw(self.folder).startswith(CIPHER_MARKER))
        dump = ixta_ini(self.folder, "dump")
        self.assertEqual(dump.returncode, 0, dump.stderr)
        self.assertIn(b"ReferenzServer=pool\x1bx\r\n", dump.stdout)
        self.assertIn(b"the value of line 10 holds a control byte", dump.stderr)
        # set repairs it.
        self.assertEqual(ixta_ini(self.folder, "set", "SNTPSERVER", "ReferenzServer", "pool.ntp.org").returncode, 0)
        dump = ixta_ini(self.folder, "dump")
        self.assertEqual((dump.returncode, dump.stderr), (0, b""))

        other = ixta_ini(self.folder, "dump", env={"IXTA_CRYPT_KEY": OTHER_KEY})
        self.assertEqual(other.returncode, 1)
        self.assertIn(b"IXTA_CRYPT_KEY is not the key it was saved with", other.stderr)
        # One byte changed in the stored file: the lines before it still read.
        data = bytearray(raw(self.folder))
        data[len(CIPHER_MARKER) + dump.stdout.index(b"FtpPort")] ^= 0x20
        with open(os.path.join(self.folder, "Ixta.ini"), "wb") as f:
            f.write(data)
        damaged = ixta_ini(self.folder, "dump")
        self.assertEqual((damaged.returncode, damaged.stdout), (1, b""))
        self.assertIn(b"is damaged from line 7 on", damaged.stderr)
        self.assertNotIn(b"is not the key", damaged.stderr)

    def test_set_waits_for_the_lock_the_daemon_holds(self):
        # Without IXTA_LOCK_DIR the daemon's lock files are in "Locks" below its folder.
        locks = os.path.join(self.folder, "Locks")
        os.mkdir(locks, 0o700)
        with open(os.path.join(locks, "Ixta-IxtaIni.lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            writer = subprocess.Popen([IXTA_INI, "-C", self.folder, "set", "PORTNUMBERS", "HttpPort", "8088"],
                                      stderr=subprocess.PIPE)
            self.addCleanup(writer.wait)
            self.addCleanup(writer.kill)
            inode = os.fstat(held.fileno()).st_ino
            self.assertTrue(wait_until(lambda: waits_on_lock(writer.pid, inode), timeout=60))
            self.assertEqual(raw(self.folder).decode("latin-1"), PLAIN_INI)
            fcntl.flock(held, fcntl.LOCK_UN)
        _, errors = writer.communicate(timeout=60)
        self.assertEqual(writer.returncode, 0, errors)
        self.assertIn("HttpPort=8088\r\n", self.text())


def waits_on_lock(pid, inode):
    """True once `pid` is queued for a lock on the file `inode` ("->" lines of /proc/locks)."""
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 5 and fields[1] == "->" and fields[5] == str(pid) and \
                    fields[6].rsplit(":", 1)[-1] == str(inode):
                return True
    return False


if __name__ == "__main__":
    unittest.main()
