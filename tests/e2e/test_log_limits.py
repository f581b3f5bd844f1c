"""The log writer under a flood of requests: a limited file stays within its
[LOGFILES] size however fast lines come, and Ctrl+C stops the daemon at once
however many lines wait to be written."""
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from dnstools import StubResolver, can_mount, can_serve_port_53, question, response
from ftptools import Control
from ixta import Daemon, adapter_ini, free_port, wait_until
from proxytools import read_head
from smtptools import smtp_daemon
from programs import needs_programs
from webtools import demo_messages, web_ini

LIMIT_KB = 64


class LogFloodTest(unittest.TestCase):
    @needs_programs("wrk")
    def test_a_flood_keeps_the_access_log_within_its_limit_and_the_stop_prompt(self):
        port = free_port()
        daemon = Daemon(web_ini(port, f"""
[MIMETYPE]
htm=text/html

[LOGFILES]
Http.log={LIMIT_KB}
"""), {**demo_messages(), "www/small.htm": "x" * 64})
        self.addCleanup(daemon.close)
        daemon.start()
        access_log = os.path.join(daemon.folder, "Logfiles", "Http.log")
        flood = subprocess.Popen(["wrk", "-t", "1", "-c", "8", "-d", "60s", f"http://127.0.0.1:{port}/small.htm"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(flood.wait)
        self.addCleanup(flood.kill)
        # Long enough for a writer that can't keep up to fall far behind.
        sizes = []
        for _ in range(15):
            time.sleep(1)
            sizes.append(os.path.getsize(access_log) if os.path.exists(access_log) else 0)
        # Ctrl+C while the flood goes on: what waits then is written or
        # counted, not worked through for minutes. The bound is generous for
        # a busy machine; the fault it catches took minutes.
        asked = time.monotonic()
        daemon.process.send_signal(2)
        stopped = wait_until(lambda: daemon.process.poll() is not None, timeout=20)
        stopped_after = time.monotonic() - asked
        with self.subTest("within its limit"):
            self.assertGreater(max(sizes), 0, "no request was logged")
            self.assertLessEqual(max(sizes), LIMIT_KB * 1024, f"sizes of Http.log, once a second: {sizes}")
            self.assertLessEqual(os.path.getsize(access_log), LIMIT_KB * 1024)
            # Whole lines, the newest last.
            with open(access_log, "rb") as f:
                lines = f.read().split(b"\r\n")
            self.assertEqual(lines[-1], b"")
            self.assertTrue(all(line.startswith(b"127.0.0.1 ") for line in lines[:-1]), lines[0])
        with self.subTest("a prompt stop"):
            self.assertTrue(stopped, "still running 20 s after Ctrl+C")
            self.assertEqual(daemon.process.returncode, 0)
            self.assertIn("Server gestoppt", daemon.log())
            print(f"stopped {stopped_after:.2f} s after Ctrl+C; Http.log sizes {sizes}")


class DebugTraceFloodTest(unittest.TestCase):
    """The debug mode's trace of SMTP, POP3 and FTP (the harness runs the
    daemon with -d) is bounded like every log, also when clients that never
    log in send command after command."""

    def test_commands_before_any_login_keep_the_debug_trace_within_the_default_limit(self):
        ports = {"SmtpServerPort": free_port(), "PopServerPort": free_port(), "FtpPort": free_port()}
        daemon = Daemon(adapter_ini(ports, ["SmtpServer", "PopServer", "FtpServer"], """[MAILPARAMETER]
MailBaseDir=mail
"""), {"mail/User1/.keep": ""})
        self.addCleanup(daemon.close)
        daemon.start()
        trace = os.path.join(daemon.folder, "Logfiles", "Debug.log")
        # Each NOOP leaves one or two lines of some 40 bytes: together many
        # times the 64 KB the trace may hold, over two connections a service.
        rounds = 1500
        failures = []

        def flood(port):
            try:
                control = Control(port, timeout=30)
                try:
                    control.reply()
                    for _ in range(rounds):
                        control.cmd("NOOP")
                finally:
                    control.close()
            except Exception as error:  # reported by the test's thread
                failures.append(f"port {port}: {error!r}")

        floods = [threading.Thread(target=flood, args=(port,)) for port in ports.values() for _ in range(2)]
        for thread in floods:
            thread.start()
        sizes = []
        while any(thread.is_alive() for thread in floods):
            sizes.append(os.path.getsize(trace) if os.path.exists(trace) else 0)
            time.sleep(0.2)
        for thread in floods:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(daemon.stop(), 0)
        with open(trace, "rb") as f:
            text = f.read()
        self.assertLessEqual(max(sizes + [len(text)]), LIMIT_KB * 1024, f"sizes of Debug.log: {sizes}")
        # Whole lines, the floods' among them.
        lines = text.split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        self.assertTrue(all(b" : " in line for line in lines[:-1]), lines[0])
        self.assertIn(b"NOOP", text)


class ClientLineFloodTest(unittest.TestCase):
    """A client that makes the daemon write a failure line per request (here
    a message with a bare LF, refused with 554) gets one line a second into
    "Server.log" with a count of those left out; the start-up lines stay."""

    MESSAGES = 1000

    def test_a_thousand_refused_messages_leave_a_few_lines_and_the_start_up_lines(self):
        daemon, port, _ = smtp_daemon(self)
        transaction = (b"MAIL FROM:<flood@far.example>\r\nRCPT TO:<local@ixta.test>\r\nDATA\r\n"
                       b"Subject: x\r\n\r\na\nb\r\n.\r\n")
        refused = 0
        with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
            reader = client.makefile("rb")
            reader.readline()  # greeting
            for _ in range(self.MESSAGES // 50):
                client.sendall(transaction * 50)
                for _ in range(50 * 4):
                    refused += reader.readline().startswith(b"554 ")
        self.assertEqual(refused, self.MESSAGES)
        self.assertEqual(daemon.stop(), 0)
        log = daemon.log()
        lines = [line for line in log.split("\r\n") if "(554)" in line]
        self.assertIn("Server gestartet", log)
        self.assertIn("SMTP-Nachricht abgewiesen (554): NUL oder einzelnes CR oder LF in den Daten von 127.0.0.1", log)
        # However fast the machine, far fewer lines than messages, and the
        # counts tell of all the others (a count line stands for those it
        # counts; a line that carries a count is one more).
        self.assertLess(len(lines), self.MESSAGES // 10, lines[:5])
        left_out = sum(int(n) for n in re.findall(r"\[(\d+) weitere dieser Art ausgelassen\]", "\n".join(lines)))
        self.assertTrue(self.MESSAGES - len(lines) <= left_out < self.MESSAGES, (left_out, lines))


@unittest.skipUnless(can_serve_port_53() and can_mount(), "needs a network and mount namespace of its own")
class VariedClientLinesTest(unittest.TestCase):
    """One client asks the proxy for 2,000 hosts that are not found, each a
    name of its own, as fast as it can; meanwhile another client asks for one
    such host and three clients each get a login pair blocked. The flood
    leaves a few lines; every other client's line and the start-up lines stay
    in "Server.log", whose default 64 KB the flood's lines would fill."""

    FLOODER = "127.0.0.2"
    OTHER = "127.0.0.3"
    GUESSERS = ["127.0.0.4", "127.0.0.5", "127.0.0.6"]
    HOSTS = 2000

    def setUp(self):
        self.dns = StubResolver("127.0.0.53", lambda query, sender, sock: response(query, rcode=3),
                                "timeout:1 attempts:1")
        self.addCleanup(self.dns.close)
        self.proxy_port, self.imap_port = free_port(), free_port()
        self.daemon = Daemon(adapter_ini({"ProxyServerPort": self.proxy_port, "ImapServerPort": self.imap_port,
                                          "ConfigPort": free_port()}, ["ProxyServer", "ImapServer"], """[PROXYSERVER]
AllowDisallow=1

[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
User1=anna@ixta.test,anna,annapw,,1,0,,0,0,0,0
"""), {"mail/anna/.keep": ""})
        self.addCleanup(self.daemon.close)
        self.dns.start(self.daemon)

    def proxied(self, source, hosts, together=50):
        """Asks for the hosts, `together` at a time on a connection each, and
        reads every answer's status."""
        statuses = []
        for first in range(0, len(hosts), together):
            sockets = []
            for host in hosts[first:first + together]:
                s = socket.socket()
                s.settimeout(30)
                s.bind((source, 0))
                s.connect(("127.0.0.1", self.proxy_port))
                s.sendall(f"GET http://{host}/ HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                sockets.append(s)
            for s in sockets:
                with s:
                    head, _ = read_head(s)
                    statuses.append(int(head.split(" ")[1]) if head else None)
        return statuses

    def block_a_pair(self, source):
        with socket.socket() as s:
            s.settimeout(30)
            s.bind((source, 0))
            s.connect(("127.0.0.1", self.imap_port))
            reader = s.makefile("rb")
            reader.readline()
            for tag in range(3):
                s.sendall(f"a{tag} LOGIN anna wrong{tag}\r\n".encode())
                self.assertTrue(reader.readline().startswith(f"a{tag} NO".encode()))

    def test_a_flood_of_varied_lines_leaves_every_other_clients_lines_and_the_start_up_lines(self):
        flood_statuses = []
        flood = threading.Thread(target=lambda: flood_statuses.extend(
            self.proxied(self.FLOODER, [f"h{i}.missing.test" for i in range(self.HOSTS)])))
        flood.start()
        try:
            self.assertEqual(self.proxied(self.OTHER, ["other.missing.test"]), [502])
            for source in self.GUESSERS:
                self.block_a_pair(source)
        finally:
            flood.join()
        self.assertEqual(flood_statuses, [502] * self.HOSTS)
        self.assertEqual(self.daemon.stop(), 0)
        log = self.daemon.log()
        self.assertIn("Server gestartet", log)
        self.assertIn("beim connecten zu other.missing.test", log)
        for source in self.GUESSERS:
            self.assertIn(f"falschen Passw\xf6rtern: Adresse {source}, Port {self.imap_port}", log)
        flood_lines = [line for line in log.split("\r\n") if re.search(r"beim connecten zu h\d+\.missing", line)]
        self.assertGreater(len(flood_lines), 0)
        # However fast the machine, a handful of lines, whose counts tell of the others.
        self.assertLess(len(flood_lines), 100, flood_lines[:5])
        # (A count line stands for those it counts; a line that carries a count is one more.)
        left_out = sum(int(n) for n in re.findall(r"\[(\d+) weitere dieser Art ausgelassen\]", "\n".join(flood_lines)))
        self.assertTrue(self.HOSTS - len(flood_lines) <= left_out < self.HOSTS, (left_out, flood_lines))


if __name__ == "__main__":
    unittest.main()
