"""One daemon per program folder: a second copy started in the folder of a
running one ends before it touches the folder's files. The proxy cache's
index names the file it found damaged, and a proxy that could not open its
port leaves the index closed."""
import hashlib
import os
import shutil
import smtplib
import socket
import struct
import subprocess
import tempfile
import unittest

from ixta import LOOPBACK, STOP_TIMEOUT, Daemon, adapter_ini, free_port, wait_until

CACHE = "cache"
INDEX = os.path.join(CACHE, "Cache.idx")


def store_ini(proxy_port, smtp_port):
    """The proxy with its disk cache and SMTP into a local mailbox: the cache
    index, the registry value "CIndex", the mail store and its index, and the logs."""
    return adapter_ini({"ProxyServerPort": proxy_port, "SmtpServerPort": smtp_port}, ["ProxyServer", "SmtpServer"],
                       f"""[PROXYSERVER]
AllowDisallow=1
UseCache=1
CacheDir={CACHE}
MaxFileSizeInCache=1

[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
User1=demo@ixta.test,demo,demo,,1,0,,0,0,0,0
""")


def snapshot(folder):
    """Every file below the folder with a digest of its bytes, its inode and
    modification time, but for the lock file, which each start opens, and the
    logs, which the running copy goes on writing (a late trace line); what a
    second copy would log is looked for in them by its words."""
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            relative = os.path.relpath(path, folder)
            if relative == "Ixtad.lock" or relative.startswith("Logfiles" + os.sep):
                continue
            status = os.stat(path)
            with open(path, "rb") as f:
                found[relative] = (hashlib.sha256(f.read()).hexdigest(), status.st_ino, status.st_mtime_ns)
    return found


class SecondCopyTest(unittest.TestCase):
    def setUp(self):
        self.proxy_port, self.smtp_port = free_port(), free_port()
        self.daemon = Daemon(store_ini(self.proxy_port, self.smtp_port), {f"{CACHE}/.keep": "", "mail/User1/.keep": ""})
        self.addCleanup(self.daemon.close)
        self.other_locks = tempfile.mkdtemp(prefix="ixta-e2e-locks-")
        self.addCleanup(shutil.rmtree, self.other_locks, True)
        self.daemon.start()
        with smtplib.SMTP(LOOPBACK, self.smtp_port, timeout=30) as smtp:
            smtp.sendmail("someone@example.org", ["demo@ixta.test"], "Subject: kept\r\n\r\nhello\r\n")

    def second_copy(self, switch, env):
        """Runs a second copy in the daemon's folder; answers (exit code, what it printed)."""
        env = {**os.environ, "IXTA_LOCK_DIR": self.daemon.folder, **env}
        env.pop("NOTIFY_SOCKET", None)
        done = subprocess.run([self.daemon.binary, switch], cwd=self.daemon.folder, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=STOP_TIMEOUT)
        return done.returncode, (done.stdout + done.stderr).decode("latin-1")

    def test_second_copy_ends_without_touching_the_running_copys_files(self):
        # The delivery is on disk and its log line written before the look.
        self.assertTrue(self.daemon.wait_for_log("someone@example.org demo@ixta.test local", "Smtp.log"),
                        self.daemon.log("Smtp.log"))
        self.assertTrue(os.path.exists(os.path.join(self.daemon.folder, "mail", "User1", "Mail3.db")))
        self.assertTrue(os.path.exists(os.path.join(self.daemon.folder, INDEX)))
        before = snapshot(self.daemon.folder)
        pid = str(self.daemon.process.pid)
        # In the console, detached, and with another lock folder (the folder
        # decides, not IXTA_LOCK_DIR).
        for switch, env in (("-d", {}), ("-f", {}), ("-d", {"IXTA_LOCK_DIR": self.other_locks})):
            with self.subTest(switch=switch, env=env):
                code, output = self.second_copy(switch, env)
                self.assertEqual(code, 1, output)
                self.assertIn(f"Ixtad already runs in {self.daemon.folder} (process {pid}) and holds its files; "
                              "this copy ends without opening them.", output)
                self.assertEqual(snapshot(self.daemon.folder), before)
        # A copy that opened its services would have logged their ports in use.
        self.assertNotIn("10048", self.daemon.log())
        self.assertEqual(self.daemon.log().count("Server gestartet"), 1)
        self.assertIsNone(self.daemon.process.poll())
        # The running copy closes its index cleanly, and its next start takes it as it is.
        self.assertEqual(self.daemon.stop(), 0)
        self.daemon.start()
        self.assertEqual(self.daemon.stop(), 0)
        for line in ("File corrupted", "Cache-Index", "cache index"):
            self.assertNotIn(line, self.daemon.log())


class CacheIndexFileTest(unittest.TestCase):
    def run_daemon(self, ini, files):
        """Starts and stops a daemon; answers it, its "Server.log" and its "Registry.dat"."""
        daemon = Daemon(ini, files)
        self.addCleanup(daemon.close)
        daemon.start()
        self.assertEqual(daemon.stop(), 0)
        with open(os.path.join(daemon.folder, "Registry.dat"), "rb") as f:
            return daemon, daemon.log(), f.read()

    def test_damaged_index_is_named_with_its_file_and_made_anew(self):
        # A header whose data would start inside the header itself.
        damaged = struct.pack("<III", 0, 0, 0) + b"FMGR" + bytes(64)
        daemon, log, registry = self.run_daemon(store_ini(free_port(), free_port()), {INDEX: damaged})
        self.assertIn(f'File corrupted: "{INDEX}"', log)
        self.assertIn(b"CIndex=0", registry)
        with open(os.path.join(daemon.folder, INDEX), "rb") as f:
            self.assertNotEqual(f.read(), damaged)

    def test_proxy_whose_port_is_taken_leaves_the_cache_index_closed(self):
        # Another program holds the proxy's port; the mail service starts.
        with socket.socket() as holder:
            holder.bind((LOOPBACK, 0))
            holder.listen()
            ini = store_ini(holder.getsockname()[1], free_port())
            _, log, registry = self.run_daemon(ini, {f"{CACHE}/.keep": "", "mail/User1/.keep": ""})
        self.assertIn("Proxy-Port", log)
        # Not left marked open, which would throw the index away at the next start.
        self.assertNotIn(b"CIndex=1", registry)


if __name__ == "__main__":
    unittest.main()
