"""What an IMAP answer says is what the store holds: the \\Seen a FETCH
announces is stored though the client leaves midway, and no more than it
sent; a full keyword registry is no longer offered
and an APPEND keeps its message; and a UID a session still lists never shows
a newer message that took its file's name once the file numbers went round."""
import imaplib
import re
import socket
import unittest

from imaptools import Raw, imap_daemon, ok
from ixta import LOOPBACK, wait_until

PASSWORD = "secret"


def message(subject, size=0):
    return (f"From: a@ixta.test\r\nSubject: {subject}\r\n\r\n" + "x" * size + "\r\nend\r\n").encode()


def login(port):
    imap = imaplib.IMAP4(LOOPBACK, port, timeout=20)
    imap.login("demo", PASSWORD)
    return imap


class CutShortFetchTest(unittest.TestCase):
    """FETCH 1:* BODY[] of a mailbox whose messages were all read and then
    marked unseen again, cut short: the \\Seen of every response the client
    read whole is stored by the time the daemon has let the connection go,
    whether the client reset it while the daemon still had most of the
    answer to send, or the daemon was stopped; and already while a client
    that stopped reading keeps its connection ("stall": a client gone
    without a word). No message is marked that the daemon did not hand out."""
    MESSAGES = 300
    # Body size, the client's receive buffer (None: the kernel's own, which
    # grows), the whole responses read, and how the connection ends.
    CASES = [
        (39 * 1024, None, 22, "reset"),
        (48 * 1024, 8192, 21, "reset"),
        (2 * 1024, 8192, 100, "reset"),
        (39 * 1024, None, 22, "stop"),
        (39 * 1024, None, 22, "stall"),
    ]

    def test_the_seen_of_every_response_read_is_stored_when_the_connection_ends(self):
        for size, receive_buffer, taken, end in self.CASES:
            with self.subTest(size=size, receive_buffer=receive_buffer, end=end):
                files = {f"mail/User1/In_{n:05d}.mai": message(f"MSG-{n}", size)
                         for n in range(1, self.MESSAGES + 1)}
                daemon, port = imap_daemon(["demo"], files, PASSWORD, "\n[LOGFILES]\nImapRaw.log=-1\n")
                try:
                    read_all_and_unmark(port)
                    raw, said_seen = read_responses(port, receive_buffer, taken)
                    if end == "stop":
                        daemon.stop()
                        daemon.start()
                    if end == "stall":
                        # Stored while the connection is still there.
                        seen = stored_seen(port, said_seen)
                        reset(raw)
                    else:
                        reset(raw)
                        seen = stored_seen(port, said_seen)
                finally:
                    daemon.close()
                self.assertEqual(sorted(said_seen - seen), [])
                # The marks are the first messages in order: those the daemon handed out.
                self.assertEqual(seen, set(range(1, len(seen) + 1)))


def read_all_and_unmark(port):
    """Every message read once (so none is recent any more), then unseen again."""
    imap = login(port)
    ok(imap.select("INBOX"))
    ok(imap.fetch("1:*", "(BODY.PEEK[HEADER])"))
    ok(imap.store("1:*", "-FLAGS.SILENT", "(\\Seen)"))
    imap.logout()


def read_responses(port, receive_buffer, taken):
    """A session that reads `taken` whole responses of FETCH 1:* BODY[],
    each saying \\Seen, and no further; answers it and their sequence numbers."""
    raw = Raw(port, receive_buffer=receive_buffer)
    raw.line()
    assert " OK" in raw.login(PASSWORD)
    raw.command("S", "SELECT INBOX")
    raw.send(b"F FETCH 1:* BODY[]\r\n")
    said_seen = set()
    for _ in range(taken):
        response = raw.response()
        head = re.match(rb"\* (\d+) FETCH ", response)
        assert head, response[:100]
        assert response.endswith(b" FLAGS (\\Seen))"), response[-40:]
        said_seen.add(int(head.group(1)))
    return raw, said_seen


def reset(raw):
    """Closes with a reset (RST) rather than an orderly end."""
    raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    raw.close()


def seen_numbers(port):
    """The sequence numbers whose messages the index holds \\Seen, from a read-only session."""
    imap = login(port)
    ok(imap.select("INBOX", readonly=True))
    seen = set()
    for item in ok(imap.fetch("1:*", "(FLAGS)")):
        number, names = re.match(rb"(\d+) \(FLAGS \(([^)]*)\)\)", item).groups()
        if b"\\Seen" in names.split():
            seen.add(int(number))
    imap.logout()
    return seen


def stored_seen(port, wanted):
    """The sequence numbers marked \\Seen once they hold `wanted` (or as they
    are after a wait): the marks of an answer cut short are stored as the
    daemon lets the client's connection go, which may come after the next
    login."""
    found = [set()]

    def holds_them():
        found[0] = seen_numbers(port)
        return wanted <= found[0]
    wait_until(holds_them, timeout=30, step=0.2)
    return found[0]


class SeenOnlyAsSentTest(unittest.TestCase):
    """FETCH marks \\Seen only on the responses it handed to the socket whole."""
    MESSAGES = 700
    READ = 300
    SIZE = 48 * 1024
    RECEIVE_BUFFER = 8192

    @staticmethod
    def socket_buffers(receive_buffer):
        """What the kernel's buffers can hold of a stalled answer: the
        daemon's send buffer, which grows up to the system's limit, and the
        client's receive buffer (which the kernel doubles)."""
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            return int(f.read().split()[2]) + 2 * receive_buffer

    def start(self, files):
        self.daemon, self.port = imap_daemon(["demo"], files, PASSWORD, "\n[LOGFILES]\nImapRaw.log=-1\n")
        self.addCleanup(self.daemon.close)

    def test_a_client_that_leaves_midway_has_no_more_marked_than_it_was_sent(self):
        self.start({f"mail/User1/In_{n:05d}.mai": message(f"MSG-{n}", self.SIZE)
                    for n in range(1, self.MESSAGES + 1)})
        raw = Raw(self.port, receive_buffer=self.RECEIVE_BUFFER)
        raw.line()
        self.assertIn(" OK", raw.login(PASSWORD))
        raw.command("S", "SELECT INBOX")
        raw.send(b"F FETCH 1:* BODY[]\r\n")
        response_size = 0
        for n in range(1, self.READ + 1):
            response = raw.response()
            self.assertTrue(response.startswith(b"* %d FETCH " % n), response[:100])
            self.assertIn(b"FLAGS (\\Seen", response[-40:])
            response_size = len(response)
        raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        raw.close()

        seen = stored_seen(self.port, set(range(1, self.READ + 1)))
        # Every response read is marked, and the marks are the first messages in order.
        self.assertEqual(seen, set(range(1, len(seen) + 1)))
        self.assertGreaterEqual(len(seen), self.READ)
        # What the client read, and what the socket buffers could hold
        # besides (at most this many whole responses and one begun).
        in_buffers = -(-self.socket_buffers(self.RECEIVE_BUFFER) // response_size) + 1
        self.assertLessEqual(len(seen), self.READ + in_buffers)

    def test_a_section_that_is_not_there_sets_no_seen(self):
        multipart = (b"From: a@ixta.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
                     b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                     b"one\r\n--b\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--b--\r\n")
        files = {f"mail/User1/In_{n:05d}.mai": message(f"MSG-{n}") for n in range(1, 4)}
        files["mail/User1/In_00004.mai"] = multipart
        self.start(files)
        imap = login(self.port)
        ok(imap.select("INBOX"))
        # Sequence number to [the response's text around its literal, the literal].
        answers, number = {}, None
        for item in ok(imap.fetch("1:4", "(BODY[2])")):
            if isinstance(item, tuple):
                number = int(item[0].split()[0])
                answers[number] = [item[0], item[1]]
            else:
                answers[number][0] += item
        imap.logout()
        self.assertEqual(answers[4][1].rstrip(), b"two")
        self.assertIn(b"\\Seen", answers[4][0])
        for n in range(1, 4):
            self.assertEqual(answers[n][1], b"", n)
            self.assertNotIn(b"\\Seen", answers[n][0], n)
        self.assertEqual(seen_numbers(self.port), {4})


class FullKeywordRegistryTest(unittest.TestCase):
    """Every bit of the keyword registry taken (by whichever user): SELECT
    no longer offers new keywords, and an APPEND with one is stored with the
    flags that can be kept."""

    def setUp(self):
        keywords = "".join(f"k{bit}={1 << bit}\r\n" for bit in range(11, 64))
        files = {"Settings.ini": "[IMAPFLAGS]\r\n" + keywords, "mail/User1/In_00001.mai": message("MSG-1")}
        self.daemon, self.port = imap_daemon(["demo"], files, PASSWORD)
        self.addCleanup(self.daemon.close)

    def test_an_append_with_a_new_keyword_is_stored_without_it(self):
        imap = login(self.port)
        ok(imap.select("INBOX"))
        permanent = imap.untagged_responses["OK"]
        permanent = [line for line in permanent if line.startswith(b"[PERMANENTFLAGS")][0]
        self.assertNotIn(b"\\*", permanent)
        self.assertIn(b" k11 ", permanent)
        ok(imap.append("INBOX", r"(\Seen $Junk k12)", None, message("MSG-2")))
        ok(imap.noop())
        items = ok(imap.fetch("2", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
        imap.logout()
        self.assertIn(b"MSG-2", items[0][1])
        flags = re.search(rb"FLAGS \(([^)]*)\)", items[0][0] + (items[1] if len(items) > 1 else b"")).group(1).split()
        self.assertEqual(sorted(set(flags) - {b"\\Recent"}), [b"\\Seen", b"k12"])
        with open(f"{self.daemon.folder}/Settings.ini", "rb") as f:
            self.assertNotIn(b"$Junk", f.read())


class NumbersRoundTheRangeTest(unittest.TestCase):
    """The folder's one file is In_99990.mai: the new messages' numbers go
    round the range after nine appends. (Within one run a freed number
    comes back only after a whole round; the unit tests of the store cover
    that listing.)"""

    def setUp(self):
        self.daemon, self.port = imap_daemon(["demo"], {"mail/User1/In_99990.mai": message("MSG-seeded")}, PASSWORD)
        self.addCleanup(self.daemon.close)
        self.z = login(self.port)
        for n in range(1, 12):
            self.append(f"MSG-{n}")

    def append(self, subject):
        ok(self.z.append("INBOX", None, None, message(subject)))

    def uid_of_file(self, name):
        return self.daemon_rows()[name]

    def daemon_rows(self):
        """File name to UID, from a session of its own."""
        imap = login(self.port)
        ok(imap.select("INBOX", readonly=True))
        rows = {}
        for item in ok(imap.fetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")):
            if isinstance(item, tuple):
                uid = int(re.search(rb"UID (\d+)", item[0]).group(1))
                rows[item[1].decode().strip().split(": ")[1]] = uid
        imap.logout()
        return rows

    def expunge_and_refill(self, subject, x):
        """Y expunges the message of the lowest file number while X still
        lists it; Z appends. X's UID FETCH of that UID must not show the new one."""
        uid = self.uid_of_file(subject)
        y = login(self.port)
        ok(y.select("INBOX"))
        ok(y.uid("STORE", str(uid), "+FLAGS.SILENT", "(\\Deleted)"))
        ok(y.expunge())
        y.logout()
        self.append("MSG-new")
        status, data = x.uid("FETCH", str(uid), "(BODY.PEEK[])")
        shown = b"".join(part[1] for part in data if isinstance(part, tuple))
        self.assertNotIn(b"MSG-new", shown, f"UID {uid} ({status}) shows the new message")
        x.logout()
        self.assertIn("MSG-new", self.daemon_rows())

    def test_a_uid_listed_before_an_expunge_keeps_its_message_across_a_restart(self):
        # After the start the numbers in use are known from the folder alone.
        self.z.logout()
        self.daemon.stop()
        self.daemon.start()
        self.z = login(self.port)
        x = login(self.port)
        ok(x.select("INBOX"))
        self.expunge_and_refill("MSG-10", x)
        self.z.logout()


if __name__ == "__main__":
    unittest.main()
