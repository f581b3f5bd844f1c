"""The POP3 gateway: each session goes to the upstream server its first line names."""
import socket
import threading
import unittest

from ixta import LOOPBACK, Daemon, free_port
from proxytools import add_address

UPSTREAM = "198.18.7.1"


class FakeUpstream:
    """A small POP3 server on an address routed to lo that records what it is sent."""

    def __init__(self):
        self.listener = socket.create_server((UPSTREAM, 0))
        self.port = self.listener.getsockname()[1]
        self.lines = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(client,), daemon=True).start()

    def _session(self, client):
        with client, client.makefile("rb") as reader:
            client.sendall(b"+OK upstream ready\r\n")
            for line in reader:
                line = line.rstrip(b"\r\n").decode()
                self.lines.append(line)
                if line.startswith("USER"):
                    client.sendall(b"+OK upstream knows " + line[5:].encode() + b"\r\n")
                elif line == "QUIT":
                    client.sendall(b"+OK upstream bye\r\n")
                    return
                else:
                    client.sendall(b"+OK upstream " + line.encode() + b"\r\n")

    def close(self):
        self.listener.close()


class Pop3GatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Another host to the daemon: neither loopback nor an address of its machine.
        if not add_address(UPSTREAM):
            raise unittest.SkipTest("no address can be routed in this namespace")
        cls.upstream = FakeUpstream()
        cls.addClassCleanup(cls.upstream.close)
        cls.port = free_port()
        ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
PopServerPort={cls.port}

[127.0.0.1]
PopServer=1

[MAILPARAMETER]
MailBaseDir=mail
OnlyMailGateway=1
"""
        cls.daemon = Daemon(ini)
        cls.addClassCleanup(cls.daemon.close)
        cls.daemon.start()

    def session(self, first_line):
        s = socket.create_connection((LOOPBACK, self.port), timeout=10)
        self.addCleanup(s.close)
        reader = s.makefile("rb")
        self.addCleanup(reader.close)
        self.assertTrue(reader.readline().startswith(b"+OK Ixta-Server POP3 ready <"))
        s.sendall(first_line.encode() + b"\r\n")
        return s, reader

    def test_relays_to_the_named_server_with_the_name_alone(self):
        for name in ("alice", "bob@example.org"):
            s, reader = self.session(f"USER {name}@{UPSTREAM}:{self.upstream.port}")
            self.assertEqual(reader.readline(), f"+OK upstream knows {name}\r\n".encode())
            s.sendall(b"STAT\r\nQUIT\r\n")
            self.assertEqual(reader.readline(), b"+OK upstream STAT\r\n")
            self.assertEqual(reader.readline(), b"+OK upstream bye\r\n")
            self.assertEqual(reader.readline(), b"")
        self.assertIn("USER bob@example.org", self.upstream.lines)

    def test_refuses_lines_without_a_target_and_targets_on_this_machine(self):
        listener = socket.create_server((LOOPBACK, 0))
        self.addCleanup(listener.close)
        for line in ("USER alice", f"USER alice@127.0.0.1:{listener.getsockname()[1]}",
                     f"USER alice@localhost:{listener.getsockname()[1]}", f"USER alice@127.0.0.1:{self.port}"):
            _, reader = self.session(line)
            self.assertEqual(reader.readline(), b"-ERR invalid parameter\r\n", line)
            self.assertEqual(reader.readline(), b"", line)
        listener.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            listener.accept()

    def test_serves_only_clients_of_its_own_networks(self):
        with socket.create_connection((LOOPBACK, self.port), timeout=10, source_address=(UPSTREAM, 0)) as s:
            with s.makefile("rb") as reader:
                self.assertEqual(reader.readline(), b"-ERR access denied\r\n")
                self.assertEqual(reader.readline(), b"")


if __name__ == "__main__":
    unittest.main()
