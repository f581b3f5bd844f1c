"""The log writer under a flood of requests: a limited file stays within its
[LOGFILES] size however fast lines come, and Ctrl+C stops the daemon at once
however many lines wait to be written."""
import os
import subprocess
import time
import unittest

from ixta import Daemon, free_port, wait_until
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

if __name__ == "__main__":
    unittest.main()
