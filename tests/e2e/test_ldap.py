"""The LDAP port holder: clients are read from once and closed, unanswered and unlogged."""
import os
import socket
import subprocess
import unittest

from ixta import LOOPBACK, Daemon, free_port
from programs import require_programs

# An anonymous LDAPv3 bind request.
BIND_REQUEST = bytes.fromhex("300c020101600702010304008000")


class LdapStubTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
[PORTNUMBERS]
LdapServerPort={cls.port}
[127.0.0.1]
LdapServer=1
""")
        cls.daemon.start()
        # The TLS loader's line comes after the start line; then the logs stand still.
        assert cls.daemon.wait_for_log("SSL-Modul"), cls.daemon.log()
        cls.logs = cls.log_state()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    @classmethod
    def log_state(cls):
        folder = os.path.join(cls.daemon.folder, "Logfiles")
        return {name: os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder)}

    def connect(self):
        s = socket.create_connection((LOOPBACK, self.port), timeout=5)
        self.addCleanup(s.close)
        return s

    def test_bind_request_is_closed_unanswered(self):
        s = self.connect()
        s.sendall(BIND_REQUEST)
        self.assertEqual(s.recv(100), b"")

    def test_silent_client_is_closed(self):
        self.assertEqual(self.connect().recv(100), b"")

    def test_ldapsearch_cannot_contact_and_nothing_is_logged(self):
        require_programs(self, "ldapsearch")
        run = subprocess.run(["ldapsearch", "-x", "-H", f"ldap://{LOOPBACK}:{self.port}", "-b", "", "-s", "base"],
                             capture_output=True, text=True, timeout=30)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("Can't contact LDAP server (-1)", run.stderr)
        self.assertEqual(self.log_state(), self.logs)


if __name__ == "__main__":
    unittest.main()
