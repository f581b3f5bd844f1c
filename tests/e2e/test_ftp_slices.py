"""LIST and NLST of a large folder read it in slices with the worker given
back between them: with one worker, web pages and DNS answers are served
while the folder is read, and the listing is the one read in one step."""
import os
import re
import unittest

from ftptools import Control, read_all, work_folders
from ixta import free_port
from besidetools import READ_ONLY_TRIES
from test_engine import MailWebAndDnsClients, start_web_and_dns


class FtpListingSlicesTest(MailWebAndDnsClients):
    # Enough files for many slices: reading the folder in one step holds
    # the only worker, and no request sent meanwhile is answered before the
    # listing's 150 reply.
    FILES = 20000

    @classmethod
    def setUpClass(cls):
        cls.work, cls.home, cls.big = work_folders(cls, "home", "home/big")
        for n in range(cls.FILES):
            with open(os.path.join(cls.big, f"file{n:05d}.txt"), "wb") as f:
                f.write(b"x" * (n % 100))
        os.mkdir(os.path.join(cls.big, "sub"))
        open(os.path.join(cls.big, ".hidden"), "wb").close()
        cls.ftp_port = free_port()
        start_web_and_dns(cls, 1, {"FtpPort": cls.ftp_port}, ["FtpServer"],
                          f"[FTPUSER]\ndemo=secret,1,1,1,{cls.home}\n", {}, 30)

    def expected_names(self):
        return sorted(["..", "sub"] + [f"file{n:05d}.txt" for n in range(self.FILES)])

    def listing(self, command):
        """Sends `command` on a passive data connection with web and DNS
        requests beside it; answers the listing's lines, the requests
        answered before its 150 reply and the closing reply. The listing
        only reads, so it is asked again (READ_ONLY_TRIES times at most) while none was
        answered: a test whose process the machine held back for the whole
        command asked too late, while one run in one step never has one."""
        for _ in range(READ_ONLY_TRIES):
            control = Control(self.ftp_port, timeout=60)
            self.addCleanup(control.close)
            self.assertTrue(control.login("demo", "secret").startswith("230"))
            data = control.pasv()
            opening, rounds = self.answered_beside(control.sock, lambda: control.send(command), control.reply)
            self.assertTrue(opening.startswith("150"), opening)
            lines = read_all(data).decode("latin-1").split("\r\n")
            data.close()
            self.assertEqual(lines.pop(), "")
            closing = control.reply()
            if rounds:
                break
        return lines, rounds, closing

    def test_list_and_nlst_of_a_large_folder(self):
        lines, rounds, closing = self.listing("LIST /big")
        self.assertTrue(closing.startswith("226"), closing)
        self.assertServedBeside(rounds)
        names = sorted(line.rsplit(" ", 1)[1] for line in lines)
        self.assertEqual(names, self.expected_names())
        for line in lines:
            size, name = re.search(r" +(\d+) \w{3} [ \d]\d  ?[\d:]+ (\S+)$", line).groups()
            if name.startswith("file"):
                self.assertTrue(line.startswith("-r-xr-xr-x"), line)
                self.assertEqual(int(size), int(name[4:9]) % 100)
            else:
                self.assertTrue(line.startswith("dr-xr-xr-x"), line)

        lines, rounds, closing = self.listing("NLST /big")
        self.assertTrue(closing.startswith("226"), closing)
        self.assertServedBeside(rounds)
        self.assertEqual(sorted(lines), self.expected_names())

    def test_a_client_that_leaves_during_a_listing_frees_its_session(self):
        control = Control(self.ftp_port, timeout=60)
        self.assertTrue(control.login("demo", "secret").startswith("230"))
        data = control.pasv()
        control.send("LIST /big")
        control.close()
        data.close()
        self.assertTrue(self.get())
        lines, _, closing = self.listing("NLST /big/sub")
        self.assertEqual((lines, closing[:3]), ([".."], "226"))


if __name__ == "__main__":
    unittest.main()
