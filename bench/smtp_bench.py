#!/usr/bin/env python3
"""Measures local delivery through the SMTP server of Ixtad beside Postfix.

Usage: bench/smtp_bench.py build/server/Ixtad [rounds]
       bench/smtp_bench.py build/server/Ixtad full [messages in the mailbox]

Both servers run on the core in IXTA_BENCH_CORE (0 unless set); the client,
smtp-source, runs on IXTA_BENCH_CLIENT_CORES (every other core unless set).
Each client session sends one message after another over one connection to
a local mailbox.

Default: 1 KB messages over 20 and over 1 session, 100 KB over 20 sessions,
against Ixtad and against Postfix in turn, three rounds (unless given);
prints messages/s and the ratio Ixtad/Postfix per round. Ixtad answers a
message only once its file and index row are on disk, so its rate is the
number sent over the time to the last answer. Postfix answers once its queue
file is synced and delivers afterwards, so its rate is the number sent over
the time until the last one is in the Maildir (as synced by its virtual
delivery agent); its rate of answers alone is printed beside it.

"full": 1 KB messages over 1 and over 20 sessions into an empty mailbox and
into one already holding 50,000 messages (files and index rows), three
rounds interleaved; prints messages/s, the ratio full/empty and the daemon's
CPU time per message, which a busy machine disturbs less than the rate.

Postfix is not installed, since its package starts a system mail service:
the package is fetched with apt-get download and unpacked, and runs from
there with a configuration folder of its own on a loopback port. Its mail
system user is Debian's "mail" account. There are no thresholds.
"""
import imaplib
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

from benchtools import (bench_core, client_cores, cpu_seconds, free_port, interleaved_rounds, pinned, start_ixtad,
                        stop, unpacked_peer, wait_for_port)

SENDER = "a@b.example"
RECIPIENT = "bench@ixta.test"
# Accounts of a Debian base system for Postfix's own user and its setgid
# group: the two must differ in group, and the group must differ from that
# of "nobody", Postfix's default_privs.
PEER_USER, PEER_GROUP = "mail", "users"
# (label, message size, sessions, messages per measurement)
ROWS = [("1 KB, 20 sessions", 1000, 20, 2000), ("1 KB, 1 session", 1000, 1, 300),
        ("100 KB, 20 sessions", 100000, 20, 500)]
DELIVERY_LIMIT = 600.0


def ixtad_ini(port, imap_port=0):
    return (f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n[PORTNUMBERS]\nSmtpServerPort={port}\n"
            f"ImapServerPort={imap_port}\nConfigPort={free_port()}\n\n[127.0.0.1]\nSmtpServer=1\n"
            f"ImapServer={1 if imap_port else 0}\n\n[ALLGEMEIN]\nNoBruteForce=1\n\n"
            "[MAILPARAMETER]\nMailBaseDir=mail\n\n"
            f"[MAILUSER]\nUser1={RECIPIENT},bench,bench,,1,0,,0,0,0,0\n")


def start_postfix(folder, port):
    """Postfix's master, pinned to the bench core, with a queue, data folder
    and configuration in `folder`; delivers to the Maildir it answers."""
    _, env, root = unpacked_peer("postfix")
    config, queue, data, mail = (os.path.join(folder, name) for name in ("postfix", "queue", "data", "mail"))
    for path in (config, queue, data, mail):
        os.makedirs(path, exist_ok=True)
    shutil.chown(data, PEER_USER, PEER_USER)
    shutil.chown(mail, PEER_USER, PEER_USER)
    account = pwd.getpwnam(PEER_USER)
    with open(os.path.join(config, "main.cf"), "w") as f:
        f.write(f"""compatibility_level = 3.6
queue_directory = {queue}
data_directory = {data}
command_directory = {root}/usr/sbin
daemon_directory = {root}/usr/lib/postfix/sbin
meta_directory = {root}/etc/postfix
shlib_directory = {root}/usr/lib/postfix
mail_owner = {PEER_USER}
setgid_group = {PEER_GROUP}
myhostname = peer.ixta.test
mydestination =
mynetworks = 127.0.0.0/8
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
alias_maps =
alias_database =
virtual_mailbox_domains = ixta.test
virtual_mailbox_base = {mail}
virtual_mailbox_maps = static:bench/
virtual_uid_maps = static:{account.pw_uid}
virtual_gid_maps = static:{account.pw_gid}
virtual_minimum_uid = {account.pw_uid}
maillog_file = {folder}/postfix.log
maillog_file_prefixes = {folder}
import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C LD_LIBRARY_PATH
""")
    # Debian's services without chroot; nothing that would leave the machine.
    services = ["pickup unix n - n 60 1 pickup", "cleanup unix n - n - 0 cleanup", "qmgr unix n - n 300 1 qmgr",
                "rewrite unix - - n - - trivial-rewrite", "bounce unix - - n - 0 bounce",
                "defer unix - - n - 0 bounce", "trace unix - - n - 0 bounce", "verify unix - - n - 1 verify",
                "flush unix n - n 1000? 0 flush", "proxymap unix - - n - - proxymap", "smtp unix - - n - - smtp",
                "showq unix n - n - - showq", "error unix - - n - - error", "retry unix - - n - - error",
                "discard unix - - n - - discard", "virtual unix - n n - - virtual",
                "anvil unix - - n - 1 anvil", "scache unix - - n - 1 scache",
                "postlog unix-dgram n - n - 1 postlogd"]
    with open(os.path.join(config, "master.cf"), "w") as f:
        f.write("\n".join([f"127.0.0.1:{port} inet n - n - - smtpd", *services]) + "\n")
    postfix = os.path.join(root, "usr", "sbin", "postfix")
    # "check" makes the queue's folders with their owners.
    subprocess.run([postfix, "-c", config, "check"], env=env, check=True, capture_output=True, timeout=60)
    master = os.path.join(root, "usr", "lib", "postfix", "sbin", "master")
    process = subprocess.Popen(pinned([master, "-d", "-c", config]), env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    return process, os.path.join(mail, "bench", "new")


def send(port, size, sessions, count):
    """Seconds smtp-source takes for `count` messages of `size` bytes over
    `sessions` connections at once, each kept for all of its messages."""
    _, env, root = unpacked_peer("postfix")
    command = [os.path.join(root, "usr", "sbin", "smtp-source"), "-d", "-s", str(sessions), "-m", str(count),
               "-l", str(size), "-f", SENDER, "-t", RECIPIENT, f"127.0.0.1:{port}"]
    start = time.monotonic()
    subprocess.run(pinned(command, client_cores()), env=env, check=True, capture_output=True)
    return time.monotonic() - start, start


def files_in(folder):
    try:
        return len(os.listdir(folder))
    except FileNotFoundError:
        return 0


def set_aside(folder, make_anew=True):
    """Moves a mailbox folder out of the way for the next measurement; it is
    deleted with the rest at the end. Deleting thousands of files right
    before a measurement would slow it: a file system without a journal
    keeps freed inodes from reuse for a few seconds and searches past them."""
    if os.path.isdir(folder):
        os.rename(folder, f"{folder}.spent{time.monotonic_ns()}")
    if make_anew:
        os.makedirs(folder)


class Ixtad:
    def __init__(self, binary, folder, imap=False):
        self.port, self.imap_port = free_port(), free_port() if imap else 0
        self.mailbox = os.path.join(folder, "mail", "User1")
        os.makedirs(self.mailbox, exist_ok=True)
        self.process = start_ixtad(binary, folder, ixtad_ini(self.port, self.imap_port), bench_core())
        if not wait_for_port(self.port):
            raise RuntimeError("Ixtad did not open its port")

    def rate(self, size, sessions, count):
        set_aside(self.mailbox)
        elapsed, _ = send(self.port, size, sessions, count)
        stored = sum(1 for name in os.listdir(self.mailbox) if name.startswith("In_"))
        if stored != count:
            print(f"  Ixtad stored {stored} of {count} messages", flush=True)
        return count / elapsed


class Postfix:
    def __init__(self, folder):
        self.port = free_port()
        self.process, self.maildir = start_postfix(folder, self.port)
        if not wait_for_port(self.port):
            raise RuntimeError("Postfix did not open its port")
        self.answered = {}  # (size, sessions) -> the rate of answers of each measurement

    def rate(self, size, sessions, count):
        # Postfix makes the Maildir anew with its first delivery.
        set_aside(os.path.dirname(self.maildir), make_anew=False)
        elapsed, start = send(self.port, size, sessions, count)
        self.answered.setdefault((size, sessions), []).append(count / elapsed)
        while files_in(self.maildir) < count and time.monotonic() - start < DELIVERY_LIMIT:
            time.sleep(0.01)
        delivered = files_in(self.maildir)
        if delivered != count:
            print(f"  Postfix delivered {delivered} of {count} messages", flush=True)
        return delivered / (time.monotonic() - start)


def main_peer(binary, rounds):
    folder = tempfile.mkdtemp(prefix="ixta-smtp-bench-")
    # Postfix's processes run as its own user, which has to reach its folders.
    os.chmod(folder, 0o755)
    ours = peer = None
    try:
        ours = Ixtad(binary, os.path.join(folder, "ixtad"))
        peer = Postfix(os.path.join(folder, "postfix"))
        for server in (ours, peer):  # processes and threads started before the first count
            server.rate(1000, 20, 100)
        peer.answered.clear()
        servers = {"ours": ours, "peer": peer}
        figures = interleaved_rounds(rounds, ROWS, lambda row, which: servers[which].rate(*row[1:]))
        print(f"core {bench_core()}; Postfix's rate counts to the last delivery, its rate of answers beside it")
        print(f"{'row':<22} {'round':>5} {'Ixtad':>8} {'Postfix':>8} {'ratio':>6} {'answers':>8}  messages/s")
        for row in ROWS:
            answered = peer.answered[row[1], row[2]]
            for number, (theirs, mine) in enumerate(figures[row], 1):
                print(f"{row[0]:<22} {number:>5} {mine:>8.1f} {theirs:>8.1f} {mine / theirs:>6.2f} "
                      f"{answered[number - 1]:>8.1f}", flush=True)
    finally:
        stop(ours.process if ours else None)
        stop(peer.process if peer else None)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def fill_mailbox(mailbox, count, imap_port):
    """`count` messages as files, given their index rows by one SELECT."""
    body = b"Subject: filler\r\n\r\n" + b"x" * 998 + b"\r\n"
    for n in range(1, count + 1):
        with open(os.path.join(mailbox, f"In_{n:05d}.mai"), "wb") as f:
            f.write(body)
    imap = imaplib.IMAP4("127.0.0.1", imap_port, timeout=600)
    imap.login("bench", "bench")
    imap.select("INBOX")
    imap.logout()


def main_full(binary, count):
    folder = tempfile.mkdtemp(prefix="ixta-smtp-bench-")
    ours = None
    loads = [(1, 300), (20, 2000)]
    try:
        ours = Ixtad(binary, folder, imap=True)
        print(f"1 KB messages into an empty mailbox / one holding {count}, core {bench_core()}", flush=True)
        for round_ in range(1, 4):
            rates, cpu = {}, {}
            for filled in (0, count):
                set_aside(ours.mailbox)
                if filled:
                    fill_mailbox(ours.mailbox, filled, ours.imap_port)
                for sessions, messages in loads:
                    before = cpu_seconds(ours.process.pid)
                    rates[filled, sessions] = messages / send(ours.port, 1000, sessions, messages)[0]
                    cpu[filled, sessions] = (cpu_seconds(ours.process.pid) - before) * 1000 / messages
            for sessions, _ in loads:
                empty, full = rates[0, sessions], rates[count, sessions]
                print(f"  round {round_}, {sessions:>2} session(s): {empty:.1f} / {full:.1f} messages/s, "
                      f"ratio {full / empty:.2f}; CPU {cpu[0, sessions]:.2f} / {cpu[count, sessions]:.2f} ms "
                      "a message", flush=True)
    finally:
        stop(ours.process if ours else None)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "full":
        return main_full(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 50000)
    return main_peer(binary, int(sys.argv[2]) if len(sys.argv) > 2 else 3)


if __name__ == "__main__":
    sys.exit(main())
