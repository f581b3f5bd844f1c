"""The FTP gateway end to end: ftplib and lftp through Ixtad to a pyftpdlib server on 192.0.2.10."""
import ftplib
import io
import logging
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from ixta import Daemon, adapter_ini, free_port
from programs import needs, require_programs
from proxytools import ORIGIN, add_address, pattern

try:
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
except ImportError:  # python3-pyftpdlib
    FTPServer = None

CAN_ADD_ADDRESSES = add_address(ORIGIN)
ACCOUNT = "0,{},{},1,1,1,1,1,1,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0"


def gateway_ini(port, extra=""):
    return adapter_ini({"FtpGatePort": port, "ConfigPort": free_port()}, ["FtpGateway"], extra + "\n")


@needs(FTPServer, "python3-pyftpdlib")
@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class FtpGatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
        cls.root = tempfile.mkdtemp(prefix="ftp-origin-")
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(pattern(700000))
        authorizer = DummyAuthorizer()
        authorizer.add_anonymous(cls.root, perm="elradfmw")
        handler = type("Handler", (FTPHandler,), {"authorizer": authorizer})
        cls.server = FTPServer((ORIGIN, 0), handler)
        cls.origin_port = cls.server.socket.getsockname()[1]
        threading.Thread(target=cls.server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
        cls.port = free_port()
        cls.daemon = Daemon(gateway_ini(cls.port))
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.server.close_all()
        shutil.rmtree(cls.root, ignore_errors=True)

    def login(self, passive):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=10)
        self.assertTrue(ftp.getwelcome().startswith("220 FTP Gateway at Ixta Server ready"))
        ftp.login(f"anonymous@{ORIGIN}:{self.origin_port}", "x")
        ftp.set_pasv(passive)
        return ftp

    def test_ftplib_passive_and_active_transfers_are_identical(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = self.login(passive)
                try:
                    got = io.BytesIO()
                    ftp.retrbinary("RETR big.bin", got.write)
                    self.assertEqual(got.getvalue(), pattern(700000))
                    name = f"up-{passive}.bin"
                    ftp.storbinary(f"STOR {name}", io.BytesIO(pattern(300000, 3)))
                    self.assertIn(name, ftp.nlst())
                finally:
                    ftp.quit()
                with open(os.path.join(self.root, name), "rb") as f:
                    self.assertEqual(f.read(), pattern(300000, 3))

    def test_extended_commands_get_502_and_lower_case_port_is_rewritten(self):
        ftp = self.login(False)
        try:
            with self.assertRaises(ftplib.error_perm) as refused:
                ftp.sendcmd("EPSV")
            self.assertTrue(str(refused.exception).startswith("502"))
            listener = socket.create_server(("127.0.0.1", 0))
            port = listener.getsockname()[1]
            ftp.sendcmd(f"port 127,0,0,1,{port >> 8},{port & 255}")
            ftp.voidcmd("TYPE I")
            ftp.sendcmd("RETR big.bin")
            listener.settimeout(10)
            conn, _ = listener.accept()
            data = b""
            with conn:
                while chunk := conn.recv(65536):
                    data += chunk
            listener.close()
            self.assertEqual(data, pattern(700000))
            self.assertTrue(ftp.voidresp().startswith("226"))
        finally:
            ftp.quit()

    def test_a_command_with_a_cr_that_ends_no_line_is_refused_not_passed_on(self):
        # A server that ends lines at a lone CR would read a PORT behind it
        # that the gateway never rewrote.
        ftp = self.login(False)
        try:
            ftp.sock.sendall(b"NOOP\rPORT 127,0,0,1,0,21\r\n")
            with self.assertRaises(ftplib.error_perm) as refused:
                ftp.getresp()
            self.assertEqual(str(refused.exception), "501 Syntax error in parameters or arguments.")
            self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
        finally:
            ftp.quit()

    def test_lftp_downloads_through_the_gateway(self):
        require_programs(self, "lftp")
        # Default settings: lftp asks FEAT and tries AUTH TLS before it logs in.
        target = os.path.join(tempfile.mkdtemp(prefix="lftp-"), "got.bin")
        try:
            result = subprocess.run(
                ["lftp", "-u", f"anonymous@{ORIGIN}:{self.origin_port},x", "-p", str(self.port), "127.0.0.1",
                 "-e", f"set net:max-retries 1; set net:timeout 10; get big.bin -o {target}; bye"],
                capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), pattern(700000))
        finally:
            shutil.rmtree(os.path.dirname(target), ignore_errors=True)

    def test_commands_before_the_login_are_answered_and_the_session_goes_on(self):
        with socket.create_connection(("127.0.0.1", self.port), 10) as s:
            reader = s.makefile("rb")
            self.assertTrue(reader.readline().startswith(b"220 "))
            for command, answer in ((b"FEAT", b"502 "), (b"AUTH TLS", b"502 "), (b"syst", b"530 Please login")):
                s.sendall(command + b"\r\n")
                self.assertTrue(reader.readline().startswith(answer), command)
            s.sendall(f"USER anonymous@{ORIGIN}:{self.origin_port}\r\n".encode())
            self.assertTrue(reader.readline().startswith(b"331 "))

    def test_refusals(self):
        cases = [
            (b"NOOP\r\n", b""),                                   # an unknown command before the server
            (b"USER anonymous@127.0.0.1:21\r\n", b"421 "),         # this machine
            (b"USER anonymous@192.0.2.10:99999\r\n", b"501 "),     # no port
        ]
        for command, answer in cases:
            with self.subTest(command=command), socket.create_connection(("127.0.0.1", self.port), 10) as s:
                greeting = s.recv(100)
                self.assertTrue(greeting.startswith(b"220 "))
                s.sendall(command)
                got = b""
                while chunk := s.recv(100):
                    got += chunk
                self.assertTrue(got.startswith(answer), got)


@needs(FTPServer, "python3-pyftpdlib")
@unittest.skipUnless(CAN_ADD_ADDRESSES, "needs a network namespace of its own to add test addresses")
class FtpGatewayLoginTest(unittest.TestCase):
    def test_gateway_login_then_open(self):
        root = tempfile.mkdtemp(prefix="ftp-origin-")
        authorizer = DummyAuthorizer()
        authorizer.add_anonymous(root)
        handler = type("Handler", (FTPHandler,), {"authorizer": authorizer, "banner": "origin here"})
        server = FTPServer((ORIGIN, 0), handler)
        threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
        port = free_port()
        daemon = Daemon(gateway_ini(port, f"""
[USERRIGHTS]
ActivateUserRights=1

[USERRIGHTSENTRYS]
User1={ACCOUNT.format("anna", "secret")}
"""))
        try:
            daemon.start()
            with socket.create_connection(("127.0.0.1", port), 10) as s:
                s.recv(100)
                s.sendall(b"USER anna\r\n")
                self.assertEqual(s.recv(100), b"331 User name okay, need password\r\n")
                s.sendall(b"PASS secret\r\n")
                self.assertEqual(s.recv(100), b"230 User logged in, proceed\r\n")
                s.sendall(f"OPEN {ORIGIN}:{server.socket.getsockname()[1]}\r\n".encode())
                self.assertIn(b"220 origin here", s.recv(200))
            with socket.create_connection(("127.0.0.1", port), 10, source_address=("127.0.0.2", 0)) as s:
                s.recv(100)
                s.sendall(b"USER anna\r\nPASS wrong\r\n")
                s.sendall(f"OPEN {ORIGIN}:21\r\n".encode())
                got = b""
                while chunk := s.recv(200):
                    got += chunk
                self.assertTrue(got.endswith(b"421 Service not available, closing control connection.\r\n"), got)
            self.assertNotIn("secret", daemon.log())
        finally:
            daemon.close()
            server.close_all()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
