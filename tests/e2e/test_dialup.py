"""The dial lock through the remote control, kept across program runs."""
import os
import unittest

from ixta import Daemon, remote, wait_until

REMOTE_PORT = 4295

INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[RASPARAMETER]
UseRas=1
RasNrOfRetryes=1
RasConn1=Provider,user,secret,,,1,1,1,1,1,1,1,00:00,23:59,,#1
"""


class DialLockTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(INI)
        os.mkdir(os.path.join(self.daemon.folder, "dialer"))
        os.environ["IXTA_DIALER"] = "script:" + os.path.join(self.daemon.folder, "dialer")

    def tearDown(self):
        self.daemon.close()
        os.environ.pop("IXTA_DIALER", None)

    def value(self, command):
        reply = remote(REMOTE_PORT, command)
        self.assertIsNotNone(reply)
        self.assertEqual(len(reply), 5)
        self.assertEqual(reply[2], 1)
        return reply[4]

    def registry(self):
        try:
            with open(os.path.join(self.daemon.folder, "Registry.dat")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_switch_state_and_restart(self):
        self.daemon.start()
        self.assertEqual(self.value(7), 0)
        self.assertEqual(self.value(2), 0)
        self.assertEqual(remote(REMOTE_PORT, 6)[2], 1)
        self.assertEqual(self.value(7), 1)
        self.assertEqual(self.value(2), 4)
        # Hanging up without a line is done at once and leaves the lock alone.
        self.assertEqual(remote(REMOTE_PORT, 5)[2], 1)
        self.assertEqual(self.value(7), 1)

        self.daemon.stop()
        self.assertIn("RasLock=1", self.registry())
        self.daemon.start()
        self.assertEqual(self.value(7), 1)
        self.assertEqual(remote(REMOTE_PORT, 6)[2], 1)
        self.assertEqual(self.value(7), 0)
        self.daemon.stop()
        self.assertIn("RasLock=0", self.registry())
        self.assertEqual(self.daemon.log("RasTime.log"), "")

    def test_dial_at_start_then_hang_up_by_command_5(self):
        self.daemon.write("Ixta.ini", INI + "RasFlatStartAtStart=1\n")
        self.daemon.start()
        calls = os.path.join(self.daemon.folder, "dialer", "calls.log")
        self.assertTrue(wait_until(lambda: self.value(2) == 1), "the line did not come up")
        with open(calls) as f:
            self.assertIn("dial Provider", f.read())
        self.assertEqual(remote(REMOTE_PORT, 5)[2], 1)
        self.assertTrue(wait_until(lambda: self.value(2) == 0), "the line stayed up")
        with open(calls) as f:
            self.assertIn("hangup", f.read())


if __name__ == "__main__":
    unittest.main()
