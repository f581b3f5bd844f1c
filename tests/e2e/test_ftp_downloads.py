"""Downloads from the FTP server: real clients every way a file is fetched,
and the data connection's hard states (a client that stops, leaves, ends its
own sending, or stalls; a file that changes while it is sent)."""
import ftplib
import os
import socket
import subprocess
import unittest

from ftptools import Control, curl, ftp_daemon, insecure_context, read_all, work_folders
from ixta import LOOPBACK, wait_until

ABORTED = "426 Connection closed; transfer aborted."
CLOSING = "226 Closing data connection."
LARGE = 24 << 20


def small_receive_buffer():
    """A data socket whose receive buffer stays small: what the server has sent
    ahead of the reader is bounded by its own send buffer, some megabytes."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.settimeout(20)
    return sock


class Download:
    """A RETR under way in a session of its own, plain or over TLS (AUTH TLS,
    PROT P), whose data socket keeps a small receive buffer."""

    def __init__(self, test, path, tls):
        self.ftp = ftplib.FTP_TLS(context=insecure_context()) if tls else ftplib.FTP()
        self.ftp.connect(LOOPBACK, test.port, timeout=20)
        test.addCleanup(self.ftp.close)
        self.ftp.login("demo", "secret")
        if tls:
            self.ftp.prot_p()
        sock = small_receive_buffer()
        test.addCleanup(sock.close)
        sock.connect(self.ftp.makepasv())
        test.assertTrue(self.ftp.sendcmd(f"RETR {path}").startswith("150"))
        # The server takes up TLS on the data connection once it has the
        # command. A stream cut inside a record, or without the close notice,
        # is an error here, not the end of the file.
        self.data = self.ftp.context.wrap_socket(sock, suppress_ragged_eofs=False) if tls else sock
        test.addCleanup(self.data.close)

    def reply(self):
        """The session's next reply, whatever its code."""
        return self.ftp.getmultiline()

    def command(self, text):
        return self.ftp.sendcmd(text)


class FtpDownloadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work, cls.home = work_folders(cls, "home")
        # A block of a prime length repeated: a byte sent from the wrong place shows.
        cls.large = (os.urandom(1000003) * (LARGE // 1000003 + 1))[:LARGE]
        cls.write("large.bin", cls.large)
        cls.text = b"one\r\ntwo\nthree\rfour\r\n" * 5000
        cls.write("text.txt", cls.text)
        cls.daemon, cls.port, cls.tls_port = ftp_daemon(cls, f"demo=secret,1,1,1,{cls.home}\n")

    @classmethod
    def write(cls, name, data):
        with open(os.path.join(cls.home, name), "wb") as f:
            f.write(data)

    def named(self, name, source="large.bin"):
        """`source` under a name of its own, so that each transfer has its own "Ftp.log" line."""
        os.link(os.path.join(self.home, source), os.path.join(self.home, name))
        return name

    def url(self, path, scheme="ftp", port=None):
        return f"{scheme}://demo:secret@{LOOPBACK}:{port or self.port}/{path}"

    def session(self):
        control = Control(self.port)
        self.addCleanup(control.close)
        self.assertTrue(control.login("demo", "secret").endswith("230 User logged in, proceed"))
        return control

    def passive(self, control, sock=None):
        """PASV, and a data socket (`sock` when given) connected to the port it names."""
        sock = control.pasv(sock=sock)
        self.addCleanup(sock.close)
        return sock

    def descriptors(self, target):
        """How many of the daemon's descriptors are open on `target`: a file
        of the home folder by its name, or a socket as "socket:[INODE]"."""
        folder = f"/proc/{self.daemon.process.pid}/fd"
        links = []
        for fd in os.listdir(folder):
            try:
                links.append(os.readlink(os.path.join(folder, fd)))
            except OSError:
                pass  # closed meanwhile
        return links.count(target if target.startswith("socket:") else os.path.join(self.home, target))

    @staticmethod
    def server_side(sock):
        """The daemon's end of the connection of the client's socket `sock`, as "socket:[INODE]"."""
        port = f"{sock.getsockname()[1]:04X}"
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[2].endswith(":" + port) and fields[9] != "0":
                    return f"socket:[{fields[9]}]"
        raise AssertionError(f"no connection to port {sock.getsockname()[1]}")

    def transfer_line(self, name):
        """The one "Ftp.log" line of the file's transfer."""
        lines = lambda: [line for line in self.daemon.log("Ftp.log").splitlines() if f"/{name} " in line]
        self.assertTrue(wait_until(lines), "no transfer line")
        self.assertEqual(len(lines()), 1, lines())
        return lines()[0]

    def lftp(self, script, tls=False):
        settings = "set net:max-retries 1; set net:timeout 10; set ssl:verify-certificate no; "
        settings += "set ftp:ssl-force true; set ftp:ssl-protect-data true; " if tls else "set ftp:ssl-allow false; "
        return subprocess.run(["lftp", "-u", "demo,secret", "-p", str(self.port), "-e", settings + script + "; quit",
                               LOOPBACK], capture_output=True, timeout=60, check=False)

    # ---- real clients ------------------------------------------------------

    def test_real_clients_fetch_whole_files_parts_and_text_every_way(self):
        partial = os.path.join(self.work, "partial.bin")
        cases = [
            # name, curl's arguments, what it must get, the bytes the server sent
            ("passive", [], self.large, LARGE),
            ("active", ["-P", "-"], self.large, LARGE),
            ("implicit TLS", ["ftps"], self.large, LARGE),
            ("AUTH TLS", ["--ssl-reqd"], self.large, LARGE),
            # TYPE A changes nothing on the server: the bytes leave as they
            # are stored, and curl turns each CR LF, and a lone CR, into LF.
            ("ASCII", ["-B"], self.text.replace(b"\r\n", b"\n").replace(b"\r", b"\n"), len(self.text)),
            ("REST", ["-C", "5000001"], self.large[5000001:], LARGE - 5000001),
            ("REST over TLS", ["ftps", "-C", "7"], self.large[7:], LARGE - 7),
        ]
        for number, (name, args, expected, sent) in enumerate(cases):
            with self.subTest(name):
                path = self.named(f"curl-{number}.bin", "text.txt" if name == "ASCII" else "large.bin")
                scheme, port = ("ftps", self.tls_port) if args[:1] == ["ftps"] else ("ftp", self.port)
                code, body, error = curl(*[a for a in args if a != "ftps"], self.url(path, scheme, port), timeout=60)
                self.assertEqual(code, 0, error)
                self.assertTrue(body == expected, f"{len(body)} bytes, {len(expected)} expected")
                line = self.transfer_line(path)
                self.assertTrue(line.endswith(f" {sent} {self.home}/{path} b - o r FTP 0 demo c"), line)

        for name, tls in (("lftp", False), ("lftp over TLS", True)):
            with self.subTest(name):
                target = os.path.join(self.work, name.replace(" ", "-") + ".bin")
                result = self.lftp(f"get large.bin -o {target}", tls)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(target, "rb") as f:
                    self.assertTrue(f.read() == self.large)
        with self.subTest("lftp resumes"):
            with open(partial, "wb") as f:
                f.write(self.large[:3000017])
            result = self.lftp(f"get -c large.bin -o {partial}")
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(partial, "rb") as f:
                self.assertTrue(f.read() == self.large)

    # ---- the data connection's states -------------------------------------

    def test_a_download_stopped_or_left_midway_answers_426_and_the_session_goes_on(self):
        def close(data):
            data.close()

        def reset(data):
            data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            data.close()

        for tls in (False, True):
            for name, leave in (("closed", close), ("reset", reset)):
                with self.subTest(name, tls=tls):
                    path = self.named(f"left-{name}-{tls}.bin")
                    download = Download(self, path, tls)
                    self.assertTrue(download.data.recv(65536))
                    data_connection = self.server_side(download.data)
                    self.assertEqual((self.descriptors(path), self.descriptors(data_connection)), (1, 1))
                    leave(download.data)
                    self.assertEqual(download.reply(), ABORTED)
                    self.assertEqual(download.command("NOOP"), "200 Command okay")
                    # The file and the data connection are given back.
                    self.assertEqual((self.descriptors(path), self.descriptors(data_connection)), (0, 0))
                    line = self.transfer_line(path)
                    # Over TLS the bytes of a record the library has not
                    # finished writing count as not sent yet.
                    self.assertRegex(line, rf" \d+ \S+/{path} b - o r FTP 0 demo i$")
                    self.assertLess(int(line.split()[7]), LARGE)

        # ABOR sent plainly during a plain download is the protocol tests' own.
        with self.subTest("ABOR over TLS"):
            download = Download(self, "large.bin", tls=True)
            self.assertTrue(download.data.recv(65536))
            self.assertEqual(download.ftp.abort(), ABORTED)
            download.data.close()
            self.assertEqual(download.reply(), CLOSING)
            self.assertEqual(download.command("NOOP"), "200 Command okay")

    def test_a_client_that_ends_its_own_sending_still_gets_the_whole_file(self):
        # The data connection of a download carries nothing from the client:
        # its end of sending says nothing about its reading.
        control = self.session()
        data = self.passive(control)
        data.shutdown(socket.SHUT_WR)
        self.assertTrue(control.cmd("RETR large.bin").startswith("150"))
        self.assertTrue(read_all(data) == self.large)
        self.assertEqual(control.reply(), CLOSING)

    def test_a_file_that_grows_or_shrinks_while_it_is_sent_goes_as_far_as_it_reaches(self):
        # The client reads a little, then stops: the server runs ahead by no
        # more than the buffers hold, far from the file's end, while it changes.
        tail = os.urandom(300007)
        cases = [
            ("grows", lambda f: (f.seek(0, os.SEEK_END), f.write(tail)), lambda got: self.large + tail),
            ("shrinks", lambda f: f.truncate(LARGE // 2), lambda got: self.large[:LARGE // 2]),
            # What went out before stays the transfer's, and nothing more.
            ("empties", lambda f: f.truncate(0), lambda got: self.large[:max(len(got), 1)]),
        ]
        for tls in (False, True):
            for name, change, expected_for in cases:
                with self.subTest(name, tls=tls):
                    path = f"{name}-{tls}.bin"
                    self.write(path, self.large)
                    download = Download(self, path, tls)
                    first = download.data.recv(65536)
                    with open(os.path.join(self.home, path), "r+b") as f:
                        change(f)
                    got = first + read_all(download.data)
                    self.assertEqual(download.reply(), CLOSING)
                    expected = expected_for(got)
                    self.assertTrue(got == expected, f"{len(got)} bytes, {len(expected)} expected")
                    line = self.transfer_line(path)
                    self.assertTrue(line.endswith(f" {len(expected)} {self.home}/{path} b - o r FTP 0 demo c"), line)

    def test_stalled_readers_hold_no_worker_and_sessions_keep_their_own_places(self):
        # As many stalled downloads as the daemon has workers: a step that
        # waited for the network would leave none for the others.
        stalled = []
        for _ in range(4):
            control = self.session()
            data = self.passive(control, small_receive_buffer())
            self.assertTrue(control.cmd("RETR large.bin").startswith("150"))
            self.assertTrue(data.recv(1))
            stalled.append((control, data))
        offsets = (0, 1000, 4000037)
        results = []
        sessions = []
        for offset in offsets:
            control = self.session()
            self.assertTrue(control.cmd(f"REST {offset}").startswith("350"))
            data = self.passive(control)
            self.assertTrue(control.cmd("RETR large.bin").startswith("150"))
            sessions.append((control, data))
        for control, data in sessions:
            results.append(read_all(data))
            self.assertEqual(control.reply(), CLOSING)
        for offset, got in zip(offsets, results):
            self.assertTrue(got == self.large[offset:], f"from {offset}: {len(got)} bytes")
        self.assertEqual(self.descriptors("large.bin"), len(stalled))
        for control, data in stalled:
            data.close()
            self.assertEqual(control.reply(), ABORTED)
        self.assertEqual(self.descriptors("large.bin"), 0)


if __name__ == "__main__":
    unittest.main()
