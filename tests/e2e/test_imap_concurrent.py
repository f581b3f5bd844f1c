"""Several IMAP sessions of one user on one INBOX at once: one session
changes the mailbox at random (a fixed seed), expunging, flagging, copying
to another folder and appending, while the others fetch every message over
and over and poll between fetches. A UID must always name the same message,
the copies must be the messages copied, and no session may be dropped."""
import imaplib
import random
import re
import sys
import threading
import time
import unittest

from imaptools import Raw, fetch_items, imap_daemon
from ixta import LOOPBACK

PASSWORD = "secret"
SEED = 20531
# The changes go on for SECONDS and until there were CHANGES of them, but
# no longer than LONGEST seconds on a machine too busy to get there.
SECONDS = 8.0
CHANGES = 200
LONGEST = 90.0
READERS = 4
# The INBOX starts with the files In_00001.mai to In_<STARTING>.mai.
STARTING = 20
# A reader polls only now and then, as clients do: its list stays behind
# the mailbox for a while.
POLL_SECONDS = 0.5
SECTIONS = "BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY.PEEK[TEXT]"
FETCH = f"FETCH 1:* (UID FLAGS {SECTIONS})"
SUBJECT_ITEM = "BODY[HEADER.FIELDS (SUBJECT)]"


def message(name, rng):
    """A message whose subject and body both name it; sizes differ."""
    body = f"body of {name}\r\n" + ("x" * rng.randrange(0, 3000)) + f"\r\nend of {name}\r\n"
    return f"From: load@ixta.test\r\nSubject: {name}\r\n\r\n{body}".encode()


def content_of(subject_item, body):
    """(subject, body) of a fetched message; None when the server sent nothing of it."""
    subject = re.search(rb"Subject: (\S+)", subject_item or b"")
    if not subject and not body:
        return None
    return (subject.group(1).decode() if subject else "", bytes(body or b""))


def contents_of(data):
    """(UID or None, (subject, body)) per message of an imaplib FETCH answer."""
    found = []
    for part in data:
        if not isinstance(part, tuple):
            continue
        if b"HEADER.FIELDS" in part[0]:
            uid = re.search(rb"UID (\d+)", part[0])
            subject = part[1]
        else:
            found.append((int(uid.group(1)) if uid else None, content_of(subject, part[1])))
    return found


class Findings:
    """What the sessions saw, shared between their threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.first_seen = {}
        # Every message of the INBOX names itself: its content belongs to one UID.
        self.uid_of = {}
        self.wrong = {}
        self.dropped = []
        self.refused = []
        self.copied = []

    def saw(self, uid, content, where):
        if content is None:
            return
        with self.lock:
            first = self.first_seen.setdefault(uid, (content, where))
            if first[0] != content:
                self.wrong.setdefault((uid, content), f"uid {uid} was {first[0][0]} ({first[1]}) "
                                                      f"then {content[0]} ({where})")
            owner = self.uid_of.setdefault(content, (uid, where))
            if owner[0] != uid:
                self.wrong.setdefault((uid, content), f"{content[0]} was uid {owner[0]} ({owner[1]}) "
                                                      f"then uid {uid} ({where})")


class Reader(threading.Thread):
    """Fetches the whole INBOX over and over, checking every UID's content."""

    def __init__(self, number, port, findings, stop):
        super().__init__(daemon=True)
        self.number, self.port, self.findings, self.stop = number, port, findings, stop
        self.fetches = 0
        self.next_poll = 0.0
        self.ready = threading.Event()

    def connect(self):
        client = Raw(self.port)
        client.line()
        if " OK " not in client.login(PASSWORD):
            raise AssertionError("login refused")
        if not client.command("S", "SELECT INBOX")[-1].startswith(b"S OK"):
            raise AssertionError("SELECT refused")
        return client

    def run(self):
        client = None
        while not self.stop.is_set():
            try:
                client = client or self.connect()
                responses = client.command("F", FETCH)
                self.fetches += 1
                for response in responses[:-1]:
                    if b" FETCH " not in response[:20]:
                        continue
                    number, items = fetch_items(response)
                    content = content_of(items.get(SUBJECT_ITEM), items.get("BODY[TEXT]"))
                    if "UID" in items and content is not None:
                        self.findings.saw(int(items["UID"]), content, f"reader {self.number} seq {number}")
                self.ready.set()
                # A NO may answer a message another session expunged (RFC 2180).
                if not responses[-1].startswith((b"F OK", b"F NO")):
                    with self.findings.lock:
                        self.findings.refused.append(responses[-1].decode("latin-1"))
                if time.monotonic() >= self.next_poll:
                    client.command("N", "NOOP")
                    self.next_poll = time.monotonic() + POLL_SECONDS
            except (ConnectionError, OSError) as error:
                with self.findings.lock:
                    self.findings.dropped.append(f"reader {self.number} after {self.fetches} fetches: {error}")
                if client:
                    client.close()
                client = None
        if client:
            client.close()


class Changer:
    """Changes the INBOX at random: expunges, \\Seen, COPY to Archive, APPEND."""

    def __init__(self, port, findings, rng):
        self.findings, self.rng = findings, rng
        self.imap = imaplib.IMAP4(LOOPBACK, port, timeout=30)
        self.imap.login("demo", PASSWORD)
        self.ok(self.imap.select("INBOX"))
        self.appended = 0
        self.changes = 0

    @staticmethod
    def ok(answer):
        typ, data = answer
        if typ != "OK":
            raise AssertionError(f"{typ} {data}")
        return data

    def uids(self):
        self.ok(self.imap.noop())
        found = self.ok(self.imap.uid("SEARCH", "ALL"))[0].split()
        return [int(uid) for uid in found]

    def append(self):
        self.appended += 1
        name = f"MSG-{SEED}-{self.appended}"
        data = message(name, self.rng)
        answer = self.ok(self.imap.append("INBOX", None, None, data))[0].decode()
        uid = int(re.search(r"APPENDUID \d+ (\d+)", answer).group(1))
        self.findings.saw(uid, (name, data.split(b"\r\n\r\n", 1)[1]), "its APPEND")

    def uid_of_subject(self, subject):
        found = self.ok(self.imap.uid("SEARCH", "SUBJECT", subject))[0].split()
        if len(found) != 1:
            raise AssertionError(f"{subject}: UIDs {found}")
        return int(found[0])

    def expunge(self, chosen):
        self.ok(self.imap.uid("STORE", ",".join(map(str, chosen)), "+FLAGS.SILENT", "(\\Deleted)"))
        self.ok(self.imap.expunge())

    def copy(self, uids):
        chosen = ",".join(map(str, self.rng.sample(uids, min(len(uids), self.rng.randrange(1, 6)))))
        # What is copied, as this session sees it: checked like every fetch.
        contents = contents_of(self.ok(self.imap.uid("FETCH", chosen, f"(UID {SECTIONS})")))
        for uid, content in contents:
            self.findings.saw(uid, content, "the copying session")
        self.ok(self.imap.uid("COPY", chosen, "Archive"))
        with self.findings.lock:
            self.findings.copied += [content for _, content in contents if content]

    def change(self):
        uids = self.uids()
        roll = self.rng.random()
        if self.changes == 0:
            # The message of the highest file number goes before the daemon
            # made any file in the folder: the next APPEND must not get its
            # name. (The UIDs follow the folder's listing, not the numbers.)
            self.expunge({self.uid_of_subject(f"MSG-start-{STARTING}")})
        elif len(uids) < 12 or (len(uids) < 60 and roll < 0.35):
            self.append()
        elif roll < 0.65:
            # The newest messages too: their numbers are the ones a store reuses.
            chosen = {uids[-1]} if self.rng.random() < 0.5 else set()
            self.expunge(chosen | set(self.rng.sample(uids, 2 - len(chosen))))
        elif roll < 0.85:
            uid = self.rng.choice(uids)
            self.ok(self.imap.uid("STORE", str(uid), "+FLAGS.SILENT", "(\\Seen)"))
        else:
            self.copy(uids)
        self.changes += 1


class ConcurrentMailboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(SEED)
        files = {f"mail/User1/In_{n:05d}.mai": message(f"MSG-start-{n}", rng) for n in range(1, STARTING + 1)}
        # The COPY target starts with a message of its own.
        files["mail/User1/Archive/In_00001.mai"] = message("MSG-archive", rng)
        # A debug run logs every byte sent in "ImapRaw.log"; thousands of
        # fetches would only be written and cut again.
        cls.daemon, cls.port = imap_daemon(["demo"], files, PASSWORD, "\n[LOGFILES]\nImapRaw.log=-1\n")
        cls.addClassCleanup(cls.daemon.close)
        cls.findings = Findings()
        cls.run_sessions(rng)

    @classmethod
    def run_sessions(cls, rng):
        stop = threading.Event()
        readers = [Reader(n, cls.port, cls.findings, stop) for n in range(1, READERS + 1)]
        changer = Changer(cls.port, cls.findings, rng)
        for reader in readers:
            reader.start()
        # Every reader holds the mailbox's list, and has seen every message
        # of it, before the first change.
        for reader in readers:
            reader.ready.wait(60)
        start = time.monotonic()
        cls.changer_error = None
        try:
            while time.monotonic() - start < SECONDS or (changer.changes < CHANGES
                                                         and time.monotonic() - start < LONGEST):
                changer.change()
        except (AssertionError, imaplib.IMAP4.error, OSError) as error:
            cls.changer_error = f"{type(error).__name__}: {error}"
        finally:
            stop.set()
            for reader in readers:
                reader.join(60)
        cls.changes = changer.changes
        cls.fetches = sum(reader.fetches for reader in readers)
        cls.archive = cls.fetch_archive(changer.imap)
        changer.imap.logout()
        print(f"\n{cls.changes} changes, {cls.fetches} fetches, {len(cls.findings.first_seen)} UIDs, "
              f"{len(cls.findings.wrong)} answered wrongly, {len(cls.findings.dropped)} sessions dropped",
              file=sys.stderr)

    @staticmethod
    def fetch_archive(imap):
        Changer.ok(imap.select("Archive"))
        return [content for _, content in contents_of(Changer.ok(imap.fetch("1:*", f"({SECTIONS})")))]

    def test_the_sessions_did_work(self):
        self.assertIsNone(self.changer_error, "the changing session failed")
        self.assertFalse(self.findings.refused, "FETCH refused")
        self.assertGreaterEqual(self.changes, CHANGES, "too few changes to tell anything")
        self.assertGreater(self.fetches, 4 * READERS, "too few fetches to tell anything")

    def test_a_uid_always_names_the_same_message(self):
        wrong = list(self.findings.wrong.values())
        self.assertFalse(wrong, f"UIDs answered with another message ({self.changes} changes, "
                                f"{self.fetches} fetches):\n" + "\n".join(wrong[:20]))

    def test_the_copies_are_the_messages_copied(self):
        archive = sorted(self.archive)
        expected = sorted(self.findings.copied + [(s, b) for s, b in self.archive if s == "MSG-archive"])
        self.assertEqual([s for s, _ in archive], [s for s, _ in expected])
        self.assertEqual(archive, expected)

    def test_no_session_is_dropped_while_it_fetches(self):
        dropped = "\n".join(self.findings.dropped[:10])
        logged = "\n".join(line for line in self.daemon.log().splitlines() if "FETCH" in line)
        self.assertFalse(self.findings.dropped,
                         f"{len(self.findings.dropped)} sessions dropped:\n{dropped}\n{logged[:2000]}")


if __name__ == "__main__":
    unittest.main()
