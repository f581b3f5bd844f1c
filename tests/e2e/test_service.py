"""The daemon under a service manager, its stop on SIGTERM, and its crash dump."""
import os
import resource
import signal
import socket
import subprocess
import unittest

from ixta import START_TIMEOUT, STOP_TIMEOUT, Daemon, wait_until

INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2
"""


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(INI)
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.daemon.close()

    def run_daemon(self, *args, env=None):
        environment = dict(os.environ, IXTA_LOCK_DIR=self.daemon.folder)
        environment.pop("NOTIFY_SOCKET", None)
        environment.pop("INVOCATION_ID", None)
        environment.update(env or {})
        self.process = subprocess.Popen([self.daemon.binary, *args], cwd=self.daemon.folder, env=environment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=no_core_file)
        self.assertTrue(self.daemon.wait_for_log("Server gestartet", timeout=START_TIMEOUT), self.daemon.log())

    def test_sigterm_stops_the_console_daemon_cleanly(self):
        self.run_daemon("-d")
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(STOP_TIMEOUT), 0)
        self.assertIn("Server gestoppt", self.daemon.log())
        self.assertFalse(os.path.exists(os.path.join(self.daemon.folder, "Ixtad.dmp")))

    def test_segv_leaves_a_dump_in_the_program_folder(self):
        self.run_daemon("-d")
        self.process.send_signal(signal.SIGSEGV)
        self.assertEqual(self.process.wait(STOP_TIMEOUT), -signal.SIGSEGV)
        with open(os.path.join(self.daemon.folder, "Ixtad.dmp"), "rb") as f:
            dump = f.read().decode("latin-1")
        self.assertIn("Signal: 11 (SIGSEGV)", dump)
        self.assertIn("Memory map:", dump)

    def test_service_reports_its_states_to_the_manager(self):
        path = os.path.join(self.daemon.folder, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            manager.bind(path)
            manager.settimeout(15)
            self.run_daemon(env={"NOTIFY_SOCKET": path})
            messages = []

            def received(text):
                while not any(text in m for m in messages):
                    messages.append(manager.recv(512).decode())
                return True

            self.assertTrue(received("READY=1"))
            self.assertTrue(messages[0].startswith("STATUS=Start pending"))
            self.process.send_signal(signal.SIGTERM)
            self.assertTrue(received("STATUS=Stopped"))
            self.assertTrue(any(m.startswith("STOPPING=1") for m in messages), messages)
        self.assertEqual(self.process.wait(STOP_TIMEOUT), 0)
        self.assertTrue(wait_until(lambda: "Server gestoppt" in self.daemon.log()))


if __name__ == "__main__":
    unittest.main()
