"""ixta-ini: shows and changes "Ixta.ini" after the administration pages have
enciphered it, under the daemon's lock, and refuses what would break it or
what the pages refuse. A page save and a set side by side both land."""
import base64
import concurrent.futures
import fcntl
import http.client
import imaplib
import os
import pty
import shutil
import smtplib
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from browsertools import ADMIN_DLL, admin_library_files, parse_ini
from dnstools import dig_short
from ixta import IXTA_INI, LOOPBACK, START_TIMEOUT, Daemon, adapter_ini, files_below, free_port, ixta_ini, wait_until
from test_admin import TEST_DLL, admin_files, ini_for
from webtools import DEMO, curl

CIPHER_MARKER = b"\xfe\xfe\xfe\xfe"
OTHER_KEY = "00112233445566778899"

PLAIN_INI = "[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n\r\n[PORTNUMBERS]\r\nHttpPort=8080\r\n"



START_ONLY_NOTE = b"only when it starts: the change takes effect with its next start"


def said(result):
    """What `set` wrote to stderr besides its note that a start-only setting
    takes effect with the daemon's next start."""
    return b"".join(line for line in result.stderr.splitlines(True) if START_ONLY_NOTE not in line)

def raw(folder):
    with open(os.path.join(folder, "Ixta.ini"), "rb") as f:
        return f.read()


def saved_lines(text):
    """The lines of a save as `dump` prints them, after the line every save
    begins with, which says how many bytes follow it (checked)."""
    head, _, rest = text.partition("\r\n")
    assert head == f"; Ixta.ini: {len(rest.encode('latin-1'))} bytes follow", head
    return rest


# Every control byte but the tab and the line ends, each the way editors and
# older pages leave one: alone on a line (a DOS end-of-file mark, a form
# feed), in a key, a value, a section name and a line of words.
CONTROL_BYTES = [chr(b) for b in range(1, 0x20) if chr(b) not in "\t\n\r"] + ["\x7f"]


# The locale names a terminal's character set; ixta-ini only reads the names.
UTF8_TERMINAL = {"LC_ALL": "de_DE.UTF-8"}
LATIN1_TERMINAL = {"LC_ALL": "de_DE.ISO-8859-1"}


def dump_on_terminal(folder, env):
    """What `ixta-ini dump` shows with a terminal (a pseudo-terminal) as its output."""
    controller, terminal = pty.openpty()
    try:
        subprocess.run([IXTA_INI, "-C", folder, "dump"], stdout=terminal, stderr=subprocess.DEVNULL,
                       env={**os.environ, **env}, timeout=30, check=True)
        os.close(terminal)
        terminal = -1
        shown = b""
        while True:
            try:
                piece = os.read(controller, 65536)
            except OSError:  # the terminal's side is closed: all is read
                break
            if not piece:
                break
            shown += piece
        # The terminal itself turns each LF into CR LF.
        return shown.replace(b"\r\n", b"\n")
    finally:
        os.close(controller)
        if terminal >= 0:
            os.close(terminal)


def lines_holding(b):
    return [b, f"Key{b}=1", f"Key=v{b}", f"[SEC{b}]", f"a{b}b", f"{b}[X]"]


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
        self.assertEqual((result.returncode, said(result)), (0, b""))
        # The daemon reads the port only when it starts, and `set` says so.
        self.assertIn(b"[PORTNUMBERS] ConfigPort " + START_ONLY_NOTE, result.stderr)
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
        self.assertEqual(saved_lines(self.text()),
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
            # What the pages refuse, with their words, named by key and section.
            (("set", "PORTNUMBERS", "HttpPort", "8O88"), 1,
             b'refused: HttpPort in [PORTNUMBERS]: "8O88" ist keine Portnummer von 1 bis 65535.'),
            (("set", "SERVERADAPTER", "NumberThreads", "3000"), 1, b"NumberThreads in [SERVERADAPTER]: \"3000\""),
            (("set", "SERVERADAPTER", "ServerIp", "127.0.0.1,256.1.1.1"), 1, b"ServerIp in [SERVERADAPTER]"),
            (("set", "127.0.0.1", "DHCPLeaseTime", "1e9"), 1, b"DHCPLeaseTime in [127.0.0.1]"),
            (("set", "127.0.0.1", "DHCPRange", "1|127.0.0.150|127.0.0.100"), 1,
             b'DHCPRange in [127.0.0.1]: "1|127.0.0.150|127.0.0.100": die erste Adresse liegt'),
            (("set", "127.0.0.1", "DHCPRange", "1|192.168.1.100|192.168.1.150"), 1,
             b"DHCPRange in [127.0.0.1]: \"1|192.168.1.100|192.168.1.150\": 192.168.1.100 liegt nicht im Netz von "
             b"127.0.0.1 (Maske 255.0.0.0)."),
            (("set", "DNSUMLEITUNG", "host.lan", "10.0.0.256"), 1, b"host.lan in [DNSUMLEITUNG]"),
            # "6" names no weekend day; the page's choices are 24 and 124.
            (("set", "ALLGEMEIN", "WeekendAt", "6"), 1, b"WeekendAt in [ALLGEMEIN]"),
            (("set", "DNSUMLEITUNG", "bad host", "10.0.0.1"), 1, b"the key bad host: "),
            # A switch is 1 or 0: the daemon reads any other value as off, or some of it as on.
            *((("set", "127.0.0.1", "HttpServer", value), 1,
               f'refused: HttpServer in [127.0.0.1]: "{value}" ist kein Schalterwert: 1 schaltet ein, 0 aus.'.encode())
              for value in ("yes", "ON", "true", "2", " 1", "")),
            (("set", "127.0.0.1", "DebugBridge", "on"), 1, b"DebugBridge in [127.0.0.1]: \"on\" ist kein Schalterwert"),
            (("set", "127.0.0.1", "AdminTool", "yes"), 1, b"AdminTool in [127.0.0.1]: \"yes\" ist kein Schalterwert"),
            (("set", "ALLGEMEIN", "NoBruteForce", "yes"), 1, b"NoBruteForce in [ALLGEMEIN]: \"yes\" ist kein Schalter"),
            (("set", "SNTPSERVER", "OnceADay", "true"), 1, b"OnceADay in [SNTPSERVER]: \"true\" ist kein Schalter"),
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

    def test_every_line_the_store_reads_passes_set_dump_set_plain_and_enciphered(self):
        # Lines a hand-edited file may hold that the daemon's store reads (and
        # keeps, or drops), first in the file or among the others.
        lines = {
            "blank after a section name": "[HTTPSERVER] ",
            "comment after a section name": "[HTTPSERVER] ; the web server",
            "line of blanks": "   ",
            "line without '='": "words without an equals sign",
            "key without a name": "=value",
            "blanks around '='": "HttpBaseDir = www",
            "key before any section": "Orphan=1",
            "empty line": "",
            "comment": "; a comment",
            "tab and Latin-1": "Gr\xfc\xdf\t=Gott",
        }
        plain = PLAIN_INI.replace("\r\n", "\n")
        for name, line in lines.items():
            for where, text in (("first", line + "\r\n" + PLAIN_INI), ("among others", PLAIN_INI + line + "\r\n"),
                                ("with LF line ends", plain + line + "\n")):
                with self.subTest(line=name, where=where):
                    with open(os.path.join(self.folder, "Ixta.ini"), "w", newline="", encoding="latin-1") as f:
                        f.write(text)
                    for key, port in (("FtpPort", "2121"), ("HttpPort", "8088")):
                        result = ixta_ini(self.folder, "set", "PORTNUMBERS", key, port)
                        self.assertEqual((result.returncode, said(result)), (0, b""))
                        self.assertTrue(raw(self.folder).startswith(CIPHER_MARKER))
                        dump = ixta_ini(self.folder, "dump")
                        self.assertEqual((dump.returncode, dump.stderr), (0, b""))
                        self.assertIn(f"{key}={port}\r\n".encode(), dump.stdout)

    def test_switches_take_1_and_0_and_dns_stays_off_without_an_upstream_server(self):
        for section, key in (("127.0.0.1", "HttpServer"), ("127.0.0.1", "ExtraGateways"),
                             ("ALLGEMEIN", "NoBruteForce"), ("SNTPSERVER", "OnceAWeak")):
            for value in ("1", "0"):
                result = ixta_ini(self.folder, "set", section, key, value)
                self.assertEqual((result.returncode, said(result)), (0, b""), (section, key, value))
                self.assertEqual(parse_ini(self.text())[section][key], value)
        # As the pages do: DNS stays off, and it is said why.
        result = ixta_ini(self.folder, "set", "127.0.0.1", "DnsServer", "1", env=LATIN1_TERMINAL)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Der DNS-Server bleibt aus auf 127.0.0.1: er braucht einen \xfcbergeordneten DNS-Server",
                      result.stderr)
        self.assertEqual(parse_ini(self.text())["127.0.0.1"]["DnsServer"], "0")
        self.assertEqual(ixta_ini(self.folder, "set", "DNSPARAMETER", "DnsServer", "192.0.2.53").returncode, 0)
        result = ixta_ini(self.folder, "set", "127.0.0.1", "DnsServer", "1")
        self.assertEqual((result.returncode, said(result)), (0, b""))
        self.assertEqual(parse_ini(self.text())["127.0.0.1"]["DnsServer"], "1")

    def test_dhcp_with_nothing_to_give_goes_off_and_its_lease_times_are_checked_together(self):
        def dhcp():
            return parse_ini(self.text())["127.0.0.1"].get("DhcpServer")

        off = b"Der DHCP-Server auf 127.0.0.1 ist ausgeschaltet: er hat nichts zu vergeben"
        # As the pages do: switched on without a range, it stays off, and it is said why.
        result = ixta_ini(self.folder, "set", "127.0.0.1", "DhcpServer", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(off, result.stderr)
        self.assertEqual(dhcp(), "0")
        self.assertEqual(ixta_ini(self.folder, "set", "127.0.0.1", "DHCPRange", "1|127.0.0.10|127.0.0.20").returncode, 0)
        result = ixta_ini(self.folder, "set", "127.0.0.1", "DhcpServer", "1")
        self.assertEqual((result.returncode, said(result)), (0, b""))
        self.assertEqual(dhcp(), "1")
        # Its range emptied, it goes off.
        result = ixta_ini(self.folder, "set", "127.0.0.1", "DHCPRange", "")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(off, result.stderr)
        self.assertEqual(dhcp(), "0")
        # A range of addresses no client can get is no range: the broadcast,
        # the server itself, the network.
        self.assertEqual(ixta_ini(self.folder, "set", "127.0.0.1", "DHCPSubnetmask", "255.255.255.0").returncode, 0)
        for unusable in ("1|127.0.0.255|127.0.0.255", "1|127.0.0.1|127.0.0.1", "1|127.0.0.0|127.0.0.0"):
            with self.subTest(range=unusable):
                self.assertEqual(ixta_ini(self.folder, "set", "127.0.0.1", "DHCPRange", unusable).returncode, 0)
                result = ixta_ini(self.folder, "set", "127.0.0.1", "DhcpServer", "1")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(off, result.stderr)
                self.assertEqual(dhcp(), "0")
        # The adapter of every address has no network to give addresses from.
        self.assertEqual(ixta_ini(self.folder, "set", "SERVERADAPTER", "ServerIp", "127.0.0.1,0.0.0.0").returncode, 0)
        self.assertEqual(ixta_ini(self.folder, "set", "0.0.0.0", "DHCPRange", "1|10.0.0.10|10.0.0.20").returncode, 0)
        result = ixta_ini(self.folder, "set", "0.0.0.0", "DhcpServer", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Der DHCP-Server auf 0.0.0.0 ist ausgeschaltet: er braucht die Adresse eines Adapters", result.stderr)
        self.assertEqual(parse_ini(self.text())["0.0.0.0"]["DhcpServer"], "0")

        # A highest lease time below the lease time is refused at either key
        # (a lease time of 0 is the default of a day).
        for stored, refused, message in (
                (("DHCPLeaseTime", "600"), ("DHCPMaxLeaseTime", "100"),
                 b"100 Sekunden liegen unter der Leasezeit von 600 Sekunden"),
                (("DHCPMaxLeaseTime", "3600"), ("DHCPLeaseTime", "0"),
                 b"86400 Sekunden (der Standard bei leerem Feld) liegen")):
            with self.subTest(refused=refused):
                self.assertEqual(ixta_ini(self.folder, "set", "127.0.0.1", *stored).returncode, 0)
                result = ixta_ini(self.folder, "set", "127.0.0.1", *refused)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"{refused[0]} in [127.0.0.1]: ".encode() + message, result.stderr)
        self.assertEqual(parse_ini(self.text())["127.0.0.1"]["DHCPLeaseTime"], "600")

    def test_it_speaks_the_terminals_character_set_and_stores_latin_1(self):
        note = "er braucht einen übergeordneten DNS-Server"
        for env, encoding in ((UTF8_TERMINAL, "utf-8"), (LATIN1_TERMINAL, "latin-1"), ({"LC_ALL": "C"}, "latin-1")):
            with self.subTest(locale=env["LC_ALL"]):
                result = ixta_ini(self.folder, "set", "127.0.0.1", "DnsServer", "1", env=env)
                self.assertEqual(result.returncode, 0)
                self.assertIn(note.encode(encoding), result.stderr)
                # A word typed in the terminal's set lands in the file as Latin-1.
                typed = "Priorität".encode(encoding)
                self.assertEqual(ixta_ini(self.folder, "set", "MAILPARAMETER", "MailPriorityHeader", typed,
                                          env=env).returncode, 0)
                self.assertIn(b"MailPriorityHeader=Priorit\xe4t\r\n", ixta_ini(self.folder, "dump").stdout)
        # What Latin-1 lacks is refused, and named as typed.
        refused = ixta_ini(self.folder, "set", "MAILPARAMETER", "MailPriorityHeader", "5 €", env=UTF8_TERMINAL)
        self.assertEqual(refused.returncode, 1)
        self.assertIn('"5 €" holds a character that Ixta.ini (Latin-1) can\'t hold'.encode(), refused.stderr)
        # dump to a pipe is the stored text; to a terminal, readable there.
        self.assertIn(b"Priorit\xe4t\r\n", ixta_ini(self.folder, "dump", env=UTF8_TERMINAL).stdout)
        self.assertIn("Priorität\n".encode(), dump_on_terminal(self.folder, UTF8_TERMINAL))
        self.assertIn(b"Priorit\xe4t\r\n", dump_on_terminal(self.folder, LATIN1_TERMINAL))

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
        self.assertIn(b"the value of line 11 holds a control byte", dump.stderr)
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
        self.assertEqual(damaged.returncode, 1)
        self.assertIn(b"is damaged from line 8 on", damaged.stderr)
        self.assertNotIn(b"is not the key", damaged.stderr)
        # "dump > copy" keeps the seven lines that still read.
        self.assertEqual(damaged.stdout, b"\r\n".join(dump.stdout.split(b"\r\n")[:7]) + b"\r\n")

    def test_lines_holding_control_bytes_and_a_byte_order_mark_read_as_the_store_reads_them(self):
        def run_through(text):
            with open(os.path.join(self.folder, "Ixta.ini"), "wb") as f:
                f.write(text.encode("latin-1"))
            for key, port in (("FtpPort", "2121"), ("HttpPort", "8088")):
                result = ixta_ini(self.folder, "set", "PORTNUMBERS", key, port)
                self.assertEqual((result.returncode, said(result)), (0, b""))
                dump = ixta_ini(self.folder, "dump")
                self.assertEqual(dump.returncode, 0, dump.stderr)
                self.assertNotIn(b"damaged", dump.stderr)
                self.assertIn(f"{key}={port}\r\n".encode(), dump.stdout)
            return dump.stdout.decode("latin-1")

        for b in CONTROL_BYTES:
            with self.subTest(byte=hex(ord(b))):
                # First, among the others and last without a line end.
                text = run_through(b + "\r\n" + "\r\n".join(lines_holding(b)) + "\r\n" + PLAIN_INI +
                                   "\r\n".join(lines_holding(b)) + "\r\n" + b)
                for line in lines_holding(b):
                    self.assertIn("\r\n" + line + "\r\n", text)
        # A mark an editor saved first is no part of the first section's name.
        run_through("\ufeff".encode("utf-8").decode("latin-1") + PLAIN_INI)
        self.assertEqual(ixta_ini(self.folder, "set", "SERVERADAPTER", "NumberThreads", "4").returncode, 0)
        text = saved_lines(self.text())
        self.assertEqual(text.count("[SERVERADAPTER]"), 1)
        self.assertTrue(text.startswith("\r\n[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\nNumberThreads=4\r\n"), text)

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


@unittest.skipUnless(IXTA_INI, "ixta-ini is not built")
class DaemonReadsTheFileAsIxtaIniDoesTest(unittest.TestCase):
    """The daemon starts only on a file that reads whole, and reads it as
    `ixta-ini` does: a damaged one, or one under another key, is named on
    the console and in "Server.log", and nothing starts."""

    def setUp(self):
        self.http, self.config = free_port(), free_port()
        users = "".join(f"User{n}=user{n}\n" for n in range(40))
        self.daemon = Daemon(adapter_ini({"HttpPort": self.http, "ConfigPort": self.config}, ["HttpServer"],
                                         f"[HTTPSERVER]\nHttpBaseDir=www\n[MAILUSER]\n{users}"
                                         "[ALLGEMEIN]\nNoBruteForce=0\n"),
                             {"www/index.htm": "start"})
        self.addCleanup(self.daemon.close)
        self.env = {"IXTA_LOCK_DIR": self.daemon.folder}

    def outcome(self, env=None):
        """Launches the daemon; answers its exit code once it ended by
        itself, None when it started instead."""
        self.daemon.launch(env=env)
        wait_until(lambda: self.daemon.process.poll() is not None or "Server gestartet" in self.daemon.log(),
                   START_TIMEOUT)
        return self.daemon.process.poll()

    def test_a_damaged_file_is_named_with_its_line_and_nothing_starts(self):
        self.assertEqual(ixta_ini(self.daemon.folder, "set", "PORTNUMBERS", "FtpPort", "2121", env=self.env).returncode, 0)
        text = ixta_ini(self.daemon.folder, "dump", env=self.env).stdout
        offset = text.index(b"User20=")
        line = text[:offset].count(b"\r\n") + 1
        data = bytearray(raw(self.daemon.folder))
        data[len(CIPHER_MARKER) + offset] ^= 0x01
        self.daemon.write("Ixta.ini", bytes(data))

        self.assertNotEqual(self.outcome(), None, "the daemon started on a damaged file")
        self.assertNotEqual(self.daemon.process.returncode, 0)
        self.assertIn(f"Ixta.ini is damaged from line {line} on", self.daemon.output())
        self.assertIn(f"Ixta.ini\" ist ab Zeile {line} besch\xe4digt", self.daemon.log())
        self.assertIn("aus einer Kopie wieder her", self.daemon.log())
        self.assertNotIn("Server gestartet", self.daemon.log())
        # What still reads can be saved.
        dump = ixta_ini(self.daemon.folder, "dump", env=self.env)
        self.assertEqual((dump.returncode, dump.stdout), (1, text[:offset]))
        self.assertIn(f"damaged from line {line} on".encode(), dump.stderr)

    def test_a_changed_start_is_damage_of_line_1_for_dump_set_and_the_start(self):
        """The marker's bytes changed, each and several, and a byte deleted
        or inserted at the start: read as a plain file, the noise would run
        the daemon with no settings, and `set` would save it for good."""
        self.assertEqual(ixta_ini(self.daemon.folder, "set", "PORTNUMBERS", "FtpPort", "2121", env=self.env).returncode, 0)
        good = raw(self.daemon.folder)

        def flipped(*places):
            data = bytearray(good)
            for at in places:
                data[at] ^= 0x80
            return bytes(data)

        marker = len(CIPHER_MARKER)
        cases = {**{f"byte {at} changed": flipped(at) for at in range(marker)},
                 "bytes 0 and 2 changed": flipped(0, 2),
                 "bytes 0-3 changed": flipped(0, 1, 2, 3),
                 "a byte of the marker deleted": good[1:],
                 "a byte inserted before the marker": b"x" + good,
                 "a byte of the first line deleted": good[:marker + 3] + good[marker + 4:],
                 "a byte inserted in the first line": good[:marker + 5] + b"x" + good[marker + 5:]}
        for name, data in cases.items():
            with self.subTest(name):
                self.daemon.write("Ixta.ini", data)
                dump = ixta_ini(self.daemon.folder, "dump", env=self.env)
                self.assertEqual((dump.returncode, dump.stdout), (1, b""))
                self.assertIn(b"Ixta.ini is damaged from line 1 on", dump.stderr)
                refused = ixta_ini(self.daemon.folder, "set", "PORTNUMBERS", "HttpPort", "8080", env=self.env)
                self.assertEqual(refused.returncode, 1)
                self.assertIn(b"Ixta.ini is damaged from line 1 on", refused.stderr)
                self.assertEqual(raw(self.daemon.folder), data)
                self.assertNotEqual(self.outcome(), None, "the daemon started on a file whose start was changed")
                self.assertIn("Ixta.ini is damaged from line 1 on", self.daemon.output())
                self.assertIn("ist ab Zeile 1 besch\xe4digt", self.daemon.log())
                self.assertNotIn("Server gestartet", self.daemon.log())
        self.daemon.write("Ixta.ini", good)
        self.daemon.start()
        self.assertEqual(curl(f"http://{LOOPBACK}:{self.http}/index.htm"), b"start")

    def test_a_file_saved_under_another_key_is_named_and_nothing_starts(self):
        self.assertEqual(ixta_ini(self.daemon.folder, "set", "PORTNUMBERS", "FtpPort", "2121", env=self.env).returncode, 0)
        self.assertNotEqual(self.outcome(env={"IXTA_CRYPT_KEY": OTHER_KEY}), None,
                            "the daemon started on a file it can't decipher")
        self.assertIn("IXTA_CRYPT_KEY is not the key it was saved with", self.daemon.output())
        self.assertIn("IXTA_CRYPT_KEY", self.daemon.log())
        self.assertNotIn("Server gestartet", self.daemon.log())
        # Under its own key it starts as before.
        self.daemon.start()
        self.assertEqual(curl(f"http://{LOOPBACK}:{self.http}/index.htm"), b"start")

    def test_a_byte_order_mark_leaves_the_first_section_read(self):
        # The second address is one of loopback's; NumberThreads=0 is named
        # at the start, which only a read value is.
        self.daemon.write("Ixta.ini", b"\xef\xbb\xbf[SERVERADAPTER]\r\nServerIp=127.0.0.1,127.0.0.2\r\n"
                          b"NumberThreads=0\r\n\r\n[PORTNUMBERS]\r\n" +
                          f"HttpPort={self.http}\r\nConfigPort={self.config}\r\n".encode() +
                          b"\r\n[127.0.0.2]\r\nHttpServer=1\r\n\r\n[HTTPSERVER]\r\nHttpBaseDir=www\r\n")
        self.daemon.start()
        self.assertEqual(curl(f"http://127.0.0.2:{self.http}/index.htm"), b"start")
        self.assertIn('[SERVERADAPTER] NumberThreads="0" ist keine Zahl von 1 bis 256; benutzt wird 1.',
                      self.daemon.log())


PAGES_INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={config}

[127.0.0.1]
AdminTool=1
Configuration=1
"""


@unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")
class PageSaveBesideSetTest(unittest.TestCase):
    """A DNS redirect saved on its page and `ixta-ini set EXECUTE ...` started
    a few milliseconds apart, several of each at once: every page that says
    "übernommen" and every set that ends with 0 is in the file afterwards."""
    ROUNDS = 12
    PAIRS = 4

    def setUp(self):
        self.config = free_port()
        self.daemon = Daemon(PAGES_INI.format(config=self.config), admin_library_files())
        self.addCleanup(self.daemon.close)
        self.daemon.start()

    def save_redirect(self, host, address, delay):
        time.sleep(delay)
        connection = http.client.HTTPConnection(LOOPBACK, self.config, timeout=60)
        try:
            connection.request("POST", "/ixta-admin/admin.dll",
                               body=urllib.parse.urlencode({"form": "admin/dns_server_edit", "T1": host, "T2": address}),
                               headers={"Content-Type": "application/x-www-form-urlencoded",
                                        "Origin": f"http://{LOOPBACK}:{self.config}",
                                        "Authorization": "Basic " + base64.b64encode(b"demo:demo").decode()})
            response = connection.getresponse()
            page = response.read().decode("latin-1")
            return response.status == 200 and "&uuml;bernommen" in page
        finally:
            connection.close()

    def set_extension(self, name, delay):
        time.sleep(delay)
        result = ixta_ini(self.daemon.folder, "set", "EXECUTE", name, "sh", env={"IXTA_LOCK_DIR": self.daemon.folder})
        return result.returncode == 0

    def test_neither_writer_loses_the_others_change(self):
        pages, sets = {}, {}
        with concurrent.futures.ThreadPoolExecutor(2 * self.PAIRS) as pool:
            for round_ in range(self.ROUNDS):
                answers = []
                for pair in range(self.PAIRS):
                    # 0 to 60 ms apart, either one first.
                    delay = (round_ * self.PAIRS + pair) % 7 / 100
                    host = f"race{round_}-{pair}.lan"
                    answers.append((pages, host, pool.submit(
                        self.save_redirect, host, f"10.0.{round_}.{pair + 1}", delay * (pair % 2))))
                    name = f"race{round_}_{pair}"
                    answers.append((sets, name, pool.submit(self.set_extension, name, delay * (1 - pair % 2))))
                for said, name, answer in answers:
                    said[name] = answer.result()
        self.assertTrue(all(pages.values()) and all(sets.values()), (pages, sets))
        stored = parse_ini(self.daemon.ini_text())
        lost = [host for host in pages if host not in stored.get("DNSUMLEITUNG", {})]
        lost += [name for name in sets if name not in stored.get("EXECUTE", {})]
        self.assertEqual(lost, [])


def demo_daemon():
    """The demo's folder and settings with the built administration library;
    its fixed ports are the test's own in its network namespace."""
    with open(os.path.join(DEMO, "Ixta.ini"), encoding="latin-1") as f:
        return Daemon(f.read(), {**files_below(DEMO), **admin_library_files()})


def encipher_with_set(folder, env=None):
    """Lets `ixta-ini set` save the file as the store does; answers its bytes."""
    result = ixta_ini(folder, "set", "SERVERADAPTER", "NumberThreads", "4", env={"IXTA_LOCK_DIR": folder, **(env or {})})
    assert result.returncode == 0, result.stderr
    return raw(folder)


def demo_serves():
    """What the demo's users get: the web page, the mail user, an IMAP login."""
    page = curl("-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://{LOOPBACK}:8080/")
    with smtplib.SMTP(LOOPBACK, 2525, timeout=30) as smtp:
        smtp.ehlo("client.test")
        smtp.mail("someone@example.org")
        recipient = smtp.rcpt("demo@ixta.test")[0]
    imap = imaplib.IMAP4(LOOPBACK, 1143, timeout=30)
    try:
        login = imap.login("demo", "demo")[0]
    finally:
        imap.shutdown()
    return page, recipient, login


def save_demo_page():
    return save_demo_page_of("pc.lan")


@unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")
class RunningDaemonKeepsWhatItReadWholeTest(unittest.TestCase):
    """The running demo, whose enciphered "Ixta.ini" is replaced by a damaged
    copy, by a file `ixta-ini` saved under another key, by an editor's save
    and by copies whose marker was changed, moved over it: the web, mail
    and the pages go on with the settings it read whole last, "Server.log"
    says once what is wrong and what to do, a page save and `set` leave the
    file alone and say why; the file read whole again is taken again."""

    NOTICE = "zuletzt ganz gelesen"

    def setUp(self):
        self.daemon = demo_daemon()
        self.addCleanup(self.daemon.close)
        self.daemon.start()
        self.good = encipher_with_set(self.daemon.folder)
        self.assertTrue(self.good.startswith(CIPHER_MARKER))

    def replace_file(self, data):
        """Over the file as a copy does, with a time of its own."""
        self.daemon.write("Ixta.ini", data)

    def move_over_file(self, data):
        """Over the file as `mv` does: written beside it, then renamed."""
        beside = os.path.join(self.daemon.folder, "Ixta.ini.new")
        with open(beside, "wb") as f:
            f.write(data)
        os.rename(beside, os.path.join(self.daemon.folder, "Ixta.ini"))

    def other_key_file(self):
        folder = tempfile.mkdtemp(prefix="ixta-other-key-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open(os.path.join(folder, "Ixta.ini"), "w", encoding="latin-1", newline="") as f:
            f.write(self.daemon.ini_text())
        return encipher_with_set(folder, env={"IXTA_CRYPT_KEY": OTHER_KEY})

    def notices_since(self, told, cause):
        """The notices after the first `told` that name `cause`, each its line up to the notice."""
        lines = [part.rsplit("\n", 1)[-1] for part in self.daemon.log().split(self.NOTICE)[:-1]]
        return [line for line in lines[told:] if cause in line]

    def test_a_file_that_does_not_read_whole_leaves_the_settings_read_last(self):
        expected = (b"200", 250, "OK")
        self.assertEqual(demo_serves(), expected)
        damaged = bytearray(self.good)
        damaged[len(self.good) // 2] ^= 0x04
        marker_changed = bytearray(self.good)
        marker_changed[0] ^= 0x01
        all_of_marker_changed = bytes(b ^ 0x80 for b in self.good[:len(CIPHER_MARKER)]) + self.good[len(CIPHER_MARKER):]
        cases = [("a damaged copy", bytes(damaged), "besch\xe4digt", self.replace_file),
                 ("a file saved under another key", self.other_key_file(), "nicht entschl\xfcsseln", self.replace_file),
                 ("an editor's save", self.good + b"\n", "besch\xe4digt", self.replace_file),
                 ("its first byte changed", bytes(marker_changed), "ab Zeile 1 besch\xe4digt", self.move_over_file),
                 ("its marker changed", all_of_marker_changed, "ab Zeile 1 besch\xe4digt", self.move_over_file)]
        for name, data, cause, replace in cases:
            with self.subTest(name):
                told = self.daemon.log().count(self.NOTICE)
                replace(data)
                for _ in range(3):
                    self.assertEqual(demo_serves(), expected)
                # A read in the middle of the copy may find the file empty first, and says so.
                self.assertTrue(wait_until(lambda: self.notices_since(told, cause)), self.daemon.log())
                line = self.notices_since(told, cause)[0]
                self.assertIn(os.path.join(self.daemon.folder, "Ixta.ini"), line)
                status, page = save_demo_page()
                self.assertEqual(status, 200)
                self.assertIn("Nichts wurde gespeichert", page)
                self.assertIn(cause, page)
                shown = curl("-u", "demo:demo", f"http://{LOOPBACK}:2506/ixta-admin/admin.dll?load=admin/index")
                self.assertIn(self.NOTICE, shown.decode("latin-1"))
                refused = ixta_ini(self.daemon.folder, "set", "DNSUMLEITUNG", "pc.lan", "192.168.1.9",
                                   env={"IXTA_LOCK_DIR": self.daemon.folder})
                self.assertEqual(refused.returncode, 1)
                self.assertEqual(raw(self.daemon.folder), data)
                # Told once, however often the settings were read.
                self.assertEqual(len(self.notices_since(told, cause)), 1)

                again = self.daemon.log().count("wieder ganz lesen")
                self.replace_file(self.good)
                self.assertEqual(demo_serves(), expected)
                self.assertTrue(wait_until(lambda: self.daemon.log().count("wieder ganz lesen") > again))
                self.assertEqual(save_demo_page()[0], 200)
                self.assertIn("pc.lan=192.168.1.9", self.daemon.ini_text())
                self.good = raw(self.daemon.folder)


@unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")
class RunningDaemonKeepsItsSettingsWhileTheFileIsMissingTest(unittest.TestCase):
    """The running demo's "Ixta.ini" moved away for a moment, as a replace by
    mv and cp, rm and a restore, or an editor's save does: mail, IMAP, the
    web and DNS answer as before meanwhile, "Server.log" says so once and
    again when it is back, and neither a page save nor `set` writes a file
    of their own keys in its place."""

    NOTICE = "fehlt. Der Server arbeitet mit den Einstellungen weiter, die er zuletzt ganz gelesen hat"

    def setUp(self):
        self.daemon = demo_daemon()
        self.addCleanup(self.daemon.close)
        self.daemon.start()
        self.good = encipher_with_set(self.daemon.folder)
        self.path = os.path.join(self.daemon.folder, "Ixta.ini")

    def serves(self):
        """What the demo's users get: the web page, the mail user, an IMAP login, the local name."""
        return (*demo_serves(), dig_short(5300, "intranet", server=LOOPBACK))

    def test_settings_stay_while_the_file_is_moved_away(self):
        expected = self.serves()
        self.assertEqual(expected[:3], (b"200", 250, "OK"))
        self.assertTrue(expected[3], "the demo's DNS does not answer its local name")
        for gap in (0.1, 1.0):
            with self.subTest(gap=gap):
                told, back = self.daemon.log().count(self.NOTICE), self.daemon.log().count("wieder ganz lesen")
                os.rename(self.path, self.path + ".bak")
                start = time.monotonic()
                rounds = 0
                while rounds == 0 or time.monotonic() - start < gap:
                    self.assertEqual(self.serves(), expected)
                    rounds += 1
                if gap > 0.5:
                    status, page = save_demo_page()
                    self.assertEqual(status, 200)
                    self.assertIn("Nichts wurde gespeichert", page)
                    refused = ixta_ini(self.daemon.folder, "set", "DNSUMLEITUNG", "pc.lan", "192.168.1.9",
                                       env={"IXTA_LOCK_DIR": self.daemon.folder})
                    self.assertEqual(refused.returncode, 1)
                    self.assertFalse(os.path.exists(self.path), "a file of one page's keys was written")
                os.rename(self.path + ".bak", self.path)
                self.assertEqual(self.serves(), expected)
                self.assertTrue(wait_until(lambda: self.daemon.log().count(self.NOTICE) > told), self.daemon.log())
                self.assertEqual(self.daemon.log().count(self.NOTICE), told + 1, self.daemon.log())
                self.assertTrue(wait_until(lambda: self.daemon.log().count("wieder ganz lesen") > back))
                self.assertEqual(raw(self.daemon.folder), self.good)
        self.assertEqual(save_demo_page()[0], 200)
        self.assertIn("pc.lan=192.168.1.9", self.daemon.ini_text())


@unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")
class DaemonStartedWithoutTheFileTest(unittest.TestCase):
    """The demo started while its "Ixta.ini" is away (moved for an edit,
    not restored yet): it runs on the defaults, and once the file is back
    its adapters, ports and services start, as "Server.log" says."""

    def test_the_services_of_the_file_start_once_it_is_back(self):
        daemon = demo_daemon()
        self.addCleanup(daemon.close)
        path = os.path.join(daemon.folder, "Ixta.ini")
        os.rename(path, path + ".away")
        daemon.launch()
        self.assertTrue(wait_until(lambda: "Server gestartet" in daemon.log() or
                                   daemon.process.poll() is not None, 30), daemon.log())
        self.assertIn("fehlt im Programmordner", daemon.log())
        self.assertNotEqual(curl("-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://{LOOPBACK}:8080/"), b"200")
        os.rename(path + ".away", path)
        self.assertTrue(wait_until(lambda: daemon.log().count("Server gestartet") >= 2, 60), daemon.log())
        self.assertIn("Der Server lief bisher mit den Vorgaben", daemon.log())
        self.assertNotIn("der Server arbeitet mit ihren Einstellungen", daemon.log())
        self.assertEqual(demo_serves()[:3], (b"200", 250, "OK"))


@unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")
class PagesShowWhatTheDaemonAppliesTest(unittest.TestCase):
    """The demo restarted, then its file saved by an editor before any page
    was viewed: the pages show the settings the daemon applies, the notice
    names the file's last line, which `dump` prints, and the way back the
    notice gives, `dump` into a file put in its place, is taken again."""

    def test_a_damage_before_the_first_page_after_a_restart(self):
        daemon = demo_daemon()
        self.addCleanup(daemon.close)
        daemon.start()
        good = encipher_with_set(daemon.folder)
        self.assertEqual(daemon.stop(), 0)
        daemon.start()
        lines = daemon.ini_text().count("\r\n")
        daemon.write("Ixta.ini", good + b"\n")  # vi's :wq adds a line end
        web = curl("-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://{LOOPBACK}:8080/")
        self.assertEqual(web, b"200")
        page = curl("-u", "demo:demo", f"http://{LOOPBACK}:2506/ixta-admin/admin.dll?load=admin/httpserver")
        page = page.decode("latin-1")
        self.assertIn('name="T1" size="40" value=\'www\'', page)
        self.assertIn("die Seiten zeigen diese Einstellungen", page)
        self.assertIn("./ixta-ini dump &gt; saved.ini", page)
        self.assertIn(f"ist nach ihrer letzten Zeile {lines} besch\xe4digt", page)
        told = f"ist nach ihrer letzten Zeile {lines} besch\xe4digt"
        self.assertTrue(wait_until(lambda: told in daemon.log()), daemon.log())

        env = {"IXTA_LOCK_DIR": daemon.folder}
        dump = ixta_ini(daemon.folder, "dump", env=env)
        self.assertEqual(dump.stdout.count(b"\r\n"), lines)
        self.assertIn(f"is damaged after its last line, {lines}:".encode(), dump.stderr)
        back = daemon.log().count("wieder ganz lesen")
        saved = os.path.join(daemon.folder, "saved.ini")
        with open(saved, "wb") as f:
            f.write(dump.stdout)
        shutil.copyfile(saved, os.path.join(daemon.folder, "Ixta.ini"))
        self.assertTrue(wait_until(lambda: curl("-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                f"http://{LOOPBACK}:8080/") == b"200" and
                                   daemon.log().count("wieder ganz lesen") > back), daemon.log())
        self.assertEqual(ixta_ini(daemon.folder, "dump", env=env).returncode, 0)
        self.assertEqual(save_demo_page()[0], 200)
        self.assertIn("pc.lan=192.168.1.9", daemon.ini_text())


@unittest.skipUnless(IXTA_INI, "ixta-ini is not built")
class CutFileTest(unittest.TestCase):
    """A copy of the demo's enciphered file cut short at any length, also
    right after a line end, is refused by `dump` and `set` and by the
    daemon's start, each naming the line where it ends."""

    def setUp(self):
        self.daemon = demo_daemon()
        self.addCleanup(self.daemon.close)
        self.env = {"IXTA_LOCK_DIR": self.daemon.folder}
        self.whole = encipher_with_set(self.daemon.folder)
        self.text = self.daemon.ini_text().encode("latin-1")

    def cut_to(self, length):
        self.daemon.write("Ixta.ini", self.whole[:length])

    def test_every_cut_is_refused_and_the_lines_before_it_are_dumped(self):
        line_ends = [len(CIPHER_MARKER) + at + 2 for at in range(len(self.text)) if self.text[at:at + 2] == b"\r\n"]
        lengths = sorted(set(range(0, len(self.whole), 7)) | set(line_ends[:-1]) | {1, 2, 3, 4})
        for length in lengths:
            with self.subTest(length=length):
                self.cut_to(length)
                dump = ixta_ini(self.daemon.folder, "dump", env=self.env)
                self.assertEqual(dump.returncode, 1 if length else 1, dump.stderr)
                if length == 0:
                    self.assertIn(b"is empty", dump.stderr)
                    continue
                self.assertIn(b"is cut short in line", dump.stderr)
                self.assertTrue(self.text.startswith(dump.stdout))
                line = dump.stdout.count(b"\r\n") + 1
                self.assertIn(f"is cut short in line {line}:".encode(), dump.stderr)
                if length in line_ends:
                    refused = ixta_ini(self.daemon.folder, "set", "PORTNUMBERS", "HttpPort", "8088", env=self.env)
                    self.assertEqual(refused.returncode, 1)
                    self.assertEqual(raw(self.daemon.folder), self.whole[:length])

    def test_the_daemon_does_not_start_on_a_cut_file(self):
        before_mail_users = len(CIPHER_MARKER) + self.text.index(b"\r\n[MAILUSER]") + 2
        for length in (3, len(CIPHER_MARKER) + self.text.index(b"\r\n") + 2, before_mail_users,
                       before_mail_users + 5):
            with self.subTest(length=length):
                self.cut_to(length)
                self.daemon.launch()
                self.assertTrue(wait_until(lambda: self.daemon.process.poll() is not None, START_TIMEOUT),
                                "the daemon started on a cut file")
                self.assertNotEqual(self.daemon.process.returncode, 0)
                self.assertIn("is cut short in line", self.daemon.output())
                self.assertIn("abgeschnitten", self.daemon.log())
                self.assertNotIn("Server gestartet", self.daemon.log())


@unittest.skipUnless(IXTA_INI, "ixta-ini is not built")
class TwoMarksTest(unittest.TestCase):
    """A plain file that begins with two byte-order marks and a comment:
    the store's save reads back as the lines it saved, through `set`,
    `dump` and the start."""

    def test_a_file_of_two_marks_and_a_comment_is_saved_and_read_back(self):
        http_port = free_port()
        mark = "\ufeff".encode("utf-8")
        daemon = Daemon("", {"www/index.htm": "start"})
        self.addCleanup(daemon.close)
        env = {"IXTA_LOCK_DIR": daemon.folder}
        daemon.write("Ixta.ini", mark + mark + b"# the office's server\r\n" +
                     adapter_ini({"HttpPort": http_port, "ConfigPort": free_port()}, ["HttpServer"],
                                 "[HTTPSERVER]\nHttpBaseDir=www\n").replace("\n", "\r\n").encode())
        for port in (str(http_port), str(http_port)):
            result = ixta_ini(daemon.folder, "set", "PORTNUMBERS", "HttpPort", port, env=env)
            self.assertEqual((result.returncode, said(result)), (0, b""))
            dump = ixta_ini(daemon.folder, "dump", env=env)
            self.assertEqual((dump.returncode, dump.stderr), (0, b""))
            self.assertNotIn(b"# the office", dump.stdout)
            self.assertNotIn(mark, dump.stdout)
        daemon.start()
        self.assertEqual(curl(f"http://{LOOPBACK}:{http_port}/index.htm"), b"start")


@unittest.skipUnless(IXTA_INI, "ixta-ini is not built")
class RepeatedSectionTest(unittest.TestCase):
    """A section named twice is read from the first alone: `dump` and the
    start name both lines."""

    def test_both_lines_are_named(self):
        http_port = free_port()
        daemon = Daemon(adapter_ini({"HttpPort": http_port, "ConfigPort": free_port()}, ["HttpServer"],
                                    "[HTTPSERVER]\nHttpBaseDir=www\n[SERVERADAPTER]\nNumberThreads=2\n"),
                        {"www/index.htm": "start"})
        self.addCleanup(daemon.close)
        lines = daemon.ini_text().splitlines()
        first, second = (number + 1 for number, line in enumerate(lines) if line == "[SERVERADAPTER]")
        dump = ixta_ini(daemon.folder, "dump", env={"IXTA_LOCK_DIR": daemon.folder})
        self.assertEqual(dump.returncode, 0)
        self.assertIn(f"section [SERVERADAPTER] of line {second} is named already in line {first}".encode(),
                      dump.stderr)
        daemon.start()
        self.assertIn(f"Abschnitt [SERVERADAPTER] steht in \"{daemon.folder}/Ixta.ini\" zweimal, in Zeile {first} "
                      f"und in Zeile {second}", daemon.log())


class PlainFilesAsPeopleWriteThemTest(unittest.TestCase):
    """Plain files as people write them start with no sign of a save: a
    banner of DOS line-drawing characters and a form feed's line, comments
    coloured for a terminal, Latin-1 whose first letter is the marker's
    byte 0xFE. Each is read as it stands. A file that is no text and no
    save is named with its first byte that is no text and its place."""

    PREFIXES = {
        "a line-drawing banner and a form feed": b"; \xc9" + b"\xcd" * 20 + b"\xbb\r\n; \xba Server \xba\r\n; \xc8" +
                                                 b"\xcd" * 20 + b"\xbc\r\n\x0c\r\n",
        "comments coloured for a terminal": b"; \x1b[44m" + b"\xb1" * 30 + b"\x1b[0m\r\n; \x1b[1;31m\xc4NDERN\x1b[0m "
                                            b"\xfcber die Seiten\r\n; \x1b[44m" + b"\xb2" * 30 + b"\x1b[0m\r\n",
        "a first letter 0xFE": b"\xfettir=1\r\n",
    }

    def setUp(self):
        self.http = free_port()
        self.ini = adapter_ini({"HttpPort": self.http, "ConfigPort": free_port()}, ["HttpServer"],
                               "[HTTPSERVER]\nHttpBaseDir=www\n").replace("\n", "\r\n").encode("latin-1")
        self.daemon = Daemon("", {"www/index.htm": "start"})
        self.addCleanup(self.daemon.close)
        self.env = {"IXTA_LOCK_DIR": self.daemon.folder}

    def test_a_plain_file_that_begins_as_no_save_is_read_as_it_stands(self):
        for name, prefix in self.PREFIXES.items():
            with self.subTest(name):
                self.daemon.write("Ixta.ini", prefix + self.ini)
                dump = ixta_ini(self.daemon.folder, "dump", env=self.env)
                self.assertEqual((dump.returncode, dump.stdout), (0, prefix + self.ini), dump.stderr)
                self.daemon.start()
                self.assertEqual(curl(f"http://{LOOPBACK}:{self.http}/index.htm"), b"start")
                self.assertEqual(self.daemon.stop(), 0)

    def test_a_file_that_is_no_text_nor_a_save_is_named_with_its_byte_and_nothing_starts(self):
        data = b"\x7fELF\x02\x01\x01" + bytes(200) + b"GCC: (Debian 12.2.0-14) 12.2.0\x00"
        self.daemon.write("Ixta.ini", data)
        dump = ixta_ini(self.daemon.folder, "dump", env=self.env)
        self.assertEqual((dump.returncode, dump.stdout), (1, b""))
        named = b"Ixta.ini is not a settings file of this program: its byte 0x7F at offset 0 (line 1)"
        self.assertIn(named, dump.stderr)
        refused = ixta_ini(self.daemon.folder, "set", "PORTNUMBERS", "HttpPort", "8088", env=self.env)
        self.assertEqual(refused.returncode, 1)
        self.assertIn(named, refused.stderr)
        self.daemon.launch()
        self.assertTrue(wait_until(lambda: self.daemon.process.poll() is not None, START_TIMEOUT),
                        "the daemon started on a file that is no settings file")
        self.assertNotEqual(self.daemon.process.returncode, 0)
        self.assertIn(named.decode(), self.daemon.output())
        self.assertIn("ist keine Einstellungsdatei dieses Programms: ihr Byte 0x7F an Stelle 0 (Zeile 1)",
                      self.daemon.log())
        self.assertNotIn("aus einer Kopie wieder her", self.daemon.log())
        self.assertEqual(raw(self.daemon.folder), data)


@unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")
class LinkedFileTest(unittest.TestCase):
    """The demo's "Ixta.ini" as a symbolic link to a file kept in another
    folder: a page save and `set` write the file it names, the link stays,
    and what is written through either name is what the daemon reads."""

    def test_page_save_and_set_write_the_file_the_link_names(self):
        daemon = demo_daemon()
        self.addCleanup(daemon.close)
        kept = tempfile.mkdtemp(prefix="ixta-e2e-kept-")
        self.addCleanup(shutil.rmtree, kept, True)
        link = os.path.join(daemon.folder, "Ixta.ini")
        target = os.path.join(kept, "settings.ini")
        shutil.move(link, target)
        os.symlink(target, link)
        daemon.start()
        self.assertEqual(save_demo_page()[0], 200)
        result = ixta_ini(daemon.folder, "set", "DNSUMLEITUNG", "pc2.lan", "192.168.1.10",
                          env={"IXTA_LOCK_DIR": daemon.folder})
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(os.path.islink(link), "the link was replaced by a file")
        self.assertEqual(os.readlink(link), target)
        self.assertEqual(os.listdir(kept), ["settings.ini"])
        with open(target, "rb") as f:
            self.assertTrue(f.read().startswith(CIPHER_MARKER))
        text = daemon.ini_text()
        self.assertIn("pc.lan=192.168.1.9\r\n", text)
        self.assertIn("pc2.lan=192.168.1.10\r\n", text)
        # The file written anew through its own name is what the daemon restarts on.
        daemon.stop()
        daemon.start()
        self.assertEqual(save_demo_page()[0], 200)
        self.assertTrue(os.path.islink(link))
        self.assertIn("pc2.lan=192.168.1.10\r\n", daemon.ini_text())


@unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")
class SaveBesideAnEditorsReplaceTest(unittest.TestCase):
    """An editor saves "Ixta.ini" over and over by moving it away and
    writing it anew (refusing to write over a file that is there, so that a
    file written into the gap shows), while pages and `ixta-ini set` save:
    nothing is written while the file is away, what is reported refused is
    not in the file, and what is reported saved is."""

    def test_what_is_reported_is_what_happened(self):
        daemon = demo_daemon()
        self.addCleanup(daemon.close)
        daemon.start()
        encipher_with_set(daemon.folder)
        path = os.path.join(daemon.folder, "Ixta.ini")
        away = path + "~"
        stop = [False]
        gap_writes = []
        rounds = [0]

        def editor():
            while not stop[0]:
                os.rename(path, away)
                time.sleep(0.02)
                with open(away, "rb") as f:
                    text = f.read()
                try:
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                except FileExistsError:
                    gap_writes.append(rounds[0])
                    os.replace(away, path)
                else:
                    with os.fdopen(fd, "wb") as f:
                        f.write(text)
                    os.unlink(away)
                rounds[0] += 1
                time.sleep(0.01)

        env = {"IXTA_LOCK_DIR": daemon.folder}
        outcomes = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            editing = pool.submit(editor)
            try:
                for n in range(40):
                    name = f"gap{n}.lan"
                    if n % 2:
                        result = ixta_ini(daemon.folder, "set", "DNSUMLEITUNG", name, "192.168.1.9", env=env)
                        saved = result.returncode == 0
                        if not saved:
                            self.assertRegex(result.stderr, rb"does not exist|is empty", result.stderr)
                    else:
                        status, page = save_demo_page_of(name)
                        self.assertEqual(status, 200)
                        saved = "Nichts wurde gespeichert" not in page
                    outcomes.append((name, saved))
            finally:
                stop[0] = True
                editing.result(timeout=30)
        self.assertEqual(gap_writes, [], f"written while the file was away, in rounds {gap_writes}")
        # With the file left in place a set is saved.
        result = ixta_ini(daemon.folder, "set", "DNSUMLEITUNG", "last.lan", "192.168.1.9", env=env)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        outcomes.append(("last.lan", True))
        text = daemon.ini_text()
        for name, saved in outcomes:
            self.assertEqual(f"{name}=192.168.1.9\r\n" in text, saved, (name, saved, outcomes))


def save_demo_page_of(name):
    connection = http.client.HTTPConnection(LOOPBACK, 2506, timeout=60)
    try:
        connection.request("POST", "/ixta-admin/admin.dll",
                           body=urllib.parse.urlencode({"form": "admin/dns_server_edit", "T1": name,
                                                        "T2": "192.168.1.9"}),
                           headers={"Content-Type": "application/x-www-form-urlencoded",
                                    "Origin": f"http://{LOOPBACK}:2506",
                                    "Authorization": "Basic " + base64.b64encode(b"demo:demo").decode()})
        response = connection.getresponse()
        return response.status, response.read().decode("latin-1")
    finally:
        connection.close()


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
