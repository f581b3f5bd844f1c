"""The daemon's engine end to end: start-up, per-service failures, remote control, stop, long steps."""
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.client import HTTPConnection

from besidetools import answered_beside
from dhcptools import CLIENT_IF, SERVER, ChildNetwork
from dnstools import encode_name
from imaptools import Raw
from ixta import (LOOPBACK, START_TIMEOUT, STOP_TIMEOUT, Daemon, adapter_ini, cpu_seconds, free_port, remote,
                  wait_until)

REMOTE_PORT = 4295


def ini(extra_sections="", rights=0, adapter_keys=""):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=3

[PORTNUMBERS]
ConfigPort=2506

[USERRIGHTS]
ActivateUserRights={rights}

[127.0.0.1]
{adapter_keys}
{extra_sections}
"""


class RemoteControlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(ini(extra_sections="[ALLGEMEIN]\nHttpsConfig=1\n"))
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def test_start_line_names_the_version(self):
        self.assertRegex(self.daemon.log(), r"Server gestartet, Version: \d+\.\d+\.\d+\.\d+")

    def test_commands_without_privilege(self):
        cases = [
            # command, status, answer bytes
            (1, 1, b"127.0.0.1"),
            (4, 1, b""),
            (8, 1, struct.pack("<HB", 2506, 1)),
            (0, 0, b""),
            (9, 0, b""),
            (97, 0, b""),
            (100, 0, b""),
            (200, 0, b""),
        ]
        for command, status, answer in cases:
            with self.subTest(command=command):
                reply = remote(REMOTE_PORT, command, sequence=0xBEEF)
                self.assertIsNotNone(reply)
                self.assertEqual(reply[:2], b"\xbe\xef")
                self.assertEqual(reply[2], status)
                self.assertEqual(reply[3], len(answer))
                self.assertEqual(reply[4:4 + len(answer)], answer)
                self.assertEqual(len(reply), len(answer) + 5)

    def test_one_byte_answers(self):
        for command in (2, 7, 98):
            with self.subTest(command=command):
                reply = remote(REMOTE_PORT, command)
                self.assertEqual(len(reply), 5)
                self.assertEqual(reply[2], 1)
        self.assertEqual(remote(REMOTE_PORT, 2)[4], 0)    # no line, no lock, no error
        self.assertEqual(remote(REMOTE_PORT, 98)[4], 1)   # own address is privileged

    def test_live_connections(self):
        reply = remote(REMOTE_PORT, 3)
        self.assertEqual(len(reply), 9)
        self.assertEqual(reply[3], 4)
        # The remote-control request itself is a live connection.
        self.assertGreaterEqual(struct.unpack("<i", reply[4:8])[0], 1)

    def test_oversized_and_short_datagrams(self):
        self.assertIsNone(remote(REMOTE_PORT, 0, raw=b"\x00\x01\x01" + b"x" * 597, timeout=1.0))
        self.assertTrue(self.daemon.wait_for_log("Server 2 -> class CRemote"))
        # Still alive afterwards.
        self.assertEqual(remote(REMOTE_PORT, 1)[4:13], b"127.0.0.1")
        short = remote(REMOTE_PORT, 0, raw=b"\x07\x08")
        self.assertEqual(short[:4], b"\x07\x08\x00\x00")
        self.assertEqual(len(short), 5)


class StartUpTest(unittest.TestCase):
    def test_port_in_use_fails_only_that_service(self):
        daemon = Daemon(ini(adapter_keys="RealProxy=1"))
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as blocker:
                blocker.bind((LOOPBACK, REMOTE_PORT))
                daemon.start()
            log = daemon.log()
            self.assertIn("Netzwerks - Fehler: 10048 aufgetreten beim Start des Remote-Ports.\r\n", log)
            # The streaming proxies start all the same (PNA on its default port).
            self.assertNotIn("Dienst RealProxy", log)
            with socket.create_connection((LOOPBACK, 1090), timeout=5):
                pass
            # The next line names the port and the reason, on the console and in the log.
            self.assertEqual(daemon.stop(), 0)
            detail = " : Remote 127.0.0.1 UDP port 4295: in use by another program"
            self.assertIn(detail + "\n", daemon.output())
            self.assertIn(detail + "\r\n", daemon.log())
        finally:
            daemon.close()

    def test_stop_by_remote_command_99_and_ctrl_c(self):
        daemon = Daemon(ini())
        try:
            daemon.start()
            reply = remote(REMOTE_PORT, 99)
            self.assertEqual(reply[2], 1)
            daemon.process.wait(STOP_TIMEOUT)
            self.assertIn("Server gestoppt", daemon.log())
            self.assertEqual(daemon.process.returncode, 0)

            daemon.start()
            self.assertEqual(daemon.stop(), 0)
            output = daemon.output()
            self.assertIn("Debugging Ixta Server 2.", output)
            self.assertIn("Stopping Ixta Server 2.", output)
            self.assertEqual(daemon.log().count("Server gestoppt"), 2)
        finally:
            daemon.close()

    def test_second_daemon_on_the_same_ports_leaves_them_to_the_first(self):
        # Each has a port of its own, so the second has a service left and runs on.
        first, second = (Daemon(ini(adapter_keys="HttpServer=1").replace(
            "ConfigPort=2506", f"ConfigPort=2506\nHttpPort={free_port()}")) for _ in range(2))
        try:
            first.start()
            second.start()
            self.assertIn("Netzwerks - Fehler: 10048 aufgetreten beim Start des Remote-Ports.", second.log())
            self.assertNotIn("10048", first.log())
            self.assertEqual(remote(REMOTE_PORT, 99)[2], 1)
            first.process.wait(STOP_TIMEOUT)
            self.assertIn("Server gestoppt", first.log())
            self.assertIsNone(second.process.poll())
            self.assertNotIn("Server gestoppt", second.log())
        finally:
            first.close()
            second.close()


class RemoteFromAnotherMachineTest(unittest.TestCase):
    """The remote control on a LAN adapter (AdminTool=1, as a tray program on
    another PC needs it), asked by another machine of that LAN: a network
    namespace of the test's own behind a veth pair."""

    OTHER = "198.18.0.2"
    ASK = ("import socket, sys; s = socket.socket(2, 2); s.settimeout(3); "
           "s.sendto(bytes.fromhex(sys.argv[1]), (sys.argv[2], 4295)); print(s.recv(64).hex())")

    @classmethod
    def setUpClass(cls):
        cls.network = ChildNetwork.made_or_skipped()
        added = cls.network.run(f"ip addr add {cls.OTHER}/24 dev {CLIENT_IF}")
        if added.returncode != 0:
            cls.network.close()
            raise AssertionError(added.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.network.close()

    def setUp(self):
        self.daemon = Daemon(self.lan_ini())
        self.addCleanup(self.daemon.close)
        self.daemon.start()
        self.changes = 0

    @staticmethod
    def lan_ini(rights=0, may_administer=None):
        """AdminTool=1 on the LAN adapter; with `may_administer` an address
        entry for the other machine that grants (1) or withholds (0) remote
        administration and nothing else."""
        entry = ""
        if may_administer is not None:
            fields = ["1", RemoteFromAnotherMachineTest.OTHER, ""] + ["0"] * 6 + ["1"] + ["0"] * 10
            entry = f"[USERRIGHTSENTRYS]\nUser1={','.join(fields + [str(may_administer)])}\n"
        return (ini(rights=rights, extra_sections=entry).replace("ServerIp=127.0.0.1", f"ServerIp=127.0.0.1,{SERVER}")
                + f"\n[{SERVER}]\nAdminTool=1\n")

    def set_rights(self, rights, may_administer=None):
        """Rewrites Ixta.ini with a modification time of its own, so the daemon reads it again."""
        self.changes += 1
        self.daemon.write("Ixta.ini", self.lan_ini(rights, may_administer))
        stamp = time.time() + 10 * self.changes
        os.utime(os.path.join(self.daemon.folder, "Ixta.ini"), (stamp, stamp))

    def ask(self, command=None, raw=None):
        """One datagram from the other machine to the LAN adapter; the reply, or None."""
        data = raw if raw is not None else struct.pack("!HB", 0x0008, command)
        answer = self.network.run(f"{sys.executable} -c '{self.ASK}' {data.hex()} {SERVER}")
        return bytes.fromhex(answer.stdout.strip()) if answer.returncode == 0 else None

    def ask_from_here(self, command, source):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((source, 0))
            s.settimeout(3)
            s.sendto(struct.pack("!HB", 1, command), (SERVER, REMOTE_PORT))
            return s.recvfrom(64)[0]

    def assert_running(self):
        self.assertIsNone(self.daemon.process.poll())
        self.assertNotIn("Server gestoppt", self.daemon.log())

    def test_rights_off_another_machine_may_ask_but_not_stop_hang_up_or_lock(self):
        self.assertEqual(self.ask(98), b"\x00\x08\x01\x00\x00")
        for command in (5, 6, 99):
            with self.subTest(command=command):
                self.assertEqual(self.ask(command)[2], 0)
        self.assertEqual(self.ask(1)[2:4], b"\x01\x0a")           # questions are answered
        # Noise of another length is no request, whatever its third byte.
        self.assertEqual(self.ask(raw=b"\x00\x08\x63\x00")[2], 0)
        self.assertEqual(self.ask(raw=b"\x00\x08\x63" + b"\xff" * 40)[2], 0)
        self.assert_running()
        # This machine's own addresses keep the privilege, on any adapter.
        for source in (SERVER, LOOPBACK):
            with self.subTest(source=source):
                self.assertEqual(self.ask_from_here(98, source)[4], 1)
        self.assertEqual(self.ask_from_here(99, LOOPBACK)[2], 1)
        self.daemon.process.wait(STOP_TIMEOUT)
        self.assertIn("Server gestoppt", self.daemon.log())

    def test_rights_on_only_the_granted_right_admits_another_machine(self):
        self.set_rights(1, may_administer=1)
        self.assertTrue(wait_until(lambda: self.ask(98)[4] == 1))
        self.set_rights(1, may_administer=0)
        self.assertTrue(wait_until(lambda: self.ask(98)[4] == 0))
        for command in (5, 6, 99):
            with self.subTest(command=command):
                self.assertEqual(self.ask(command)[2], 0)
        self.assert_running()
        self.set_rights(1, may_administer=1)
        self.assertTrue(wait_until(lambda: self.ask(98)[4] == 1))
        self.assertEqual(self.ask(99)[2], 1)
        self.daemon.process.wait(STOP_TIMEOUT)
        self.assertIn("Server gestoppt", self.daemon.log())


class CommandLineTest(unittest.TestCase):
    """What a user sees who starts the program by hand."""

    def test_help_and_unknown_switches_print_the_usage_and_exit_with_2(self):
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "INVOCATION_ID")}
        for args in (["-h"], ["--help"], ["-z"], []):
            with self.subTest(args=args):
                result = subprocess.run([os.environ["IXTAD"], *args], capture_output=True, env=env, timeout=10)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"Usage: Ixtad -d | -f", result.stderr)
                self.assertIn(b"Ixta.ini", result.stderr)

    def test_closing_the_console_stops_the_daemon_cleanly(self):
        daemon = Daemon(ini())
        try:
            daemon.start()
            daemon.process.send_signal(signal.SIGHUP)
            self.assertEqual(daemon.process.wait(STOP_TIMEOUT), 0)
            self.assertIn("Server gestoppt", daemon.log())
        finally:
            daemon.close()

    def test_console_shows_the_server_log_and_what_is_missing(self):
        daemon = Daemon("")
        try:
            os.remove(os.path.join(daemon.folder, "Ixta.ini"))
            os.rmdir(os.path.join(daemon.folder, "Logfiles"))
            daemon.start()
            log = daemon.log()
            self.assertIn('Der Ordner "Logfiles" fehlte im Programmordner', log)
            self.assertIn('Die Datei "Ixta.ini" fehlt im Programmordner', log)
            daemon.stop()
            output = daemon.output()
            self.assertIn("Server gestartet, Version:", output)
            self.assertIn('Die Datei "Ixta.ini" fehlt', output)
        finally:
            daemon.close()

    def test_misspelt_section_and_key_are_reported_once(self):
        daemon = Daemon(ini(adapter_keys="HtpServer=1", extra_sections="[PORTNUMBER]\nHttpPort=8080\n"))
        try:
            daemon.start()
            self.assertEqual(daemon.stop(), 0)
            section = 'Unbekannter Abschnitt [PORTNUMBER] in "Ixta.ini"'
            key = 'ssel HtpServer in [127.0.0.1] in "Ixta.ini"'
            for text in (daemon.log(), daemon.output()):
                self.assertEqual(text.count(section), 1, text)
                self.assertEqual(text.count(key), 1, text)
            self.assertNotIn("ConfigPort", daemon.log())
        finally:
            daemon.close()

    def test_a_console_that_says_much_holds_up_neither_start_nor_stop(self):
        # Far more than a pipe holds: whoever starts the daemon must read its
        # output or send it to a file, or the lines and the stop wait for them.
        keys = [f"HtpServer{n}" for n in range(3000)]
        daemon = Daemon(ini(adapter_keys="\n".join(f"{key}=1" for key in keys)))
        try:
            daemon.start()
            self.assertEqual(daemon.stop(), 0)
            output = daemon.output()
            self.assertGreater(len(output), 256 * 1024)
            self.assertIn(f"ssel {keys[-1]} in [127.0.0.1]", output)
            self.assertIn("Stopping Ixta Server 2.", output)
        finally:
            daemon.close()

    def test_console_copy_follows_the_locale_and_the_log_stays_latin_1(self):
        daemon = Daemon(ini(adapter_keys="HtpServer=1"))
        try:
            for locale, shown in (("C.UTF-8", "Schl\xc3\xbcssel HtpServer"), ("C", "Schl\xfcssel HtpServer")):
                with self.subTest(locale=locale):
                    daemon.start(env={"LC_ALL": locale})
                    self.assertEqual(daemon.stop(), 0)
                    output = daemon.output()
                    self.assertIn(shown, output)
                    self.assertEqual("\r\n" in output, locale == "C", output)
            self.assertIn("Schl\xfcssel HtpServer", daemon.log())
        finally:
            daemon.close()

    def test_missing_web_root_is_reported(self):
        daemon = Daemon(ini(adapter_keys="HttpServer=1",
                            extra_sections=f"[PORTNUMBERS]\nHttpPort={free_port()}\n[HTTPSERVER]\nHttpBaseDir=nowhere\n"))
        try:
            daemon.start()
            self.assertTrue(daemon.wait_for_log("Das Web-Verzeichnis [HTTPSERVER] HttpBaseDir=nowhere existiert nicht."),
                            daemon.log())
        finally:
            daemon.close()


class ExitCodeTest(unittest.TestCase):
    """What a script that runs the program can rely on: 0 only when all went well."""

    @staticmethod
    def environment(**extra):
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "INVOCATION_ID")}
        env.update(extra)
        return env

    def test_detaching_exits_0_and_the_detached_daemon_serves(self):
        daemon = Daemon(ini())
        try:
            result = subprocess.run([daemon.binary, "-f"], cwd=daemon.folder, capture_output=True, timeout=20,
                                    env=self.environment(IXTA_LOCK_DIR=daemon.folder))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(daemon.wait_for_log("Server gestartet", timeout=START_TIMEOUT), daemon.log())
            self.assertEqual(remote(REMOTE_PORT, 99)[2], 1)
            self.assertTrue(daemon.wait_for_log("Server gestoppt", timeout=STOP_TIMEOUT), daemon.log())
        finally:
            daemon.close()

    def test_failed_install_exits_non_zero_with_its_reason_on_stderr(self):
        result = subprocess.run([os.environ["IXTAD"], "-i"], capture_output=True, timeout=20,
                                env=self.environment(PATH="/nonexistent"))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"OpenSCManager failed - ", result.stderr)
        self.assertIn(b"systemctl was not found", result.stderr)

    @unittest.skipUnless(shutil.which("systemctl"), "no systemctl")
    def test_stopping_a_service_that_is_not_installed_says_why_in_linux_words_too(self):
        with tempfile.TemporaryDirectory() as units:
            result = subprocess.run([os.environ["IXTAD"], "-e"], capture_output=True, timeout=20,
                                    env=self.environment(IXTA_UNIT_DIR=units))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "OpenService failed - The specified service does not exist as an installed service. "
                         f"(There is no systemd unit {units}/Ixtad.service; \"Ixtad -i\" installs it.)\n")

    def test_daemon_that_can_open_no_port_exits_non_zero_with_its_reason(self):
        first, second = Daemon(ini()), Daemon(ini())
        try:
            first.start()
            second.launch()
            self.assertEqual(second.process.wait(STOP_TIMEOUT), 1)
            output = second.output()
            self.assertIn("another copy of Ixtad (or another program) holds its ports", output)
            # Nothing started, so nothing says it did, nor loads TLS for it.
            self.assertIn("No Server-function available, request to shut down.", output)
            for never in ("Server gestartet", "SSL-Modul", "Server gestoppt"):
                self.assertNotIn(never, output)
            self.assertIsNone(first.process.poll())
            self.assertEqual(first.stop(), 0)
        finally:
            first.close()
            second.close()


class LockFileTest(unittest.TestCase):
    def test_lock_folder_below_the_program_is_the_accounts_alone(self):
        daemon = Daemon(ini())
        try:
            daemon.start(env={"IXTA_LOCK_DIR": ""})
            folder = os.path.join(daemon.folder, "Locks")
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            self.assertIn("Ixta-IxtaIni.lock", os.listdir(folder))
        finally:
            daemon.close()

    def test_lock_file_made_by_another_account_is_refused(self):
        daemon = Daemon(ini())
        try:
            lock = os.path.join(daemon.folder, "Ixta-IxtaIni.lock")
            open(lock, "w").close()
            os.chmod(lock, 0o666)
            try:
                os.chown(lock, 65534, 65534)
            except OSError:
                self.skipTest("files of another account can't be made here")
            daemon.start()
            daemon.stop()
            self.assertIn(f"Lock file {lock} belongs to another account", daemon.output())
        finally:
            daemon.close()


class RestartTest(unittest.TestCase):
    def test_restart_while_a_client_reads_nothing_opens_the_ports_again(self):
        port, config_port = free_port(), free_port()
        daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
HttpPort={port}
ConfigPort={config_port}

[127.0.0.1]
HttpServer=1

[HTTPSERVER]
HttpBaseDir=www

[MIMETYPE]
bin=application/octet-stream
""", {"www/index.htm": "home\n", "admin/admin/index.htm": "admin\n"})
        with open(os.path.join(daemon.folder, "www", "big.bin"), "wb") as f:
            f.truncate(40 * 1024 * 1024)
        stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            daemon.start()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.connect((LOOPBACK, port))
            stalled.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
            stalled.settimeout(30)
            stalled.recv(1, socket.MSG_PEEK)  # the transfer is under way
            with socket.create_connection((LOOPBACK, config_port), timeout=10) as s:
                s.sendall(f"GET /ixta-admin/admin/index.htm?Restart=True HTTP/1.0\r\n"
                          f"Host: {LOOPBACK}:{config_port}\r\n"
                          f"Referer: http://{LOOPBACK}:{config_port}/ixta-admin/admin/index.htm\r\n\r\n".encode())
                while s.recv(65536):
                    pass
            self.assertTrue(wait_until(lambda: daemon.log().count("Server gestartet") == 2, timeout=60),
                            daemon.log())
            self.assertNotIn("10048", daemon.log())
            with socket.create_connection((LOOPBACK, port), timeout=10) as s:
                s.sendall(b"GET /index.htm HTTP/1.0\r\n\r\n")
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            self.assertTrue(answer.endswith(b"\r\n\r\nhome\n"), answer)
        finally:
            stalled.close()
            daemon.close()


def start_web_and_dns(cls, threads, ports, services, sections, files, client_timeout):
    """Starts, for the test class `cls`, a daemon with `threads` workers that
    serves a web page and the local name "intranet" beside `services` (keys
    such as "FtpServer") on `ports`, with their settings `sections` and
    their `files`. Its web and DNS ports are the class's http_port and
    dns_port, its clients `web` and `dns`, waiting up to `client_timeout`
    seconds for an answer."""
    cls.http_port, cls.dns_port = free_port(), free_port()
    ini = adapter_ini({"HttpPort": cls.http_port, "DnsPort": cls.dns_port, "ConfigPort": free_port(), **ports},
                      ["HttpServer", "DnsServer", *services], """[HTTPSERVER]
HttpBaseDir=www

[DNSPARAMETER]
DnsServer=0.0.0.0

[DNSUMLEITUNG]
intranet=10.0.0.7

""" + sections, threads=threads)
    cls.daemon = Daemon(ini, {"www/index.htm": "home\n", **files})
    cls.daemon.start()
    cls.web = HTTPConnection(LOOPBACK, cls.http_port, timeout=client_timeout)
    cls.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    cls.dns.settimeout(client_timeout)


def start_mail_web_and_dns(cls, threads, messages, client_timeout, pop=False):
    """start_web_and_dns with one user's mailbox of `messages` served by IMAP
    (also by POP3 with `pop`) on the class's imap_port (and pop_port); the
    class's client `imap` has the user's INBOX selected."""
    cls.imap_port = free_port()
    ports, services = {"ImapServerPort": cls.imap_port}, ["ImapServer"]
    if pop:
        cls.pop_port = ports["PopServerPort"] = free_port()
        services.append("PopServer")
    files = {f"mail/User1/In_{n:05d}.mai": message for n, message in enumerate(messages, 1)}
    start_web_and_dns(cls, threads, ports, services, """[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
User1=a@ixta.test,a,secret,,1,0,,0,0,0,0
""", {"Settings.ini": "[IMAPFLAGS]\r\n", **files}, client_timeout)
    cls.imap = imap_session(cls.imap_port)


class MailWebAndDnsClients(unittest.TestCase):
    """The requests of a class whose setUpClass called start_web_and_dns or
    start_mail_web_and_dns."""

    @classmethod
    def tearDownClass(cls):
        cls.web.close()
        cls.dns.close()
        if hasattr(cls, "imap"):
            cls.imap.close()
        cls.daemon.close()

    # The daemon closes a kept connection idle for 15 s; a test whose long
    # command ran that long beside other requests only asks on a new one,
    # as a browser does after such a pause.
    KEPT_IDLE = 15

    def get(self, _=None):
        """The web page, on the kept connection; true when it came whole."""
        holder = type(self)
        if time.monotonic() - getattr(holder, "web_used", 0.0) >= self.KEPT_IDLE - 2:
            holder.web.close()  # the next request connects again
        holder.web_used = time.monotonic()
        self.web.request("GET", "/index.htm")
        return self.web.getresponse().read() == b"home\n"

    def beside(self, round):
        """A web page or a DNS answer, by turns; true when it came."""
        return self.ask_name(round % 65536) if round % 2 else self.get()

    def served_while(self, call, beside=None):
        """Runs `call` in a thread, and `beside(round)` (web and DNS requests
        by turns) until it has returned; answers its result and the rounds
        run meanwhile."""
        beside = beside or self.beside
        outcome = []

        def run():
            try:
                outcome.append((True, call()))
            except Exception as error:  # raised again in the test's thread
                outcome.append((False, error))

        worker = threading.Thread(target=run)
        worker.start()
        rounds = 0
        # One round at least, however soon the call returns.
        while rounds == 0 or worker.is_alive():
            self.assertTrue(beside(rounds))
            rounds += 1
        worker.join()
        returned, value = outcome[0]
        if not returned:
            raise value
        return value, rounds

    def answered_beside(self, sock, send, read, whole=False, meanwhile=None):
        """besidetools.answered_beside with this class's web and DNS ports:
        read()'s result and the requests answered while the command ran."""
        return answered_beside(self.http_port, self.dns_port, sock, send, read, whole, meanwhile)

    def assertServedBeside(self, answered):
        """Some request sent once the daemon had the command was answered
        before the command's answer: the command gave its worker back."""
        self.assertGreater(answered, 0, "no request was answered while the command ran")

    def search_beside(self, tag, command, whole=False, meanwhile=None):
        """Sends the long command (a search, say) on the class's IMAP session
        with web and DNS requests beside it (answered_beside); answers the
        answer's lines and the requests answered before it began to come
        (`whole`: before its last line, for an answer sent in parts)."""
        return self.answered_beside(self.imap.sock, lambda: self.imap.send(f"{tag} {command}\r\n".encode()),
                                    lambda: self.imap.until(tag), whole, meanwhile)

    def ask_name(self, ident):
        """A DNS query of the local name; true when its answer came."""
        query = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + encode_name("intranet") + struct.pack("!HH", 1, 1)
        self.dns.sendto(query, (LOOPBACK, self.dns_port))
        answer = self.dns.recv(512)
        return answer[:2] == query[:2] and socket.inet_aton("10.0.0.7") in answer


def imap_session(port):
    """The user's session on the daemon's IMAP port, INBOX selected; a long
    command's answer is awaited up to two minutes."""
    imap = Raw(port)
    imap.sock.settimeout(120)
    imap.line()
    for tag, command in (("a", "LOGIN a secret"), ("b", "SELECT INBOX")):
        answer = imap.command(tag, command)[-1].decode("latin-1")
        assert " OK " in answer, answer
    return imap


class LongStepTest(MailWebAndDnsClients):
    """While one client's step runs long (a SEARCH for many texts over a
    mailbox), the other worker serves every other client at once: each of
    many requests in a row is answered before the search is."""
    # Requests in a row: more than a worker that looked at the sockets only
    # every few tens of milliseconds could answer before the search ends.
    ROUNDS = 500
    MESSAGES = 2000
    # The search gives its worker back between slices, so it must outlast
    # the requests by a wide margin however the machine shares its time.
    TEXTS = 120

    @classmethod
    def setUpClass(cls):
        message = "From: a@ixta.test\r\nSubject: text\r\n\r\n" + ("y" * 76 + "\r\n") * 25
        start_mail_web_and_dns(cls, 2, [message] * cls.MESSAGES, client_timeout=10)

    def search_started(self, tag):
        """Sends a SEARCH that reads every message once for each text and
        finds none; answers once the daemon spends time on it, and an event
        set when its answer has come."""
        criteria = " ".join(f'NOT BODY "absent{n}"' for n in range(self.TEXTS)) + ' BODY "absent"'
        answered = threading.Event()

        def await_answer():
            while not self.imap.line().startswith(tag):
                pass
            answered.set()

        ticks = os.sysconf("SC_CLK_TCK")
        before = cpu_seconds(self.daemon.process.pid, ticks)
        self.imap.sock.sendall(f"{tag} SEARCH {criteria}\r\n".encode())
        reader = threading.Thread(target=await_answer)
        reader.start()
        self.assertTrue(wait_until(lambda: cpu_seconds(self.daemon.process.pid, ticks) >= before + 0.05, step=0.01))
        return answered, reader

    def test_other_clients_are_served_at_once_beside_a_long_step(self):
        for number, (what, request) in enumerate((("GET on a kept connection", self.get),
                                                  ("DNS query of a local name", self.ask_name))):
            with self.subTest(what):
                answered, reader = self.search_started(f"s{number}")
                served = 0
                while served < self.ROUNDS and not answered.is_set() and request(served):
                    served += 1
                still_searching = not answered.is_set()
                reader.join(120)
                self.assertEqual(served, self.ROUNDS)
                self.assertTrue(still_searching)


class SlicedCommandsTest(MailWebAndDnsClients):
    """A SEARCH or STORE over a large mailbox runs in slices with the worker
    given back between them: with one worker, web pages and DNS answers are
    served while it runs, and it answers as a message-by-message look says,
    for the list it started from, whatever another session expunges and
    appends meanwhile."""
    # Enough messages for many slices (a STORE changes 256 messages a
    # slice). A command in one step holds the only worker: no request sent
    # meanwhile is answered before it has made its answer.
    MESSAGES = 10000
    TEXTS = 8

    @classmethod
    def setUpClass(cls):
        start_mail_web_and_dns(cls, 1, [cls.message(n) for n in range(1, cls.MESSAGES + 1)], client_timeout=30)

    @staticmethod
    def message(n):
        mark = "marked\r\n" if n % 7 == 0 else ""
        return f"From: a@ixta.test\r\nSubject: note {n}\r\n\r\n" + ("z" * 70 + "\r\n") * 4 + mark

    def session(self):
        return imap_session(self.imap_port)

    def numbers(self):
        """Each sequence number's UID and message number (from its subject)."""
        found = {}
        for response in self.imap.command("f", "FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[:-1]:
            m = re.match(rb"\* (\d+) FETCH \(UID (\d+) .*Subject: note (\d+)", response, re.S)
            found[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
        return found

    def criteria(self):
        return " ".join(f'NOT BODY "absent{n}"' for n in range(self.TEXTS)) + ' BODY "marked"'

    def test_search_answers_as_before_while_others_are_served(self):
        numbers = self.numbers()
        marked = [seq for seq, (_, n) in sorted(numbers.items()) if n % 7 == 0]
        other = self.session()
        try:
            # Another session expunges a message that is not found and
            # appends one that would be: neither changes this answer.
            first = next(seq for seq, (_, n) in sorted(numbers.items()) if n % 7)

            def expunge():
                for step, command in enumerate([f"STORE {first} +FLAGS (\\Deleted)", "EXPUNGE"]):
                    self.assertIn(" OK ", other.command(f"o{step}", command)[-1].decode())

            lines, rounds = self.search_beside("s", "SEARCH " + self.criteria(), meanwhile=expunge)
            appended = "Subject: late\r\n\r\nmarked\r\n"
            other.send(f"p APPEND INBOX {{{len(appended)}}}\r\n".encode())
            other.line()
            other.send(appended.encode() + b"\r\n")
            self.assertIn(" OK ", other.until("p")[-1])
        finally:
            other.close()
        self.assertEqual(lines[-1], "s OK SEARCH completed")
        self.assertEqual(lines[-2], "* SEARCH " + " ".join(map(str, marked)))
        self.assertServedBeside(rounds)
        # The session learns of the other's changes at its next command,
        # and its numbers move only then.
        noop = self.imap.command("n", "NOOP")
        self.assertIn(f"* {first} EXPUNGE".encode(), noop)
        del numbers[first]
        shifted = [seq - (seq > first) for seq, (_, n) in sorted(numbers.items()) if n % 7 == 0]
        uids = [uid for _, (uid, n) in sorted(numbers.items()) if n % 7 == 0]
        lines, _ = self.search_beside("u", "UID SEARCH " + self.criteria())
        self.assertEqual(lines[-2].split()[2:len(uids) + 2], list(map(str, uids)))
        self.assertEqual(len(lines[-2].split()), len(uids) + 3)  # and the appended message
        self.imap.send(f"t SEARCH {self.criteria()}\r\n".encode())
        lines = self.imap.until("t")
        self.assertEqual(lines[-2], "* SEARCH " + " ".join(map(str, shifted + [self.MESSAGES])))

    def test_store_over_every_message_answers_for_each(self):
        # The other tests leave as many messages as they found.
        count = self.MESSAGES
        # The FETCH responses may go out as the slices make them.
        lines, rounds = self.search_beside("f", "STORE 1:* +FLAGS (\\Flagged)", whole=True)
        self.assertEqual(lines[-1], "f OK STORE completed")
        self.assertEqual(lines[:-1], [f"* {n} FETCH (FLAGS (\\Flagged))" for n in range(1, count + 1)])
        self.assertServedBeside(rounds)
        self.imap.send(b"g UID STORE 1:* -FLAGS.SILENT (\\Flagged)\r\n")
        lines = self.imap.until("g")
        self.assertEqual(lines, ["g OK UID STORE completed"])
        self.assertEqual(self.imap.command("h", "SEARCH FLAGGED")[-2:], [b"* SEARCH", b"h OK SEARCH completed"])

    def test_a_client_that_leaves_during_a_search_frees_its_session(self):
        leaving = self.session()
        leaving.send(b"s SEARCH " + self.criteria().encode() + b"\r\n")
        leaving.close()
        self.assertTrue(self.get())
        self.assertIn(" OK ", self.imap.command("n", "NOOP")[-1].decode())


if __name__ == "__main__":
    unittest.main()
