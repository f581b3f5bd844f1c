"""The Telnet gateway end to end: a raw Telnet client through Ixtad to an echo server on 192.0.2.10."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from ixta import Daemon, free_port, wait_until
from programs import needs_programs
from proxytools import ORIGIN, add_address

CAN_ADD_ADDRESSES = add_address(ORIGIN)
ACCOUNT = "0,{},{},1,1,1,1,1,1,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0"
HOST_PROMPT = b"Eingabe Servername[:Port] : "
LEFT = b"\x1b[D"
WILL_NAWS = b"\xff\xfb\x1f"


class EchoServer:
    """Echoes what it gets, keeps every byte it received and counts its connections."""

    def __init__(self):
        self.listener = socket.create_server((ORIGIN, 0))
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.connections = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    def echo(self, conn):
        with conn:
            while data := conn.recv(4096):
                self.received += data
                conn.sendall(data)

    def close(self):
        self.listener.close()


def gateway_ini(port, extra=""):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
TelnetGatePort={port}
ConfigPort={free_port()}

[127.0.0.1]
TelnetGateway=1
{extra}
"""


class Client:
    def __init__(self, port, source="127.0.0.1"):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.seen = b""

    def expect(self, text):
        while text not in self.seen:
            chunk = self.socket.recv(4096)
            if not chunk:
                raise AssertionError(f"closed before {text!r}; saw {self.seen!r}")
            self.seen += chunk
        before, _, self.seen = self.seen.partition(text)
        return before + text

    def type(self, *pieces):
        for piece in pieces:
            self.socket.sendall(piece)
            time.sleep(0.05)

    def closed_after(self):
        """Seconds until the gateway closed; the socket's time-out (10 s of
        silence) ends a wait for one that doesn't."""
        started = time.monotonic()
        while self.socket.recv(4096):
            pass
        return time.monotonic() - started

    def close(self):
        self.socket.close()


class OwnTmux:
    """A tmux server of the test's own, with one session. Its socket lies in a
    folder of this run, so neither the user's default server nor the one that
    $TMUX names starts the program: that one would run it in its own network
    namespace, where the daemon's port is not. No configuration of the user
    is read, and the server is killed at the end."""

    SESSION = "gateway"

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="ixta-tmux-")
        self.socket = os.path.join(self.folder, "server")
        self.env = {key: value for key, value in os.environ.items() if key not in ("TMUX", "TMUX_PANE")}

    def run(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], env=self.env,
                              capture_output=True, text=True, check=check)

    def start(self, *argv):
        """Runs the program (an argv, no shell) in the session, on a screen of 120 x 20."""
        self.run("new-session", "-d", "-s", self.SESSION, "-x", "120", "-y", "20", *argv)

    def keys(self, *keys):
        self.run("send-keys", "-t", self.SESSION, *keys)

    def screen(self):
        return self.run("capture-pane", "-p", "-t", self.SESSION, check=False).stdout

    def close(self):
        self.run("kill-server", check=False)
        shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class TelnetGatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = EchoServer()
        cls.open_port, cls.login_port = free_port(), free_port()
        cls.open = Daemon(gateway_ini(cls.open_port))
        cls.open.start()

    @classmethod
    def tearDownClass(cls):
        cls.open.close()
        cls.echo.close()

    def test_edited_host_line_options_replayed_then_relay(self):
        client = Client(self.open_port)
        try:
            client.expect(HOST_PROMPT)
            # "192.0.2.99", two to the left, "10" over the nines.
            client.type(WILL_NAWS + b"192.0.2.99", LEFT + LEFT, b"10", f":{self.echo.port}\r\n".encode())
            client.expect(b"192.0.2.99" + LEFT + LEFT + b"10:" + str(self.echo.port).encode() + b"\r\n")
            client.type(b"hello")
            client.expect(b"hello")
            # The options typed at the prompt reach the server first, unchanged.
            self.assertIn(WILL_NAWS + b"hello", self.echo.received)
        finally:
            client.close()

    @needs_programs("telnet", "tmux")
    def test_debian_telnet_client_under_tmux(self):
        tmux = OwnTmux()
        self.addCleanup(tmux.close)
        tmux.start("telnet", "127.0.0.1", str(self.open_port))
        self.assertTrue(wait_until(lambda: "Eingabe Servername" in tmux.screen()), tmux.screen())
        connections = self.echo.connections
        tmux.keys(f"{ORIGIN}:{self.echo.port}", "Enter")
        self.assertTrue(wait_until(lambda: self.echo.connections > connections), tmux.screen())
        tmux.keys("through the gateway", "Enter")
        self.assertTrue(wait_until(lambda: tmux.screen().count("through the gateway") >= 2), tmux.screen())
        self.assertIn(b"through the gateway\r\n", self.echo.received)

    def test_a_target_on_this_machine_gets_504_and_the_close(self):
        client = Client(self.open_port)
        try:
            client.expect(HOST_PROMPT)
            client.type(b"127.0.0.1:22\r\n")
            client.expect(b"Keine Berichtigung diesen Service zu nutzen. Verbindung wird getrennt.\r\n")
            # The gateway lingers before it closes; that it closes at all is
            # for the socket's time-out to tell, not a bound on the machine's speed.
            self.assertGreater(client.closed_after(), 1.0)
        finally:
            client.close()

    def test_login_with_masked_password_and_a_refused_one(self):
        extra = f"""
[USERRIGHTS]
ActivateUserRights=1

[USERRIGHTSENTRYS]
User1={ACCOUNT.format("anna", "secret")}
"""
        daemon = Daemon(gateway_ini(self.login_port, extra))
        daemon.start()
        try:
            client = Client(self.login_port, source="127.0.0.2")
            client.expect(b"Es muss sich am Telnet-Gateway angemeldet werden.\r\nBenutzername: ")
            client.type(b"anna\r\n")
            client.expect(b"anna\r\nPasswort: ")
            client.type(b"secret\r\n")
            self.assertEqual(client.expect(HOST_PROMPT), b"******\r\n" + HOST_PROMPT)
            client.type(f"{ORIGIN}:{self.echo.port}\r\n".encode(), b"after login")
            client.expect(b"after login")
            client.close()

            refused = Client(self.login_port, source="127.0.0.3")
            refused.expect(b"Benutzername: ")
            refused.type(b"anna\r\n", b"wrong\r\n")
            refused.expect(b"*****\r\nKeine Berichtigung diesen Service zu nutzen. Verbindung wird getrennt.\r\n")
            self.assertGreater(refused.closed_after(), 1.0)
            refused.close()
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
