"""Names missing in a large web folder: the folder is read once per change
of it, whatever names clients ask and however many ask at once, so a client
asking many missing names does not have every request read the whole folder
in the only worker's step. Answers stay those of a look at the folder: the
file a name in other letters stands for, 404 for a missing one, and a file
added, renamed or removed under the running daemon is seen at once."""
import ctypes
import os
import struct
import threading
import unittest
from http.client import HTTPConnection

from ixta import LOOPBACK
from test_engine import MailWebAndDnsClients, start_web_and_dns

IN_OPEN = 0x20
IN_CLOSE_NOWRITE = 0x10
IN_NONBLOCK = 0o4000


class FolderOpenings:
    """Counts the times a folder is opened for reading (its listing), by an
    inotify watch on the folder itself. Its closings are watched too: the
    kernel folds an event into the same one still unread before it."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK)
        assert self.fd >= 0
        assert self.libc.inotify_add_watch(self.fd, folder.encode(), IN_OPEN | IN_CLOSE_NOWRITE) >= 0

    def take(self):
        """The openings of the folder itself since the last call."""
        count = 0
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return count
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                # An event with no name is about the folder itself, not a file in it.
                count += bool(mask & IN_OPEN) and length == 0
                at += 16 + length

    def close(self):
        os.close(self.fd)


class MissingNamesInALargeFolderTest(MailWebAndDnsClients):
    FILES = 50000
    CLIENTS = 4
    NAMES = 100  # per client

    @classmethod
    def setUpClass(cls):
        files = {f"www/big/f{n:05d}.htm": "" for n in range(cls.FILES)}
        start_web_and_dns(cls, 1, {}, [], "", {**files, "www/big/Page00007.htm": "seven\n"}, 30)
        cls.big = os.path.join(cls.daemon.folder, "www", "big")

    def setUp(self):
        self.openings = FolderOpenings(self.big)
        self.addCleanup(self.openings.close)

    def status_of(self, client, path):
        client.request("GET", path)
        response = client.getresponse()
        return response.status, response.read()

    def ask_missing(self, client_number):
        """One client's missing names, each asked once in mixed letters;
        answers the statuses that were not 404."""
        client = HTTPConnection(LOOPBACK, self.http_port, timeout=60)
        try:
            return [status for n in range(self.NAMES)
                    for status, _ in [self.status_of(client, f"/big/No{client_number}x{n}.HTM")] if status != 404]
        finally:
            client.close()

    def test_many_missing_names_from_several_clients_read_the_folder_once(self):
        self.openings.take()
        results = [None] * self.CLIENTS

        def ask_all():
            threads = [threading.Thread(target=lambda n=n: results.__setitem__(n, self.ask_missing(n)))
                       for n in range(self.CLIENTS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        _, rounds = self.served_while(ask_all, self.get)
        self.assertEqual(results, [[]] * self.CLIENTS, "every missing name is a 404")
        self.assertGreater(rounds, 0)
        # Reading the folder once for each name would open it hundreds of
        # times; a change of the folder meanwhile may cost a reading or two.
        self.assertLessEqual(self.openings.take(), 3)

    def test_answers_follow_the_folder_changed_under_the_daemon(self):
        client = HTTPConnection(LOOPBACK, self.http_port, timeout=60)
        self.addCleanup(client.close)
        self.assertEqual(self.status_of(client, "/big/PAGE00007.HTM"), (200, b"seven\n"))
        self.assertEqual(self.status_of(client, "/big/new.htm")[0], 404)
        # Added, renamed and removed within the same second, each seen at once.
        with open(os.path.join(self.big, "New.htm"), "w") as f:
            f.write("new\n")
        self.assertEqual(self.status_of(client, "/big/new.htm"), (200, b"new\n"))
        os.rename(os.path.join(self.big, "New.htm"), os.path.join(self.big, "Other.htm"))
        self.assertEqual(self.status_of(client, "/big/new.htm")[0], 404)
        self.assertEqual(self.status_of(client, "/big/OTHER.htm"), (200, b"new\n"))
        os.remove(os.path.join(self.big, "Other.htm"))
        self.assertEqual(self.status_of(client, "/big/other.htm")[0], 404)
        self.assertEqual(self.status_of(client, "/big/page00007.htm"), (200, b"seven\n"))


if __name__ == "__main__":
    unittest.main()
