"""Synchronising IMAP clients against the daemon: mbsync (isync),
offlineimap3 and fetchmail, each syncing twice: nothing lost, nothing
duplicated, and nothing to do the second time."""
import glob
import os
import re
import subprocess
import tempfile
import unittest

from imaptools import imap_daemon
from ixta import LOOPBACK

PASSWORD = "secret"


def message(n):
    return (f"Received: by ixta.test; 0{n} Dec 2026 10:00:00 +0000\r\n"
            f"From: sender{n}@example.org\r\nSubject: sync {n}\r\nMessage-ID: <{n}@ixta.test>\r\n\r\n"
            f"body {n}\r\n" + "y" * (100 * n) + "\r\n").encode()


def maildir_messages(folder):
    found = []
    for path in glob.glob(os.path.join(folder, "**", "cur", "*"), recursive=True) + \
            glob.glob(os.path.join(folder, "**", "new", "*"), recursive=True):
        with open(path, "rb") as f:
            found.append(f.read())
    return found


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, timeout=60, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{command[0]} failed {result.returncode}:\n{result.stdout.decode()}\n{result.stderr.decode()}")
    return result


class ImapSyncTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        files = {}
        for user in (1, 2, 3):
            for n in range(1, 5):
                files[f"mail/User{user}/In_{n:05d}.mai"] = message(n)
            files[f"mail/User{user}/Archive/In_00001.mai"] = message(9)
        cls.daemon, cls.port = imap_daemon(["one", "two", "three"], files, PASSWORD)
        cls.addClassCleanup(cls.daemon.close)

    def scratch(self):
        folder = tempfile.mkdtemp(prefix="ixta-sync-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        return folder

    def server_files(self, user, folder=""):
        return sorted(glob.glob(os.path.join(self.daemon.folder, "mail", f"User{user}", folder, "In_*.mai")))

    def server_messages(self, user):
        found = []
        for path in self.server_files(user):
            with open(path, "rb") as f:
                found.append(f.read())
        return found

    def test_mbsync_both_ways_then_nothing_to_do(self):
        home = self.scratch()
        os.makedirs(os.path.join(home, "mail"))
        config = os.path.join(home, "mbsyncrc")
        with open(config, "w") as f:
            f.write(f"""IMAPAccount ixta
Host {LOOPBACK}
Port {self.port}
User one
Pass {PASSWORD}
SSLType None
AuthMechs LOGIN

IMAPStore remote
Account ixta

MaildirStore local
Path {home}/mail/
Inbox {home}/mail/INBOX
SubFolders Verbatim

Channel sync
Far :remote:
Near :local:
Patterns *
Create Both
Expunge Both
SyncState *
Sync All
""")
        run(["mbsync", "-c", config, "-a"])
        # mbsync keeps messages with the local line ends and may add its own
        # tracking header.
        local = [re.sub(rb"X-TUID: [^\n]*\n", b"", m) for m in maildir_messages(os.path.join(home, "mail"))]
        self.assertEqual(sorted(local), sorted(message(n).replace(b"\r\n", b"\n") for n in (1, 2, 3, 4, 9)))

        # A flag set locally goes up to the server.
        inbox = os.path.join(home, "mail", "INBOX")
        cur = os.path.join(inbox, "cur")
        name = sorted(os.listdir(os.path.join(inbox, "new")))[0]
        os.rename(os.path.join(inbox, "new", name), os.path.join(cur, name.split(":2,")[0] + ":2,F"))
        # A message written locally goes up to the server, once.
        uploaded = b"From: local@example.org\nSubject: written here\nMessage-ID: <local@ixta.test>\n\nlocal body\n"
        with open(os.path.join(inbox, "new", "1700000000.local.ixta"), "wb") as f:
            f.write(uploaded)
        run(["mbsync", "-V", "-c", config, "-a"])
        on_server = self.server_messages(1)
        self.assertEqual([m for m in on_server if b"Subject: written here" in m and b"local body" in m], [on_server[-1]])
        flagged = subprocess.run(["curl", "-s", "-u", f"one:{PASSWORD}", f"imap://{LOOPBACK}:{self.port}/INBOX",
                                  "-X", "SEARCH FLAGGED"], capture_output=True, timeout=30).stdout
        self.assertRegex(flagged, rb"\* SEARCH \d")

        # Then there is nothing to do.
        before = sorted(glob.glob(os.path.join(home, "mail", "**", "*"), recursive=True))
        result = run(["mbsync", "-V", "-c", config, "-a"])
        self.assertEqual(sorted(glob.glob(os.path.join(home, "mail", "**", "*"), recursive=True)), before)
        self.assertEqual(len(self.server_files(1)), 5)
        self.assertNotIn(b"error", result.stderr.lower())
        self.assertNotIn(b"extraneous", result.stderr.lower())
        local = maildir_messages(os.path.join(home, "mail"))
        self.assertEqual(sum(b"Subject: written here" in m for m in local), 1)
        self.assertEqual(len(local), 6)

    def test_offlineimap_twice(self):
        home = self.scratch()
        config = os.path.join(home, "offlineimaprc")
        with open(config, "w") as f:
            f.write(f"""[general]
accounts = ixta
metadata = {home}/meta

[Account ixta]
localrepository = local
remoterepository = remote

[Repository local]
type = Maildir
localfolders = {home}/mail

[Repository remote]
type = IMAP
remotehost = {LOOPBACK}
remoteport = {self.port}
remoteuser = two
remotepass = {PASSWORD}
ssl = no
starttls = no
""")
        command = ["offlineimap", "-c", config, "-o", "-u", "basic"]
        run(command)
        # offlineimap keeps messages with the local line ends.
        first = sorted(maildir_messages(os.path.join(home, "mail")))
        self.assertEqual(first, sorted(message(n).replace(b"\r\n", b"\n") for n in (1, 2, 3, 4, 9)))
        # A message written locally goes up once; then nothing changes.
        with open(os.path.join(home, "mail", "INBOX", "new", "1700000000.local.ixta"), "wb") as f:
            f.write(b"From: local@example.org\nSubject: written here\nMessage-ID: <local2@ixta.test>\n\nlocal body\n")
        run(command)
        second = sorted(maildir_messages(os.path.join(home, "mail")))
        run(command)
        self.assertEqual(sorted(maildir_messages(os.path.join(home, "mail"))), second)
        self.assertEqual(len(second), 6)
        on_server = self.server_messages(2)
        self.assertEqual(len(on_server), 5)
        self.assertEqual(sum(b"Subject: written here" in m for m in on_server), 1)

    def test_fetchmail_keeps_messages_on_the_server(self):
        home = self.scratch()
        out = os.path.join(home, "delivered")
        rc = os.path.join(home, "fetchmailrc")
        with open(rc, "w") as f:
            f.write(f'poll {LOOPBACK} service {self.port} protocol IMAP auth password\n'
                    f'  user "three" password "{PASSWORD}" keep fetchall sslproto "" no sslcertck\n'
                    f'  mda "cat >> {out}"\n')
        os.chmod(rc, 0o600)
        command = ["fetchmail", "-f", rc, "--nosyslog", "-N", "-i", os.path.join(home, "ids")]
        env = dict(os.environ, HOME=home)
        run(command, env=env)
        with open(out, "rb") as f:
            delivered = f.read()
        for n in range(1, 5):
            self.assertEqual(delivered.count(f"Subject: sync {n}\r\n".encode().replace(b"\r", b"")) +
                             delivered.count(f"Subject: sync {n}\r\n".encode()), 1, delivered[:300])
        self.assertEqual(len(self.server_files(3)), 4)


if __name__ == "__main__":
    unittest.main()
