"""Clients that try to stop, steer or open the server: TLS clients that fall
silent on the ports that greet first, a restart asked for without a login,
password guessing, remote commands from outside the machine's networks, and
forwarding to listeners on the machine's other addresses."""
import base64
import os
import socket
import ssl
import struct
import subprocess
import threading
import time
import unittest

from ftpfuzz import fuzz_sessions
from ftptools import Control, ftp_daemon, insecure_context
from ixta import LOOPBACK, Daemon, cpu_seconds, free_port, wait_until
from proxytools import add_address, add_own_address
from webtools import SECRET_DIGEST, client_hello, demo_messages, raw_request, self_signed_pem

REMOTE_PORT = 4295
PROTECTED = "AuthType Basic\nAuthName Private\nrequire valid-user\nAuthUserFile {users}\n"
OUTSIDE = "198.51.100.7"     # an address on no network of the daemon's
OTHER_OWN = "198.51.100.8"   # an address of this machine that is no adapter
SERVER_FIRST_TLS = ("SmtpsServer", "ImapsServer", "PopsServer", "FtpsServer", "NntpsServer")
TLS_PORT_KEYS = {"SmtpsServer": "SmtpsServerPort", "ImapsServer": "ImapsServerPort", "PopsServer": "PopsServerPort",
                 "FtpsServer": "FtpsPort", "NntpsServer": "NntpsServerPort"}


def basic(user, password):
    return b"Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()) + b"\r\n"


def status_of(answer):
    return answer.split(b"\r\n", 1)[0]


def get(port, path, extra=b"", source=None, host=True):
    # The configuration port's folders are found only through a Host field naming that port.
    host_field = f"Host: localhost:{port}\r\n".encode() if host else b""
    head = b"GET " + path.encode() + b" HTTP/1.0\r\n" + host_field + extra + b"\r\n"
    if source is None:
        return raw_request(port, head)
    with socket.socket() as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect((LOOPBACK, port))
        s.sendall(head)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        return answer


def can_add_addresses():
    return os.geteuid() == 0 and add_address(OUTSIDE) and add_own_address(OTHER_OWN)


class ServerFirstTlsTest(unittest.TestCase):
    """A TLS client that sends its hello and then nothing, on a port whose
    service greets first, is closed at the handshake's bound and costs
    nothing after it."""

    def test_silent_hellos_are_closed_and_leave_the_daemon_idle(self):
        ports = {service: free_port() for service in SERVER_FIRST_TLS}
        http = free_port()
        port_lines = "\n".join(f"{TLS_PORT_KEYS[s]}={p}" for s, p in ports.items())
        switches = "\n".join(f"{s}=1" for s in SERVER_FIRST_TLS)
        daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={free_port()}
HttpPort={http}
{port_lines}

[127.0.0.1]
HttpServer=1
{switches}

[HTTPSERVER]
HttpBaseDir=www

[MAILPARAMETER]
MailBaseDir=mail

[NEWSSERVER]
NewsBaseDir=News
""", {**demo_messages(), "cert.pem": self_signed_pem(), "www/index.htm": "index\n"})
        self.addCleanup(daemon.close)
        daemon.start()
        self.assertTrue(daemon.wait_for_log("SSL-Modul geladen."), daemon.log())
        hello = client_hello()
        silent = []
        for service, port in ports.items():
            for _ in range(4):
                s = socket.create_connection((LOOPBACK, port), timeout=5)
                s.sendall(hello)
                silent.append((service, s))
        for service, s in silent:
            with self.subTest(service=service):
                s.settimeout(40)
                try:
                    while s.recv(65536):
                        pass
                except ConnectionResetError:
                    pass
                s.close()
        ticks = os.sysconf("SC_CLK_TCK")
        # Closed, they cost nothing any more: a busy loop would take a core.
        before = cpu_seconds(daemon.process.pid, ticks)
        time.sleep(3)
        self.assertLess(cpu_seconds(daemon.process.pid, ticks) - before, 1.0, "CPU seconds in 3 s after the closes")
        self.assertTrue(status_of(get(http, "/index.htm")).startswith(b"HTTP/1.0 200"))


class GuardedWebTest(unittest.TestCase):
    """Basic logins on both web ports count in the login guard, and only an
    admitted request for the restart page restarts the daemon."""

    @classmethod
    def setUpClass(cls):
        cls.http, cls.config = free_port(), free_port()
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
HttpPort={cls.http}
ConfigPort={cls.config}

[127.0.0.1]
HttpServer=1
Configuration=1

[HTTPSERVER]
HttpBaseDir=www
OrgStatusCodes=1

[MIMETYPE]
htm=text/html
txt=text/plain
""", {**demo_messages(),
      "users/.htpasswd": "admin:" + SECRET_DIGEST + "\n",
      "www/private/.htaccess": PROTECTED.format(users="users/.htpasswd"),
      "www/private/secret.txt": "the secret\n",
      "admin/.htpasswd": "admin:" + SECRET_DIGEST + "\n",
      "admin/admin/.htaccess": PROTECTED.format(users="admin/.htpasswd"),
      "admin/admin/index.htm": "admin index\n",
      "admin/admin/style.txt": "admin style\n"})
        cls.daemon.start()
        cls.addresses = can_add_addresses()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def starts(self):
        return self.daemon.log().count("Server gestartet")

    def test_guessing_blocks_the_pair_until_the_lock_ends(self):
        cases = [("web folder", self.http, "/private/secret.txt", "admin", "127.0.0.2"),
                 ("admin folder", self.config, "/ixta-admin/admin/style.txt", "admin", "127.0.0.3")]
        for name, port, path, user, source in cases:
            with self.subTest(folder=name):
                self.assertIn(b" 401", status_of(get(port, path, source=source)))  # the browser's first ask
                for attempt in range(3):
                    self.assertIn(b" 401", status_of(get(port, path, basic(user, f"guess{attempt}"), source)))
                # Blocked: the right password is refused too ...
                self.assertIn(b" 401", status_of(get(port, path, basic(user, "secret"), source)))
                # ... from that address only.
                self.assertIn(b" 200", status_of(get(port, path, basic(user, "secret"))))

    def test_guesses_at_the_admin_files_lock_the_admin_pages_as_well(self):
        source = "127.0.0.4"
        for attempt in range(3):
            get(self.config, "/ixta-admin/admin/style.txt", basic("someone", f"guess{attempt}"), source)
        # Another user name on the configuration port: still the one lock.
        self.assertIn(b" 401", status_of(get(self.config, "/ixta-admin/admin/index.htm", basic("admin", "secret"),
                                             source)))

    def test_a_restart_needs_a_mapped_and_admitted_restart_page(self):
        starts = self.starts()
        refused = [
            ("no Host field", b"", False),
            ("no login", b"", True),
            ("wrong password", basic("admin", "wrong"), True),
        ]
        for name, extra, host in refused:
            with self.subTest(request=name):
                get(self.config, "/ixta-admin/admin/index.htm?Restart=True", extra, source="127.0.0.5", host=host)
        self.assertFalse(wait_until(lambda: self.starts() > starts, timeout=5), self.daemon.log())
        # Followed from the pages' own link, as the browser sends it.
        referer = f"Referer: http://localhost:{self.config}/ixta-admin/admin/index.htm\r\n".encode()
        answer = get(self.config, "/ixta-admin/admin/index.htm?Restart=True", basic("admin", "secret") + referer)
        self.assertIn(b" 200", status_of(answer))
        self.assertTrue(wait_until(lambda: self.starts() > starts, timeout=30), self.daemon.log())


def close_waits(port):
    """The daemon's sockets of that port whose client has closed."""
    out = subprocess.run(["ss", "-Htn", "state", "close-wait", f"( sport = :{port} )"], capture_output=True,
                         text=True, check=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def unread_by_daemon(port, client_port):
    """Bytes the daemon has not yet read from one client's control connection."""
    out = subprocess.run(["ss", "-Htn", f"( sport = :{port} and dport = :{client_port} )"], capture_output=True,
                         text=True, check=True).stdout.split()
    return int(out[1]) if len(out) > 1 else 0


def ended_by_daemon(sock, timeout):
    """True when the daemon closes its side within the time, whatever it says first."""
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
        return True
    except TimeoutError:
        return False
    except (ConnectionResetError, ssl.SSLError):
        return True


class FtpSessionFuzzTest(unittest.TestCase):
    def test_a_client_gone_while_its_data_connection_opens_ends_the_session(self):
        # The daemon waits for the client to open the data connection; the
        # client sends a little more and ends its side. Nothing reads that
        # connection then, so only reading it shows that the client has gone.
        _, port, tls_port = ftp_daemon(self, "demo=secret,1,1,1,ftp", files={"ftp/readme.txt": "hello\n"})
        cases = [("LIST, a line behind it", port, "LIST", b"NOOP\r\n"),
                 ("RETR, a line cut short", port, "RETR readme.txt", b"NO"),
                 ("LIST over TLS", tls_port, "LIST", b"")]
        for name, target, command, behind in cases:
            with self.subTest(session=name):
                control = self.gone_behind(target, target == tls_port, command, behind)
                self.assertTrue(ended_by_daemon(control.sock, timeout=30), close_waits(target))

    def test_clients_gone_behind_an_overlong_line_free_their_slots_at_once(self):
        # As above, but what follows the command is more than a line may hold:
        # the daemon must go on reading past it to see the client's end.
        slots = 4
        overlong = b"A" * 65536
        cases = [("NLST, no line end", False, "NLST", overlong),
                 ("LIST, a line, then no line end", False, "LIST", b"NOOP\r\n" + overlong),
                 ("many short lines", False, "NLST", b"NOOP\r\n" * 12000),
                 ("NLST over TLS, no line end", True, "NLST", overlong)]
        for name, tls, command, behind in cases:
            with self.subTest(session=name):
                _, port, tls_port = ftp_daemon(self, "demo=secret,1,1,1,ftp", f"MaxConnections={slots}",
                                               files={"ftp/readme.txt": "hello\n"})
                target = tls_port if tls else port
                gone = [self.gone_behind(target, tls, command, behind) for _ in range(slots)]
                deadline = time.monotonic() + 30
                for control in gone:
                    self.assertTrue(ended_by_daemon(control.sock, max(0.1, deadline - time.monotonic())),
                                    close_waits(target))
                # Their slots are free: another client logs in.
                self.assertTrue(wait_until(lambda: self.login_reply(target, tls).startswith("230")))

    def connect(self, port, tls):
        control = Control(port)
        self.addCleanup(control.close)
        if tls:
            control.sock = insecure_context().wrap_socket(control.sock)
        return control

    def login_reply(self, port, tls):
        try:
            return self.connect(port, tls).login("demo", "secret")
        except AssertionError as refused:  # the greeting was no 220
            return str(refused)

    def gone_behind(self, port, tls, command, behind):
        """A client that asks for a listing, never opens the data connection,
        sends `behind` and ends its side."""
        control = self.connect(port, tls)
        self.assertTrue(control.login("demo", "secret").startswith("230"))
        self.assertTrue(control.cmd("PASV").startswith("227"))
        control.send(command)  # and no data connection comes
        client_port = control.sock.getsockname()[1]
        self.assertTrue(wait_until(lambda: unread_by_daemon(port, client_port) == 0, timeout=30))
        control.sock.sendall(behind)
        control.sock.shutdown(socket.SHUT_WR)
        return control

    def test_no_session_outlives_its_client(self):
        _, port, _ = ftp_daemon(self, "demo=secret,1,1,1,ftp", "MaxConnections=20",
                                     files={"ftp/readme.txt": "hello\n"})
        kept = []
        self.addCleanup(lambda: [s.close() for s in kept])
        ran = fuzz_sessions(port, seconds=20, sessions=300, seed=7, kept=kept)
        self.assertGreater(ran, 0)
        self.assertTrue(kept)  # clients waiting for the daemon to close: none may wait in vain
        self.assertTrue(wait_until(lambda: not close_waits(port), timeout=30), close_waits(port))
        # The slots are free again.
        control = Control(port)
        self.addCleanup(control.close)
        self.assertTrue(control.login("demo", "secret").endswith("230 User logged in, proceed"))


@unittest.skipUnless(can_add_addresses(), "needs root in a network namespace of its own")
class OutsideSendersTest(unittest.TestCase):
    """With rights off, senders outside the machine's networks steer
    nothing, and nothing forwards to another address of the machine."""

    @classmethod
    def setUpClass(cls):
        cls.proxy, cls.socks, cls.telnet = free_port(), free_port(), free_port()
        cls.daemon = Daemon(f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
ConfigPort={free_port()}
ProxyServerPort={cls.proxy}
SocksServerPort={cls.socks}
TelnetGatePort={cls.telnet}

[127.0.0.1]
AdminTool=1
ProxyServer=1
SocksServer=1
TelnetGateway=1
""", demo_messages())
        cls.daemon.start()
        # A listener on an address of this machine that is no adapter.
        cls.listener = socket.socket()
        cls.listener.bind((OTHER_OWN, 0))
        cls.listener.listen(8)
        cls.accepted = []
        threading.Thread(target=cls.accept, daemon=True).start()

    @classmethod
    def accept(cls):
        while True:
            try:
                conn, _ = cls.listener.accept()
            except OSError:
                return
            cls.accepted.append(conn)
            conn.sendall(b"inside\r\n")

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        cls.daemon.close()

    def remote_from(self, source, command):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.bind((source, 0))
            s.sendto(struct.pack("!HB", 0x4242, command), (LOOPBACK, REMOTE_PORT))
            return s.recvfrom(2048)[0]

    def test_privileged_commands_only_from_own_networks(self):
        # Status byte 2: 1 done, 0 refused; command 98 answers the privilege in its value byte.
        self.assertEqual(self.remote_from(OUTSIDE, 98)[-1], 0)
        self.assertEqual(self.remote_from(OUTSIDE, 99)[2], 0)
        self.assertIsNone(self.daemon.process.poll())
        self.assertEqual(self.remote_from(LOOPBACK, 98)[-1], 1)

    def test_no_forwarding_to_the_machines_other_addresses(self):
        port = self.listener.getsockname()[1]
        target = f"{OTHER_OWN}:{port}".encode()
        with socket.create_connection((LOOPBACK, self.proxy), timeout=10) as s:
            s.sendall(b"CONNECT " + target + b" HTTP/1.0\r\nHost: " + target + b"\r\n\r\n")
            self.assertNotIn(b" 200", s.recv(4096).split(b"\r\n", 1)[0])
        with socket.create_connection((LOOPBACK, self.socks), timeout=10) as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(s.recv(2), b"\x05\x00")
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(OTHER_OWN) + struct.pack("!H", port))
            reply = s.recv(10)
            self.assertNotEqual(reply[1:2], b"\x00", reply)
        with socket.create_connection((LOOPBACK, self.telnet), timeout=10) as s:
            s.settimeout(5)
            s.sendall(f"{OTHER_OWN}:{port}\r\n".encode())
            received = b""
            try:
                while chunk := s.recv(4096):
                    received += chunk
            except socket.timeout:
                pass
            self.assertNotIn(b"inside", received)
        self.assertEqual(self.accepted, [])


if __name__ == "__main__":
    unittest.main()
