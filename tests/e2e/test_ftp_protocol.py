"""The FTP server's control connection byte by byte: limits, the login guard, command lines, data connections and paths."""
import ftplib
import os
import socket
import time
import unittest

from ftptools import Control, ftp_daemon, insecure_context, read_all, work_folders
from ixta import wait_until

ABORTED = "426 Connection closed; transfer aborted."
CLOSING = "226 Closing data connection."
BRUTE_FORCE = "530 Brute Force Attack, your IP has been looked, and futher _access is not allowed."


class FtpProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work, cls.home, cls.pub, cls.outside, _ = work_folders(cls, "home", "pub", "outside", "home/sub")
        cls.write(os.path.join(cls.outside, "secret.txt"), b"secret")
        cls.write(os.path.join(cls.home, "small.txt"), b"0123456789")
        os.symlink(cls.outside, os.path.join(cls.home, "link"))
        # Large enough that a client which stops reading keeps the transfer running.
        with open(os.path.join(cls.home, "large.bin"), "wb") as f:
            f.truncate(256 << 20)
        # Past 4 GiB, sparse: only the last bytes are real.
        with open(os.path.join(cls.home, "huge.bin"), "wb") as f:
            f.seek(1 << 32)
            f.write(b"beyond4GiB")
        users = (f"demo=secret,1,1,1,{cls.home},pub={cls.pub}\nreader=pw,0,0,0,{cls.home}\n"
                 f"writer=pw,1,0,0,{cls.home}\n")
        # Stored as the pages store it: Latin-1, lines parted by 0xAE 0xBF.
        banner = "BannerText=Willkommen im B\xfcro M\xfcller\xae\xbfSecond line"
        cls.daemon, cls.port, cls.tls_port = ftp_daemon(cls, users, banner)

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def session(self, user="demo", password="secret", source="127.0.0.1"):
        control = Control(self.port, source)
        self.addCleanup(control.close)
        reply = control.login(user, password)
        self.assertTrue(reply.endswith("230 User logged in, proceed"), reply)
        return control

    # ---- login ------------------------------------------------------------

    def test_banner_lines_come_before_the_login_reply(self):
        control = Control(self.port)
        self.addCleanup(control.close)
        # Control reads Latin-1: the UTF-8 bytes of each umlaut show as two letters.
        self.assertEqual(control.login("demo", "secret"),
                         "230-Willkommen im B\xc3\xbcro M\xc3\xbcller\r\n230-Second line\r\n230 User logged in, proceed")
        self.assertEqual(control.cmd("USER demo"), "503 Bad sequence of commands.")
        self.assertEqual(control.cmd("PASS secret"), "503 Bad sequence of commands.")
        self.assertEqual(control.cmd("REIN"), "220 Ftp service of Ixta-Server ready")
        self.assertEqual(control.cmd("PWD"), "530 Not logged in.")
        self.assertEqual(control.cmd("USER reader"), "331 User name okay, need password")
        self.assertTrue(control.cmd("PASS pw").endswith("230 User logged in, proceed"))
        control.cmd("PASV")
        self.assertEqual(control.cmd("STOR x"), "532 Need account for storing files.")

    def test_a_utf8_client_reads_the_banner_with_its_umlauts(self):
        # ftplib reads the control connection as UTF-8, as RFC 2640 has it.
        client = ftplib.FTP()
        self.addCleanup(client.close)
        client.connect("127.0.0.1", self.port, timeout=10)
        self.assertEqual(client.login("demo", "secret"),
                         "230-Willkommen im B\u00fcro M\u00fcller\n230-Second line\n230 User logged in, proceed")

    def test_commands_before_login_and_wrong_passwords(self):
        control = Control(self.port, "127.0.0.4")
        self.addCleanup(control.close)
        control.reply()
        self.assertEqual(control.cmd("PWD"), "530 Not logged in.")
        self.assertEqual(control.cmd("SYST"), "215 UNIX")
        self.assertEqual(control.cmd("USER demo"), "331 User name okay, need password")
        self.assertEqual(control.cmd("PASS wrong"), "530 Not logged in")
        self.assertTrue(control.cmd("PASS secret").endswith("230 User logged in, proceed"))

    def test_three_wrong_passwords_block_the_address_and_a_good_login_clears_the_count(self):
        source = "127.0.0.3"
        control = Control(self.port, source)
        self.addCleanup(control.close)
        control.reply()
        control.cmd("USER demo")
        for _ in range(2):
            self.assertEqual(control.cmd("PASS wrong"), "530 Not logged in")
        self.assertTrue(control.cmd("PASS secret").endswith("230"[0:3] + " User logged in, proceed"))
        control.close()
        control = Control(self.port, source)
        self.addCleanup(control.close)
        control.reply()
        control.cmd("USER demo")
        for _ in range(3):
            self.assertEqual(control.cmd("PASS wrong"), "530 Not logged in")
        self.assertEqual(control.cmd("PASS secret"), BRUTE_FORCE)
        self.assertTrue(control.closed())
        again = Control(self.port, source)
        self.addCleanup(again.close)
        self.assertEqual(again.reply(), BRUTE_FORCE)
        self.assertTrue(again.closed())
        # Other addresses are not affected.
        self.session()
        self.assertTrue(self.daemon.wait_for_log("wrong password, _access denied", "Ftp_Access.log"))

    # ---- command lines ----------------------------------------------------

    def test_lines_in_one_packet_run_in_order_and_an_overlong_line_is_refused(self):
        control = self.session()
        control.send(b"noop\r\nSYST\r\nPWD\r\n")
        self.assertEqual([control.reply() for _ in range(3)],
                         ["200 Command okay", "215 UNIX", '257 "/" is current directory.'])
        control.send(b"NOOP " + b"a" * 9000)
        control.send(b"a" * 100 + b"\r\nSYST\r\n")
        self.assertEqual(control.reply(), "500 Syntax error, command unrecognized.")
        self.assertEqual(control.reply(), "215 UNIX")
        self.assertEqual(control.cmd("XYZZY"), "502 Command not implemented.")
        self.assertEqual(control.cmd("FEAT"), "211-Extensions supported:\r\n SIZE\r\n MDTM\r\n211 END")
        self.assertEqual(control.cmd("REST -5"), "501 Syntax error in parameters or arguments.")
        self.assertEqual(control.cmd("REST 12x"), "501 Syntax error in parameters or arguments.")
        self.assertEqual(control.cmd("QUIT"), "221 Ftp service signing off")
        self.assertTrue(control.closed())

    def test_auth_discards_what_followed_it_and_is_refused_on_tls(self):
        control = Control(self.port)
        self.addCleanup(control.close)
        control.reply()
        # Had the USER line counted, the PASS behind the handshake would log in.
        control.send(b"AUTH TLS\r\nUSER demo\r\n")
        self.assertEqual(control.reply(), "234 Security data exchange complete")
        control.sock = insecure_context().wrap_socket(control.sock)
        self.assertEqual(control.cmd("PASS secret"), "530 Not logged in")
        self.assertEqual(control.cmd("AUTH TLS"), "534 Request denied for policy reasons")

        implicit = Control(self.tls_port)
        implicit.sock = insecure_context().wrap_socket(implicit.sock)
        self.addCleanup(implicit.close)
        self.assertEqual(implicit.reply(), "220 Ftp service of Ixta-Server ready")
        self.assertEqual(implicit.cmd("AUTH TLS"), "534 Request denied for policy reasons")

    # ---- data connections -------------------------------------------------

    def test_port_only_to_the_client_and_passive_only_from_it(self):
        control = self.session()
        for argument in ("127,0,0,2,200,10", "127,0,0,1,0,80", "0,0,0,0,4,0", "1,2,3"):
            self.assertEqual(control.cmd("PORT " + argument), "500 illegal PORT command.", argument)
        self.assertEqual(control.cmd("RETR small.txt"), "503 Bad sequence of commands.")

        reply = control.cmd("PASV")
        numbers = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
        address = (".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5])
        stranger = socket.create_connection(address, timeout=5, source_address=("127.0.0.2", 0))
        self.addCleanup(stranger.close)
        control.send("RETR small.txt")
        self.assertEqual(control.reply(), "150 File status okay; about to open data connection.")
        self.assertEqual(read_all(stranger), b"")
        with socket.create_connection(address, timeout=5) as data:
            self.assertEqual(read_all(data), b"0123456789")
        self.assertEqual(control.reply(), CLOSING)

    def test_an_overlong_line_while_the_data_connection_opens_is_refused_at_once(self):
        control = self.session()
        reply = control.cmd("PASV")
        numbers = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
        address = (".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5])
        self.assertTrue(control.cmd("LIST").startswith("150"))
        # A line waits for the transfer; the one behind it is too long to wait.
        control.send(b"STAT\r\n" + b"x" * 9000)
        self.assertEqual(control.reply(), "500 Syntax error, command unrecognized.")
        control.send(b"y" * 100 + b"\r\n")  # the refused line's rest
        with socket.create_connection(address, timeout=5) as data:
            self.assertIn(b"small.txt", read_all(data))
        self.assertEqual(control.reply(), "213 File status.")
        self.assertEqual(control.reply(), CLOSING)
        self.assertEqual(control.cmd("PWD"), '257 "/" is current directory.')

    def test_abort_stat_noop_and_quit_during_a_download(self):
        control = self.session()
        data = control.pasv()
        self.addCleanup(data.close)
        self.assertTrue(control.cmd("RETR large.bin").startswith("150"))
        self.assertTrue(data.recv(65536))
        self.assertEqual(control.cmd("STAT"), "213 File status.")
        control.send("NOOP")
        control.send(b"\xff\xf4\xff\xf2ABOR\r\n")
        self.assertEqual(control.reply(), ABORTED)
        self.assertEqual(control.reply(), CLOSING)
        self.assertTrue(self.daemon.wait_for_log("large.bin b - o r FTP 0 demo i", "Ftp.log"))

        data = control.pasv()
        self.addCleanup(data.close)
        self.assertTrue(control.cmd("RETR large.bin").startswith("150"))
        self.assertTrue(data.recv(65536))
        control.send("QUIT")
        self.assertEqual(control.reply(), ABORTED)
        self.assertEqual(control.reply(), "221 Ftp service signing off")
        self.assertTrue(control.closed())

    def test_restart_past_four_gibibytes_and_in_the_middle_of_an_upload(self):
        control = self.session()
        self.assertEqual(control.cmd("SIZE huge.bin"), "213 %d" % ((1 << 32) + 10))
        self.assertEqual(control.cmd("REST %d" % (1 << 32)), "350 Requested file action pending further information.")
        data = control.pasv()
        control.cmd("RETR huge.bin")
        self.assertEqual(read_all(data), b"beyond4GiB")
        data.close()
        self.assertEqual(control.reply(), CLOSING)

        self.write(os.path.join(self.home, "resume.txt"), b"abcdefghij")
        control.cmd("REST 4")
        data = control.pasv()
        self.assertTrue(control.cmd("STOR resume.txt").startswith("150"))
        data.sendall(b"XY")
        data.close()
        self.assertEqual(control.reply(), CLOSING)
        with open(os.path.join(self.home, "resume.txt"), "rb") as f:
            self.assertEqual(f.read(), b"abcdXYghij")

    # ---- paths ------------------------------------------------------------

    def test_nothing_leads_out_of_the_users_folders(self):
        control = self.session()
        refused = {
            "RETR": "550 Requested action not taken.", "SIZE": "550 Item not found", "MDTM": "550 Item not found",
            "DELE": "450 Requested file action not taken.", "RMD": "550 Requested action not taken.",
            "MKD": "550 Requested action not taken.", "CWD": "550 Requested action not taken.",
        }
        control.cmd("PASV")
        for path in ("link/secret.txt", "../outside/secret.txt", "/../outside/secret.txt",
                     "sub/../../outside/secret.txt", "sub\\..\\small.txt", "LINK/secret.txt"):
            for command, expected in refused.items():
                self.assertEqual(control.cmd(f"{command} {path}"), expected, f"{command} {path}")
        self.assertEqual(control.cmd("LIST link"), "450 Requested file action not taken.")
        self.assertEqual(control.cmd("CWD link"), "550 Requested action not taken.")
        self.assertEqual(control.cmd("RNFR small.txt"), "350 Requested file action pending further information.")
        self.assertEqual(control.cmd("RNTO link/moved.txt"), "553 Requested action not taken.")
        self.assertEqual(control.cmd("CWD .."), "550 Requested action not taken.")
        self.assertEqual(os.listdir(self.outside), ["secret.txt"])
        self.assertTrue(os.path.exists(os.path.join(self.home, "small.txt")))

    def test_virtual_folders_and_case_blind_names(self):
        control = self.session()
        self.assertEqual(control.cmd("CWD pub"), "250 Requested file action okay, completed.")
        self.assertEqual(control.cmd("PWD"), '257 "/pub" is current directory.')
        self.assertEqual(control.cmd("MKD x"), '257 "/pub/x" directory created.')
        self.assertEqual(control.cmd("MKD x"), '521-"/pub/x" directory already exists\r\n521 taking no action.')
        self.assertTrue(os.path.isdir(os.path.join(self.pub, "x")))
        self.assertEqual(control.cmd("CWD x"), "250 Requested file action okay, completed.")
        self.assertEqual(control.cmd("PWD"), '257 "/pub/x" is current directory.')
        self.assertEqual(control.cmd("CWD /SUB"), "250 Requested file action okay, completed.")
        self.assertEqual(control.cmd("PWD"), '257 "/SUB" is current directory.')
        self.assertEqual(control.cmd("SIZE /Small.TXT"), "213 10")
        self.assertEqual(control.cmd("CWD /pub/x"), "250 Requested file action okay, completed.")
        self.assertEqual(control.cmd("CDUP"), "200 Command okay")
        self.assertEqual(control.cmd("CDUP"), "200 Command okay")
        self.assertEqual(control.cmd("PWD"), '257 "/" is current directory.')
        self.assertEqual(control.cmd("RMD /pub/x"), "250 Requested file action okay, completed.")
        # The log writer gathers lines for a moment before it writes them.
        self.assertTrue(self.daemon.wait_for_log(f"demo enter  {self.pub}/", "Ftp_Access.log"),
                        self.daemon.log("Ftp_Access.log"))

    def test_rights_and_log_lines_keep_to_one_line(self):
        reader = self.session("reader", "pw")
        reader.cmd("PASV")
        self.assertEqual(reader.cmd("STOR x.txt"), "532 Need account for storing files.")
        self.assertEqual(reader.cmd("APPE x.txt"), "532 Need account for storing files.")
        self.assertEqual(reader.cmd("DELE small.txt"), "532 Need account for deleting files.")
        self.assertEqual(reader.cmd("MKD y"), "532 Need account for creating directory.")
        self.assertEqual(reader.cmd("RMD sub"), "532 Need account for deleting directory.")
        self.assertEqual(reader.cmd("RNTO z"), "532 Need account for storing files.")

        writer = self.session("writer", "pw")
        writer.cmd("PASV")
        self.assertEqual(writer.cmd("STOR newdir/x.txt"), "532 Need account for creating directory.")
        self.assertFalse(os.path.exists(os.path.join(self.home, "newdir")))

        control = self.session()
        data = control.pasv()
        self.assertTrue(control.cmd("STOR newdir/x.txt").startswith("150"))
        data.sendall(b"new")
        data.close()
        self.assertEqual(control.reply(), CLOSING)
        with open(os.path.join(self.home, "newdir", "x.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new")

        data = control.pasv()
        control.cmd("LIST small.txt")
        self.assertRegex(read_all(data).decode(), r"^-r-xr-xr-x   1 ftp      ftp  +10 \w{3} \d\d \d\d:\d\d small\.txt\r\n$")
        data.close()
        self.assertEqual(control.reply(), CLOSING)
        control.cmd("PASV")
        self.assertEqual(control.cmd("LIST missing"), "450 Requested file action not taken.")

        data = control.pasv()
        control.cmd("STOR odd\x1bname\x07.txt")
        data.sendall(b"odd")
        data.close()
        self.assertEqual(control.reply(), CLOSING)
        self.assertTrue(self.daemon.wait_for_log("odd name .txt b - i r FTP 0 demo c\r\n", "Ftp.log"))


class FtpLimitTest(unittest.TestCase):
    def test_connections_beyond_the_limit_are_turned_away(self):
        work = work_folders(self)[0]
        _, port, _ = ftp_daemon(self, f"demo=secret,1,1,1,{work}", "MaxConnections=2")
        first, second = Control(port), Control(port)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        self.assertTrue(first.reply().startswith("220"))
        self.assertTrue(second.reply().startswith("220"))
        third = Control(port)
        self.addCleanup(third.close)
        self.assertEqual(third.reply(), "421 Service not available, Too many users.")
        self.assertTrue(third.closed())
        first.cmd("QUIT")
        first.closed()

        def admitted():
            # The slot is freed as the session's record goes, just after the close.
            fourth = Control(port)
            self.addCleanup(fourth.close)
            return fourth.reply().startswith("220")

        self.assertTrue(wait_until(admitted))


class FtpPassiveAddressTest(unittest.TestCase):
    """PASV behind a router: the announced address comes from the settings, a name or a program."""

    @classmethod
    def setUpClass(cls):
        cls.work = work_folders(cls)[0]
        cls.users = f"demo=secret,1,1,1,{cls.work}"
        cls.daemon, cls.port, _ = ftp_daemon(cls, cls.users)
        cls.ini = os.path.join(cls.daemon.folder, "Ixta.ini")
        with open(cls.ini, "rb") as f:
            cls.base_ini = f.read()
        cls.stamp = int(time.time()) + 10

    def configure(self, settings):
        text = self.base_ini.replace(b"[FTPSERVER]\n", b"[FTPSERVER]\n" + settings.encode() + b"\n")
        with open(self.ini, "wb") as f:
            f.write(text)
        # Settings are read again once the file's time has moved.
        type(self).stamp += 2
        os.utime(self.ini, (self.stamp, self.stamp))

    def program(self, name, body):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        return path

    def announced(self):
        control = Control(self.port)
        self.addCleanup(control.close)
        control.login("demo", "secret")
        reply = control.cmd("PASV")
        self.assertTrue(reply.startswith("227 Entering Passive Mode ("), reply)
        numbers = reply[reply.index("(") + 1:reply.index(")")].split(",")
        return ".".join(numbers[:4]), int(numbers[4]) * 256 + int(numbers[5])

    def test_each_source_falls_to_the_next(self):
        good = self.program("good.sh", "echo ' 10.9.8.7'")
        bad = self.program("bad.sh", "echo 10.9.8.6; exit 1")
        slow = self.program("slow.sh", "sleep 120")
        cases = [
            ("BehindRouter=0\nUsePassiveIp=1\nPassiveIp=10.1.2.3", "127.0.0.1"),
            ("BehindRouter=1\nUsePassiveIp=1\nPassiveIp=10.1.2.3", "10.1.2.3"),
            ("BehindRouter=1\nUsePassiveIp=1\nPassiveIp=\nPassiveDomain=127.0.0.9", "127.0.0.9"),
            (f"BehindRouter=1\nUsePassiveIp=1\nPassiveDomain=no-such-host.invalid\nPassiveExecute={good}", "10.9.8.7"),
            (f"BehindRouter=1\nUsePassiveIp=3\nPassiveExecute={bad}", "127.0.0.1"),
            (f"BehindRouter=1\nUsePassiveIp=3\nPassiveExecute={self.work}/missing.sh", "127.0.0.1"),
            ("BehindRouter=1\nUsePassiveIp=7\nPassiveIp=10.1.2.3", "127.0.0.1"),
        ]
        for settings, expected in cases:
            with self.subTest(settings):
                self.configure(settings)
                self.assertEqual(self.announced()[0], expected)
        self.configure(f"BehindRouter=1\nUsePassiveIp=3\nPassiveExecute={slow}")
        control = Control(self.port)
        self.addCleanup(control.close)
        control.login("demo", "secret")
        control.send("PASV")
        # The program is still running: the reply waits, other clients don't.
        self.assertEqual(self.announced_plainly(), "220")
        control.sock.settimeout(1)
        with self.assertRaises(socket.timeout):
            control.reply()

    def announced_plainly(self):
        other = Control(self.port)
        self.addCleanup(other.close)
        return other.reply()[:3]

    def test_passive_ports_are_tried_in_order(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            first = busy.getsockname()[1]
            busy.listen()
            self.configure(f"PassivePorts={first}-{first + 2},{first + 5}")
            self.assertEqual(self.announced()[1], first + 1)


if __name__ == "__main__":
    unittest.main()
