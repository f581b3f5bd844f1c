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

from ftptools import Control
from ixta import Daemon, adapter_ini, free_port, wait_until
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
        left_out = sum(int(n) for n in re.findall(r"\[(\d+) more like it left out\]", "\n".join(lines)))
        self.assertTrue(self.MESSAGES - len(lines) <= left_out < self.MESSAGES, (left_out, lines))


if __name__ == "__main__":
    unittest.main()
