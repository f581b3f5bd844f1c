#!/usr/bin/env python3
"""Compares IMAP sessions of Ixtad with Dovecot, both on loopback.

Usage: bench/imap_bench.py build/server/Ixtad [clients] [seconds]
       bench/imap_bench.py build/server/Ixtad fetch [messages]
       bench/imap_bench.py build/server/Ixtad copy [messages]
       bench/imap_bench.py build/server/Ixtad search [messages]
       bench/imap_bench.py build/server/Ixtad select [messages ...]
       bench/imap_bench.py build/server/Ixtad seen [messages] [--strace]
       bench/imap_bench.py build/server/Ixtad first-select [fresh|settled|cold] [--before OTHER]
                           [--undated] [--size BYTES] [--strace] [messages ...]
N imaplib clients (8 unless given) each loop LOGIN, SELECT, APPEND of a 2 KB
message, EXPUNGE, LOGOUT for the given time (10 s unless given), first against
Ixtad, then against Dovecot with a configuration of its own on another port.
Prints commands/s (five commands a round); there are no thresholds. Dovecot's
packages are fetched with apt-get download and unpacked on first use
(installing them would start the system service); it runs in a mount
namespace of its own in which the unpacked /usr lies over the system's.
Both servers run on the core in IXTA_BENCH_CORE (0 unless set); the daemon
runs in its normal mode ("-f"), not in the console's debug mode.

"fetch": a mailbox of 2,000 multipart messages (unless given) is written into
each server's store; then one client times FETCH 1:* (FLAGS ENVELOPE
BODYSTRUCTURE) twice (the second from the cache), BODY.PEEK[] of every
message (five times), five SEARCH forms, and a first mbsync (isync) of the mailbox into an
empty Maildir. Three rounds, the servers interleaved (the one that starts
alternates), each started with no index of the mailbox; prints messages/s
and MB/s of each and the ratio Ixtad/Dovecot (above 1: Ixtad is faster).

"copy": the same kind of mailbox, 5,000 messages unless given; both servers
run at once, and one client of each times COPY 1:* into a new mailbox (every
copy durable before the OK) in three interleaved rounds (the one that starts
alternates). Prints seconds, messages/s and the ratio Ixtad/Dovecot of the
rates (above 1: Ixtad is faster).

"search": the mailbox of "fetch", 10,000 messages unless given; after a
first SELECT one client times SEARCH SUBJECT twice (the second may use what
the first kept), SEARCH FROM and SEARCH BODY, each server started anew with
no index, in three interleaved rounds; prints messages/s of each, the ratio
Ixtad/Dovecot, and the time of Ixtad's repeated search over its first.

"first-select": Ixtad alone (and the build given with --before, another
daemon program, say one of main), the first SELECT of mailboxes of 1,000 and
10,000 small messages (or the counts given) with no index, in three rounds,
the builds interleaved (the one that starts alternates). "fresh" (the
default) writes the files and starts the daemon at once, as "select" does,
so that the index's first synced commit also writes the new files out;
"settled" writes them once, syncs them and waits a moment before each
start; "cold" also drops the kernel's page cache before each start (as
root). The messages carry a "Received:" date, as delivered mail does;
--undated leaves it out (their date is then the file's); --size pads
the body to give messages of that many bytes. Prints the SELECT's
milliseconds, the daemon's CPU time in it (in clock ticks of 10 ms) and,
from /proc/PID/io, its read calls, bytes read and bytes read from the disk;
with --strace one more SELECT of each build runs under "strace -c -w -f"
(not timed) and prints its system call counts and the time of fdatasync.

"seen": the mailbox of "fetch", 2,000 messages unless given, on both
servers, each started anew with no index, in three interleaved rounds;
three passes each clear \\Seen (untimed) and time FETCH 1:* BODY[], which
marks every message \\Seen, then BODY.PEEK[] of the same, which marks
nothing; prints the milliseconds of each and the ratio Ixtad/Dovecot of the
rates. With --strace one more pass of Ixtad's BODY[] runs under "strace -c
-f" (not timed) and prints its system calls, fsync and fdatasync among them.

"select": mailboxes of 1,000 and 10,000 small messages (or the counts
given: 99,999 takes minutes to write and to index). Each server times the first SELECT after it starts with no index
of the mailbox, then SELECT of the unchanged mailbox (the median of 20).
Three rounds, the servers interleaved (the one that starts alternates);
prints each time and the ratio Ixtad/Dovecot of the rates (above 1: Ixtad
is faster).
"""
import base64
import imaplib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import benchtools  # noqa: E402
from benchtools import (cpu_seconds, free_port, in_turn, over_unpacked_usr, pinned, stop, tree_cpu_seconds,  # noqa: E402
                        unpacked_peer, wait_for_port)

# Dovecot's mail belongs to this user of every Debian system.
MAIL_USER = "mail"
MESSAGE = b"From: a@bench.test\r\nSubject: bench\r\n\r\n" + b"x" * 2000 + b"\r\n"


class DetachedDaemon:
    """The daemon started in its normal mode ("-f": detached, no debug
    output), which forks and lets its first process end: the one left is
    found by its program file, a copy of its own in the bench folder. Answers
    what `stop` and the CPU counts ask of a process."""

    def __init__(self, program, command, **popen):
        subprocess.run(command, check=False, timeout=30, **popen)
        self.pid = None
        for _ in range(100):
            self.pid = self._find(program)
            if self.pid:
                break
            time.sleep(0.05)

    @staticmethod
    def _find(program):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/exe") == program:
                        return int(entry)
                except OSError:
                    pass
        return None

    def _alive(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def send_signal(self, number):
        if self.pid:
            os.kill(self.pid, number)

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def wait(self, timeout=None):
        deadline = time.monotonic() + (timeout if timeout is not None else 3600)
        while self.pid and self._alive():
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired("Ixtad", timeout)
            time.sleep(0.05)


def start_ixtad(binary, folder, port):
    """The daemon in its normal mode, as an installed one runs (no console
    copy of its logs; its protocol logs off, as Dovecot logs no protocol
    either)."""
    os.makedirs(os.path.join(folder, "mail", "User1"), exist_ok=True)
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n[PORTNUMBERS]\nImapServerPort={port}\n"
                f"ConfigPort={free_port()}\n\n[127.0.0.1]\nImapServer=1\n\n[ALLGEMEIN]\nNoBruteForce=1\n\n"
                "[LOGFILES]\nImap.log=-1\nImapRaw.log=-1\n\n"
                "[MAILPARAMETER]\nMailBaseDir=mail\n\n[MAILUSER]\nUser1=bench@bench.test,bench,bench,,1,0,,0,0,0,0\n")
    open(os.path.join(folder, "Settings.ini"), "w").close()
    program = os.path.join(folder, "Ixtad")
    shutil.copy(binary, program)
    env = dict(os.environ, IXTA_LOCK_DIR=folder)
    daemon = DetachedDaemon(program, pinned([program, "-f"]), cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return daemon if daemon.pid else None


def start_dovecot(folder, port):
    """Dovecot unpacked from its packages (installing them would start the
    system service), with a configuration of its own, on the bench core. Its
    processes run as users every Debian system has: the mail as "mail"."""
    unpacked_peer("dovecot")
    mail = os.path.join(folder, "dovecot-mail")
    os.makedirs(mail, exist_ok=True)
    shutil.chown(mail, MAIL_USER, MAIL_USER)
    with open(os.path.join(folder, "passwd"), "w") as f:
        f.write(f"bench:{{PLAIN}}bench:::::{mail}\n")
    config = os.path.join(folder, "dovecot.conf")
    with open(config, "w") as f:
        f.write(f"""protocols = imap
listen = 127.0.0.1
base_dir = {folder}/dovecot-run
state_dir = {folder}/dovecot-state
log_path = {folder}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:{mail}
default_login_user = nobody
default_internal_user = daemon
default_internal_group = daemon
mail_uid = {MAIL_USER}
mail_gid = {MAIL_USER}
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = {folder}/passwd
}}
userdb {{
  driver = static
  args = uid={MAIL_USER} gid={MAIL_USER} home={mail}
}}
service imap-login {{
  inet_listener imap {{
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
""")
    # Its programs look for each other, their modules and doveconf at the
    # paths compiled in: the unpacked /usr is laid over the system's for it.
    return subprocess.Popen(over_unpacked_usr("dovecot", pinned(["/usr/sbin/dovecot", "-F", "-c", config])),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def measure(port, clients, seconds):
    rounds, failures = [0], []
    deadline = time.monotonic() + seconds

    def client():
        while time.monotonic() < deadline:
            try:
                imap = imaplib.IMAP4("127.0.0.1", port, timeout=30)
                imap.login("bench", "bench")
                imap.select("INBOX")
                imap.append("INBOX", r"(\Deleted)", None, MESSAGE)
                imap.expunge()
                imap.logout()
                rounds[0] += 1
            except Exception as error:  # counted, the round goes on
                failures.append(error)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return 5 * rounds[0] / (time.monotonic() - start), len(failures)


def bench_message(n):
    attachment = base64.encodebytes(bytes((n * 7 + i) % 256 for i in range(6000))).replace(b"\n", b"\r\n")
    return (f"From: Sender {n} <sender{n}@bench.test>\r\nTo: bench@bench.test\r\n"
            f"Subject: message {n} about {'apples' if n % 3 else 'pears'}\r\n"
            f"Date: Mon, {1 + n % 28:02d} Dec 2026 10:00:00 +0000\r\nMessage-ID: <{n}@bench.test>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\n" + f"line {n}\r\n" * 40 +
            "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n").encode() + attachment + b"--b--\r\n"


def fill_stores(folder, count):
    """The same messages as Ixtad files and as Dovecot Maildir files."""
    ixta = os.path.join(folder, "mail", "User1")
    maildir = os.path.join(folder, "dovecot-mail")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    os.makedirs(ixta, exist_ok=True)
    size = 0
    for n in range(1, count + 1):
        data = bench_message(n)
        size += len(data)
        with open(os.path.join(ixta, f"In_{n:05d}.mai"), "wb") as f:
            f.write(data)
        with open(os.path.join(maildir, "cur", f"{1700000000 + n}.M{n}P1.bench,S={len(data)}:2,"), "wb") as f:
            f.write(data)
    subprocess.run(["chown", "-R", f"{MAIL_USER}:{MAIL_USER}", maildir], check=False)
    return size


def timed(action):
    start = time.monotonic()
    action()
    return time.monotonic() - start


def measure_fetch(port, count, size, folder, name, pid):
    """Rows of (label, rate, unit) for one server with a fresh index."""
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=600)
    imap.login("bench", "bench")
    imap.select("INBOX", readonly=True)
    results = []
    for label in ("FETCH 1:* (FLAGS ENVELOPE BODYSTRUCTURE)", "the same again"):
        seconds = timed(lambda: imap.fetch("1:*", "(FLAGS ENVELOPE BODYSTRUCTURE)"))
        results.append((label, count / seconds, "messages/s"))
    # Five times over, so that the time is long enough to tell; the
    # server's CPU time tells apart from the client's and the machine's load.
    cpu = tree_cpu_seconds(pid)
    seconds = timed(lambda: [imap.fetch("1:*", "(BODY.PEEK[])") for _ in range(5)]) / 5
    cpu = (tree_cpu_seconds(pid) - cpu) / 5
    results.append(("BODY.PEEK[] of all", count / seconds, "messages/s"))
    results.append(("BODY.PEEK[] of all", size / seconds / 1e6, "MB/s"))
    results.append(("BODY.PEEK[] of all, per server CPU second", count / max(cpu, 0.001), "messages/s"))
    for criteria in ("UNSEEN", "FROM sender1", "SUBJECT pears", "OR SINCE 20-Dec-2026 LARGER 9000",
                     "BODY \"line 1999\""):
        seconds = timed(lambda: imap.search(None, criteria))
        results.append((f"SEARCH {criteria}", count / seconds, "messages/s"))
    imap.logout()
    if shutil.which("mbsync"):
        home = tempfile.mkdtemp(prefix=f"mbsync-{name}-", dir=folder)
        os.makedirs(os.path.join(home, "mail"))
        config = os.path.join(home, "rc")
        with open(config, "w") as f:
            f.write(f"IMAPAccount a\nHost 127.0.0.1\nPort {port}\nUser bench\nPass bench\nSSLType None\n"
                    "AuthMechs LOGIN\n\nIMAPStore r\nAccount a\n\n"
                    f"MaildirStore l\nPath {home}/mail/\nInbox {home}/mail/INBOX\n\n"
                    "Channel c\nFar :r:\nNear :l:\nSync Pull\nCreate Near\nSyncState *\n")
        seconds = timed(lambda: subprocess.run(["mbsync", "-q", "-c", config, "c"], check=False))
        results.append(("first mbsync", count / seconds, "messages/s"))
    return results


def interleaved_round(binary, folder, round_, measure):
    """Each server started anew with no index of the mailbox, the one that
    starts alternating by round; what `measure(port, name, pid)` answered, by name."""
    servers = (("Ixtad", lambda p: start_ixtad(binary, folder, p)), ("Dovecot", lambda p: start_dovecot(folder, p)))
    results = {}
    for name, starter in in_turn(servers, round_):
        forget_indexes(folder)
        port = free_port()
        process = starter(port)
        if process is None:
            print(f"{name}: not installed, skipped")
            continue
        try:
            if wait_for_port(port):
                results[name] = measure(port, name, process.pid)
            else:
                print(f"{name}: no port opened")
        finally:
            stop(process)
    return results


def rounds_on_filled_stores(binary, count, rounds, measure, report):
    """Both servers' stores filled with `count` messages, then `rounds`
    interleaved rounds: measure(port, name, pid, folder, size) gives one
    server's rows, report(round, ours, theirs) prints the round."""
    folder = tempfile.mkdtemp(prefix="imap-bench-")
    os.chmod(folder, 0o755)
    try:
        size = fill_stores(folder, count)
        print(f"{count} messages, {size / 1e6:.1f} MB", flush=True)
        for round_ in range(1, rounds + 1):
            results = interleaved_round(binary, folder, round_,
                                        lambda port, name, pid: measure(port, name, pid, folder, size))
            if len(results) == 2:
                report(round_, results["Ixtad"], results["Dovecot"])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main_fetch(binary, count, rounds=3):
    """Three interleaved rounds; every row's rate and the ratio Ixtad/Dovecot
    (above 1: Ixtad is faster)."""
    def report(round_, ours_rows, their_rows):
        for (label, ours, unit), (_, theirs, _) in zip(ours_rows, their_rows):
            print(f"  round {round_}: {label:<42} Ixtad {ours:9.1f}  Dovecot {theirs:9.1f}  "
                  f"ratio {ours / theirs:5.2f}  {unit}", flush=True)

    rounds_on_filled_stores(binary, count, rounds,
                            lambda port, name, pid, folder, size: measure_fetch(port, count, size, folder, name, pid),
                            report)


def searches(count):
    """(label, criteria) of the searches timed, in order: the BODY text is
    on one line of the last message but one."""
    return (("SEARCH SUBJECT pears", "SUBJECT pears"), ("the same again", "SUBJECT pears"),
            ("SEARCH FROM sender7", "FROM sender7"), (f"SEARCH BODY \"line {count - 1}\"", f"BODY \"line {count - 1}\""))


def measure_search(port, count):
    """(label, seconds, numbers found) of each search, after a first SELECT (untimed)."""
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=600)
    imap.login("bench", "bench")
    imap.select("INBOX")
    results = []
    for label, criteria in searches(count):
        found = []
        seconds = timed(lambda: found.append(imap.search(None, criteria)[1][0].split()))
        if not found[0]:
            raise RuntimeError(f"{criteria}: no message found")
        results.append((label, seconds, found[0]))
    imap.logout()
    return results


def main_search(binary, count, rounds=3):
    """The searches of SEARCHES on both servers, each started anew with no
    index of the mailbox, in interleaved rounds (the one that starts
    alternates); messages/s of each and the ratio Ixtad/Dovecot."""
    def report(round_, ours_rows, their_rows):
        for (label, ours, found), (_, theirs, expected) in zip(ours_rows, their_rows):
            # The sequence numbers differ (Dovecot numbers in the order it listed its
            # files): the counts must agree.
            same = "" if len(found) == len(expected) else f"  (found {len(found)}, Dovecot {len(expected)})"
            print(f"  round {round_}: {label:<28} Ixtad {count / ours:9.0f}  Dovecot {count / theirs:9.0f}  "
                  f"ratio {theirs / ours:5.2f}  messages/s{same}", flush=True)
        first, again = ours_rows[0][1], ours_rows[1][1]
        print(f"  round {round_}: Ixtad's repeated header search took {again / first:.2f} of the first", flush=True)

    rounds_on_filled_stores(binary, count, rounds, lambda port, name, pid, folder, size: measure_search(port, count),
                            report)


def copy_session(port):
    """A session with INBOX selected (the first SELECT, untimed, indexes it)."""
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=600)
    imap.login("bench", "bench")
    imap.select("INBOX")
    return imap


def timed_copy(imap, target, count):
    """Seconds of COPY 1:* into a new mailbox, which must then hold `count` messages."""
    imap.create(target)
    status = []
    seconds = timed(lambda: status.append(imap.copy("1:*", target)[0]))
    _, data = imap.status(target, "(MESSAGES)")
    if status[0] != "OK" or f"MESSAGES {count})" not in data[0].decode():
        raise RuntimeError(f"COPY into {target}: {status[0]}, {data[0].decode()}")
    return seconds


def main_copy(binary, count, rounds=3):
    """COPY 1:* of the same mailbox into a new mailbox per round, on both
    servers at once, interleaved (the one that starts alternates)."""
    folder = tempfile.mkdtemp(prefix="imap-bench-")
    os.chmod(folder, 0o755)
    processes = []
    try:
        size = fill_stores(folder, count)
        print(f"{count} messages, {size / 1e6:.1f} MB: COPY 1:* into a new mailbox", flush=True)
        sessions = {}
        for name, starter in (("Ixtad", lambda p: start_ixtad(binary, folder, p)),
                              ("Dovecot", lambda p: start_dovecot(folder, p))):
            port = free_port()
            processes.append(starter(port))
            if not wait_for_port(port):
                raise RuntimeError(f"{name}: no port opened")
            sessions[name] = copy_session(port)
        for round_ in range(1, rounds + 1):
            seconds = {}
            for name in in_turn(sessions, round_):
                seconds[name] = timed_copy(sessions[name], f"Copies{round_}", count)
            print(f"  round {round_}: " + ", ".join(f"{name} {t:.2f} s ({count / t:.0f} messages/s)"
                                                  for name, t in seconds.items())
                  + f"; ratio Ixtad/Dovecot {seconds['Dovecot'] / seconds['Ixtad']:.2f}", flush=True)
        for imap in sessions.values():
            imap.logout()
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)


SMALL_MESSAGE = b"From: a@bench.test\r\nSubject: select\r\n\r\n" + b"x" * 200 + b"\r\n"


def fill_small(folder, count):
    """`count` small messages as Ixtad files and as Dovecot Maildir files."""
    ixta = os.path.join(folder, "mail", "User1")
    maildir = os.path.join(folder, "dovecot-mail")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    os.makedirs(ixta, exist_ok=True)
    for n in range(1, count + 1):
        with open(os.path.join(ixta, f"In_{n:05d}.mai"), "wb") as f:
            f.write(SMALL_MESSAGE)
        with open(os.path.join(maildir, "cur", f"{1700000000 + n}.M{n}P1.bench,S={len(SMALL_MESSAGE)}:2,"),
                  "wb") as f:
            f.write(SMALL_MESSAGE)
    subprocess.run(["chown", "-R", f"{MAIL_USER}:{MAIL_USER}", maildir], check=False)


def forget_indexes(folder):
    """Each server's index of the mailbox goes, so its next SELECT is a first one."""
    for path in (os.path.join(folder, "mail", "User1", "Mail3.db"),):
        if os.path.exists(path):
            os.remove(path)
    maildir = os.path.join(folder, "dovecot-mail")
    for name in os.listdir(maildir) if os.path.isdir(maildir) else []:
        if name.startswith("dovecot"):
            os.remove(os.path.join(maildir, name))


def measure_select(port, repeats=20):
    """Seconds of the first SELECT and the median of `repeats` later ones."""
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=600)
    imap.login("bench", "bench")
    first = timed(lambda: imap.select("INBOX"))
    # The first SELECT changed the index (rows, \\Recent): the mailbox counts
    # as unchanged once that is a moment past.
    imap.select("INBOX")
    time.sleep(1)
    times = sorted(timed(lambda: imap.select("INBOX")) for _ in range(repeats))
    imap.logout()
    return first, times[len(times) // 2]


def main_select(binary, counts):
    for count in counts:
        folder = tempfile.mkdtemp(prefix="imap-bench-")
        os.chmod(folder, 0o755)
        try:
            fill_small(folder, count)
            print(f"{count} messages: first SELECT / SELECT of the unchanged mailbox", flush=True)
            for round_ in range(1, 4):
                results = interleaved_round(binary, folder, round_, lambda port, name, pid: measure_select(port))
                line = f"  round {round_}: " + ", ".join(
                    f"{name} {first * 1000:.0f} ms / {again * 1000:.2f} ms" for name, (first, again) in results.items())
                if len(results) == 2:
                    (f1, a1), (f2, a2) = results["Ixtad"], results["Dovecot"]
                    line += f"; ratio first {f2 / f1:.2f}, unchanged {a2 / a1:.2f}"
                print(line, flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def measure_seen(port, passes=3, trace_pid=None):
    """Seconds of FETCH 1:* BODY[] after \\Seen was cleared, per pass, and of
    BODY.PEEK[] of the same; with `trace_pid`, strace's table of one pass."""
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=600)
    imap.login("bench", "bench")
    imap.select("INBOX")
    seen = []
    for _ in range(passes):
        imap.store("1:*", "-FLAGS.SILENT", "(\\Seen)")
        fetch = lambda: imap.fetch("1:*", "(BODY[])")
        seen.append(traced(trace_pid, fetch) if trace_pid else timed(fetch))
        _, unseen = imap.search(None, "UNSEEN")
        if unseen[0]:
            raise RuntimeError("BODY[] left messages unseen")
    peek = timed(lambda: imap.fetch("1:*", "(BODY.PEEK[])"))
    imap.logout()
    return seen, peek


def main_seen(binary, count, trace=False, rounds=3):
    def report(round_, ours, theirs):
        for n, (mine, peer) in enumerate(zip(ours[0], theirs[0]), 1):
            print(f"  round {round_} pass {n}: BODY[]      Ixtad {mine * 1000:6.0f} ms  Dovecot {peer * 1000:6.0f} ms"
                  f"  ratio {peer / mine:5.2f}", flush=True)
        print(f"  round {round_}:        BODY.PEEK[] Ixtad {ours[1] * 1000:6.0f} ms  Dovecot {theirs[1] * 1000:6.0f} ms"
              f"  ratio {theirs[1] / ours[1]:5.2f}", flush=True)

    print("FETCH 1:* BODY[] after clearing \\Seen, then BODY.PEEK[]", flush=True)
    rounds_on_filled_stores(binary, count, rounds, lambda port, name, pid, folder, size: measure_seen(port), report)
    if trace:
        folder = tempfile.mkdtemp(prefix="imap-bench-")
        os.chmod(folder, 0o755)
        try:
            fill_stores(folder, count)
            port = free_port()
            daemon = start_ixtad(binary, folder, port)
            try:
                if daemon is None or not wait_for_port(port):
                    raise RuntimeError("Ixtad did not start")
                table = measure_seen(port, passes=1, trace_pid=daemon.pid)[0][0]
                print(f"  strace -c -f, one BODY[] pass: "
                      f"{strace_counts(table, ('fsync', 'fdatasync', 'pwrite64', 'openat', 'sendto', 'write'))}",
                      flush=True)
            finally:
                stop(daemon)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


DATED_MESSAGE = b"Received: from relay.bench.test by bench.test; Mon, 14 Dec 2026 10:00:00 +0000\r\n" + SMALL_MESSAGE


def write_mailbox(folder, count, message):
    """A mailbox of `count` copies of `message` and no index, in place of any before."""
    mailbox = os.path.join(folder, "mail", "User1")
    shutil.rmtree(mailbox, ignore_errors=True)
    os.makedirs(mailbox)
    for n in range(1, count + 1):
        with open(os.path.join(mailbox, f"In_{n:05d}.mai"), "wb") as f:
            f.write(message)


def prepare_first_select(folder, count, message, how):
    """The mailbox as `how` wants it when the daemon starts: "fresh" just
    written, "settled" on disk and its folder's times a moment past, "cold"
    also out of the page cache."""
    if how == "fresh":
        write_mailbox(folder, count, message)
        return
    forget_indexes(folder)
    os.sync()
    if how == "cold":
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    time.sleep(1)


def io_counts(pid):
    """The read counts of /proc/PID/io (calls, bytes asked for, bytes from the
    disk) and the process's CPU seconds (ended threads' included)."""
    with open(f"/proc/{pid}/io") as f:
        fields = dict(line.split(": ") for line in f.read().splitlines())
    counts = {key: int(fields[key]) for key in ("syscr", "rchar", "read_bytes")}
    counts["cpu"] = cpu_seconds(pid)
    return counts


def traced(pid, action):
    """`action` run while "strace -c -w -f" counts the system calls of the
    daemon `pid` and their time on the clock; answers strace's table."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        return benchtools.traced([pid], action, out.name, ["-w"])[0]


def first_select(binary, folder, count, message, how, trace=False):
    """Seconds and read counts of one first SELECT of `count` messages by a
    newly started daemon; with `trace`, strace's table in place of the seconds."""
    prepare_first_select(folder, count, message, how)
    port = free_port()
    daemon = start_ixtad(binary, folder, port)
    if daemon is None or not wait_for_port(port):
        raise RuntimeError(f"{binary} did not start")
    try:
        imap = imaplib.IMAP4("127.0.0.1", port, timeout=600)
        imap.login("bench", "bench")
        before = io_counts(daemon.pid)
        if trace:
            result = traced(daemon.pid, lambda: imap.select("INBOX"))
        else:
            result = timed(lambda: imap.select("INBOX"))
        after = io_counts(daemon.pid)
        _, exists = imap.select("INBOX")
        if int(exists[0]) != count:
            raise RuntimeError(f"SELECT found {exists[0]} of {count} messages")
        imap.logout()
    finally:
        stop(daemon)
    return result, {key: after[key] - before[key] for key in after}


def strace_counts(table, calls=("openat", "statx", "pread64", "close", "fsync", "fdatasync", "rename")):
    """The total and a few named calls of strace's table, and the seconds
    that fdatasync took."""
    counts, seconds = {}, {}
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] in calls + ("total",) and fields[3].isdigit():
            counts[fields[-1]] = int(fields[3])
            seconds[fields[-1]] = float(fields[1])
    return (", ".join(f"{name} {counts.get(name, 0)}" for name in calls + ("total",)) +
            f"; fdatasync {seconds.get('fdatasync', 0) * 1000:.0f} ms")


def main_first_select(binary, args):
    import argparse
    parser = argparse.ArgumentParser(prog="imap_bench.py BINARY first-select")
    parser.add_argument("how", nargs="?", choices=("fresh", "settled", "cold"), default="fresh")
    parser.add_argument("counts", nargs="*", type=int)
    parser.add_argument("--before")
    parser.add_argument("--undated", action="store_true")
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--strace", action="store_true")
    options = parser.parse_args(args)
    builds = [("this", binary)] + ([("before", os.path.abspath(options.before))] if options.before else [])
    message = SMALL_MESSAGE if options.undated else DATED_MESSAGE
    if options.size > len(message):
        line = b"x" * 78 + b"\r\n"
        body = line * ((options.size - len(message)) // len(line) + 1)
        message = message[:-2] + body[:options.size - len(message)] + b"\r\n"
    for count in options.counts or [1000, 10000]:
        folder = tempfile.mkdtemp(prefix="imap-bench-")
        os.chmod(folder, 0o755)
        try:
            if options.how != "fresh":
                write_mailbox(folder, count, message)
            print(f"{count} messages of {len(message)} bytes, {options.how}: first SELECT ms, "
                  "daemon CPU ms, read calls, bytes read, bytes from disk", flush=True)
            for round_ in range(1, 4):
                line = []
                for name, program in in_turn(builds, round_):
                    seconds, io = first_select(program, folder, count, message, options.how)
                    line.append(f"{name} {seconds * 1000:6.0f} ms {io['cpu'] * 1000:6.0f} ms {io['syscr']:7d} "
                                f"{io['rchar']:10d} {io['read_bytes']:10d}")
                print(f"  round {round_}: " + " | ".join(line), flush=True)
            for name, program in builds if options.strace else []:
                table, _ = first_select(program, folder, count, message, options.how, trace=True)
                print(f"  strace -c -w -f, {name}: {strace_counts(table)}", flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "first-select":
        main_first_select(os.path.abspath(sys.argv[1]), sys.argv[3:])
        return
    if len(sys.argv) > 2 and sys.argv[2] == "seen":
        numbers = [a for a in sys.argv[3:] if a != "--strace"]
        main_seen(os.path.abspath(sys.argv[1]), int(numbers[0]) if numbers else 2000, "--strace" in sys.argv)
        return
    if len(sys.argv) > 2 and sys.argv[2] == "select":
        main_select(os.path.abspath(sys.argv[1]), [int(n) for n in sys.argv[3:]] or [1000, 10000])
        return
    if len(sys.argv) > 2 and sys.argv[2] == "search":
        main_search(os.path.abspath(sys.argv[1]), int(sys.argv[3]) if len(sys.argv) > 3 else 10000)
        return
    if len(sys.argv) > 2 and sys.argv[2] == "fetch":
        main_fetch(os.path.abspath(sys.argv[1]), int(sys.argv[3]) if len(sys.argv) > 3 else 2000)
        return
    if len(sys.argv) > 2 and sys.argv[2] == "copy":
        main_copy(os.path.abspath(sys.argv[1]), int(sys.argv[3]) if len(sys.argv) > 3 else 5000)
        return
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    binary = os.path.abspath(sys.argv[1])
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    folder = tempfile.mkdtemp(prefix="imap-bench-")
    os.chmod(folder, 0o755)
    try:
        results = interleaved_round(binary, folder, 1, lambda port, name, pid: measure(port, clients, seconds))
        for name, (rate, failures) in results.items():
            print(f"{name}: {clients} clients, {rate:.0f} commands/s, {failures} failed rounds")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
