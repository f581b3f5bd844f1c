"""Helpers shared by the end-to-end tests of the FTP server."""
import os
import re
import socket
import ssl
import subprocess
import tempfile

from ixta import LOOPBACK, Daemon, free_port
from webtools import self_signed_pem


def work_folders(test, *below):
    """A folder of the test's own (of the class's, for a class), removed when
    it is done, and the folders `below` made in it; answers the folder and
    then each of those."""
    work = tempfile.mkdtemp(prefix="ixta-ftp-")
    cleanup = test.addClassCleanup if isinstance(test, type) else test.addCleanup
    cleanup(subprocess.run, ["rm", "-rf", work])
    made = [os.path.join(work, name) for name in below]
    for folder in made:
        os.makedirs(folder)
    return (work, *made)


def curl(*args, timeout=20):
    """curl run on its own (TLS certificates unchecked): (exit code, output, error text)."""
    result = subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout), "-k", *args], capture_output=True,
                            check=False)
    return result.returncode, result.stdout, result.stderr.decode()


def ftp_daemon(test, users, extra="", files=None):
    """A daemon with FTP and FTPS on free ports; answers (daemon, ftp port, ftps port)."""
    ftp_port, ftps_port = free_port(), free_port()
    ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
FtpPort={ftp_port}
FtpsPort={ftps_port}

[127.0.0.1]
FtpServer=1
FtpsServer=1

[FTPSERVER]
{extra}

[FTPUSER]
{users}
"""
    all_files = {"cert.pem": self_signed_pem()}
    all_files.update(files or {})
    daemon = Daemon(ini.encode("latin-1"), all_files)
    test.addClassCleanup(daemon.close) if isinstance(test, type) else test.addCleanup(daemon.close)
    daemon.start()
    if not daemon.wait_for_log("SSL-Modul geladen."):
        raise AssertionError("TLS did not load:\n" + daemon.log())
    return daemon, ftp_port, ftps_port


class Control:
    """A raw control connection that reads whole replies."""

    def __init__(self, port, source=LOOPBACK, timeout=10.0):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=timeout, source_address=(source, 0))
        self.pending = b""

    def close(self):
        self.sock.close()

    def line(self):
        while b"\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; unread: %r" % self.pending)
            self.pending += chunk
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        """All lines of one reply, joined with CR LF."""
        lines = [self.line()]
        if re.match(r"\d{3}-", lines[0]):
            while not re.match(r"\d{3} ", lines[-1]):
                lines.append(self.line())
        return "\r\n".join(lines)

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1") + b"\r\n")

    def cmd(self, text):
        self.send(text)
        return self.reply()

    def closed(self, timeout=5.0):
        """True when the server closes the connection without sending more."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def login(self, user, password):
        greeting = self.reply()
        assert greeting.startswith("220"), greeting
        assert self.cmd("USER " + user).startswith("331")
        return self.cmd("PASS " + password)

    def pasv(self, source=LOOPBACK, sock=None):
        """PASV; answers a data socket connected to the address it names:
        `sock` when given (made as the test needs it), else a new one."""
        reply = self.cmd("PASV")
        numbers = [int(n) for n in re.search(r"\((\d+(?:,\d+){5})\)", reply).group(1).split(",")]
        host = ".".join(map(str, numbers[:4]))
        address = (host, numbers[4] * 256 + numbers[5])
        if sock is None:
            return socket.create_connection(address, timeout=10, source_address=(source, 0))
        sock.connect(address)
        return sock


def read_all(sock):
    data = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(data)
        data.append(chunk)


def insecure_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context
