"""A client that sends its commands in one write and then ends its sending
(a script piping into `nc -N`) gets every answer, and what it asked for is
done, though the commands run in slices over a large mailbox, news store or
folder; a client that resets its connection mid-command frees what its
session held."""
import os
import poplib
import re
import socket
import struct
import time
import unittest

from ftptools import work_folders
from ixta import LOOPBACK, Daemon, adapter_ini, free_port, wait_until

MESSAGES = 3000
GROUPS = 3000
FILES = 3000
# Far more than the socket buffers take while the client waits.
BIG_FILE = 32 * 1024 * 1024


def message(n):
    return f"From: a@ixta.test\r\nSubject: note {n}\r\n\r\nbody {n}\r\n"


def connect(port):
    client = socket.create_connection((LOOPBACK, port), timeout=120)
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def read_to_end(client):
    """Everything the daemon sends until it closes the connection."""
    received = b""
    while chunk := client.recv(65536):
        received += chunk
    client.close()
    return received.decode("latin-1")


def send_and_half_close(port, commands, wait_for=None):
    """Connects, (awaits `wait_for` first), sends `commands` (lines) in one
    write, ends the sending side and answers all that comes back."""
    client = connect(port)
    if wait_for:
        greeting = b""
        while wait_for.encode() not in greeting:
            greeting += client.recv(4096)
    client.sendall("".join(line + "\r\n" for line in commands).encode())
    client.shutdown(socket.SHUT_WR)
    return read_to_end(client)


def reset(client):
    """Ends the connection with a reset, as a client that vanishes does."""
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


class HalfClosedClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ports = {key: free_port()
                     for key in ("PopServerPort", "ImapServerPort", "NntpServerPort", "FtpPort", "SmtpServerPort",
                                 "HttpPort", "ConfigPort")}
        cls.work, cls.home, cls.big = work_folders(cls, "home", "home/big")
        for n in range(FILES):
            open(os.path.join(cls.big, f"file{n:05d}.txt"), "wb").close()
        files = {"Settings.ini": "[IMAPFLAGS]\r\n", "mail/Smtp/.keep": "", "www/big.bin": "b" * BIG_FILE}
        for user in ("Pop", "Imap"):
            files.update({f"mail/{user}/In_{n:05d}.mai": message(n) for n in range(1, MESSAGES + 1)})
        groups = [f"240101 000000 g{g} Y N \"Group {g}\"\r\n" for g in range(GROUPS)]
        files["News/Groups.adb"] = "".join(groups)
        files.update({f"News/g{g}/index.db": struct.pack("<QQQ", 1, 0, 0) for g in range(GROUPS)})
        # One worker: a slice gives it back to whichever connection is ready.
        ini = adapter_ini(cls.ports, ["PopServer", "ImapServer", "NntpServer", "FtpServer", "SmtpServer",
                                       "HttpServer"], f"""[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
Pop=p@ixta.test,p,secret,,1,0,,0,0,0,0
Imap=i@ixta.test,i,secret,,1,0,,0,0,0,0
Smtp=s@ixta.test,s,secret,,1,0,,0,0,0,0

[NEWSSERVER]
NewsBaseDir=News

[HTTPSERVER]
HttpBaseDir=www

[FTPUSER]
demo=secret,1,1,1,{cls.home}
""", threads=1)
        cls.daemon = Daemon(ini, files)
        cls.addClassCleanup(cls.daemon.close)
        cls.daemon.start()

    def mail_files(self, user):
        return {name for name in os.listdir(os.path.join(self.daemon.folder, "mail", user)) if name.startswith("In_")}

    def test_pop3_answers_and_carries_out_every_command(self):
        before = self.mail_files("Pop")
        answer = send_and_half_close(self.ports["PopServerPort"],
                                     ["USER p", "PASS secret", "STAT", "LIST", "UIDL", "DELE 1", "QUIT"])
        lines = answer.split("\r\n")
        self.assertTrue(lines[0].startswith("+OK"), lines[0])
        self.assertEqual(lines[2:4], ["+OK Passwort Ok", f"+OK {MESSAGES} " +
                                      str(sum(len(message(n)) for n in range(1, MESSAGES + 1)))])
        self.assertEqual(len([line for line in lines if re.fullmatch(r"\d+ \d+", line)]), MESSAGES)
        self.assertEqual(len([line for line in lines if re.fullmatch(r"\d+ \S+", line)]), 2 * MESSAGES)
        self.assertEqual(lines[-3:], ["+OK message deletetd", "+OK Ixta-Server POP3 signing off", ""])
        self.assertEqual(len(before - self.mail_files("Pop")), 1)

        # The maildrop was given back: the next login takes it.
        again = send_and_half_close(self.ports["PopServerPort"], ["USER p", "PASS secret", "STAT", "QUIT"])
        self.assertIn(f"+OK {MESSAGES - 1} ", again)

    def test_imap_answers_and_carries_out_every_command(self):
        before = self.mail_files("Imap")
        answer = send_and_half_close(self.ports["ImapServerPort"], [
            "a LOGIN i secret", "b SELECT INBOX", "c SEARCH BODY absent", "d STORE 1:* +FLAGS.SILENT (\\Flagged)",
            "e STORE 2 +FLAGS.SILENT (\\Deleted)", "f EXPUNGE", "g SEARCH FLAGGED", "h LOGOUT"])
        for tag in "abcdefgh":
            self.assertRegex(answer, rf"\r\n{tag} OK ", answer[-500:])
        self.assertIn(f"* {MESSAGES} EXISTS", answer)
        self.assertIn("\r\n* 2 EXPUNGE\r\n", answer)
        flagged = re.search(r"\r\n\* SEARCH ([ \d]*)\r\ng OK", answer).group(1).split()
        self.assertEqual(len(flagged), MESSAGES - 1)
        self.assertEqual(len(before - self.mail_files("Imap")), 1)

    def test_nntp_answers_every_command(self):
        answer = send_and_half_close(self.ports["NntpServerPort"], ["LIST", "LIST NEWSGROUPS", "QUIT"])
        self.assertTrue(answer.startswith("200 "), answer[:200])
        self.assertEqual(len(re.findall(r"\r\ng\d+[ \t]", answer)), 2 * GROUPS)
        self.assertEqual(answer.count("\r\n.\r\n"), 2)
        self.assertTrue(answer.endswith("\r\n.\r\n205 Ixta news server closing connection. Goodbye.\r\n"),
                        answer[-200:])

    def test_ftp_answers_a_listing_sent_last(self):
        control = connect(self.ports["FtpPort"])
        reader = control.makefile("rb")

        def reply():
            line = reader.readline().decode()
            while line[3] == "-":
                line = reader.readline().decode()
            return line

        self.assertTrue(reply().startswith("220"))
        control.sendall(b"USER demo\r\nPASS secret\r\nPASV\r\n")
        reply(), reply()
        passive = reply()
        numbers = [int(n) for n in re.search(r"\((\d+(?:,\d+){5})\)", passive).group(1).split(",")]
        data = socket.create_connection((LOOPBACK, numbers[4] * 256 + numbers[5]), timeout=120)
        control.sendall(b"NLST /big\r\n")
        control.shutdown(socket.SHUT_WR)
        names = read_to_end(data).split("\r\n")
        rest = reader.read().decode()
        reader.close()
        control.close()
        self.assertEqual(len([name for name in names if name.startswith("file")]), FILES)
        self.assertEqual([line[:3] for line in rest.split("\r\n") if line], ["150", "226"])

    def test_smtp_answers_a_message_and_the_commands_behind_it(self):
        answer = send_and_half_close(self.ports["SmtpServerPort"], [
            "HELO script", "MAIL FROM:<a@ixta.test>", "RCPT TO:<s@ixta.test>", "DATA",
            "Subject: piped", "", "sent by a script", ".", "QUIT"], wait_for="220 ")
        self.assertEqual([line[:3] for line in answer.split("\r\n") if line],
                         ["250", "250", "250", "354", "250", "221"], answer)
        self.assertEqual(len(self.mail_files("Smtp")), 1)

    def test_http_sends_a_whole_file_to_a_client_that_waits_before_reading(self):
        client = connect(self.ports["HttpPort"])
        client.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        client.shutdown(socket.SHUT_WR)
        time.sleep(0.5)
        head, _, body = read_to_end(client).partition("\r\n\r\n")
        self.assertTrue(head.startswith("HTTP/1.0 200 "), head)
        self.assertEqual(len(body), BIG_FILE)

    def test_a_pop3_client_reset_during_its_login_gives_the_maildrop_back(self):
        client = connect(self.ports["PopServerPort"])
        client.recv(4096)
        client.sendall(b"USER p\r\nPASS secret\r\n")
        time.sleep(0.01)
        reset(client)

        def logged_in():
            pop = poplib.POP3(LOOPBACK, self.ports["PopServerPort"], timeout=60)
            try:
                pop.user("p")
                return pop.pass_("secret") == b"+OK Passwort Ok"
            except poplib.error_proto:
                return False
            finally:
                pop.close()
        self.assertTrue(wait_until(logged_in, timeout=60))


if __name__ == "__main__":
    unittest.main()
