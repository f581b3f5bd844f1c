#!/usr/bin/env python3
"""Measures local delivery through the SMTP server of Ixtad.

Usage: bench/smtp_bench.py build/server/Ixtad [seconds per point]
       bench/smtp_bench.py build/server/Ixtad full [messages in the mailbox]
Sends 1 KB and 100 KB messages to a local mailbox over 1 and 20 sessions at
once, each session sending one message after another over one connection,
and prints messages/s. Uses smtp-source (Debian package "postfix") when it is
installed, else Python's smtplib. Every message is on disk (file and index
row) before the server answers it. There are no thresholds.

"full": one session of 1 KB messages for 10 s into an empty mailbox and
into one already holding 50,000 messages (files and index rows), three
rounds interleaved; prints messages/s and the ratio full/empty.
The daemon runs on the core in IXTA_BENCH_CORE (3 unless set).
"""
import imaplib
import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import threading
import time

from benchtools import free_port, stop, wait_for_port


def start_ixtad(binary, folder, port, imap_port=0):
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n[PORTNUMBERS]\nSmtpServerPort={port}\n"
                f"ImapServerPort={imap_port}\nConfigPort={free_port()}\n\n[127.0.0.1]\nSmtpServer=1\n"
                f"ImapServer={1 if imap_port else 0}\n\n[ALLGEMEIN]\nNoBruteForce=1\n\n"
                "[MAILPARAMETER]\nMailBaseDir=mail\n\n"
                "[MAILUSER]\nUser1=bench@ixta.test,bench,bench,,1,0,,0,0,0,0\n")
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    os.makedirs(os.path.join(folder, "mail", "User1"), exist_ok=True)
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    env = dict(os.environ, IXTA_LOCK_DIR=folder)
    core = os.environ.get("IXTA_BENCH_CORE", "3")
    return subprocess.Popen(["taskset", "-c", core, os.path.join(folder, "Ixtad"), "-d"], cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def with_smtp_source(port, size, sessions, count):
    start = time.monotonic()
    subprocess.run(["smtp-source", "-s", str(sessions), "-m", str(count), "-l", str(size), "-f", "a@b.example",
                    "-t", "bench@ixta.test", f"127.0.0.1:{port}"], check=True, capture_output=True)
    return time.monotonic() - start


def with_smtplib(port, size, sessions, seconds):
    body = b"Subject: bench\r\n\r\n" + (b"x" * 998 + b"\r\n") * max(1, size // 1000)
    sent = [0]
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def session():
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as client:
            while time.monotonic() < deadline:
                client.sendmail("a@b.example", ["bench@ixta.test"], body)
                with lock:
                    sent[0] += 1

    threads = [threading.Thread(target=session) for _ in range(sessions)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sent[0], time.monotonic() - start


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


def main_full(binary, count, seconds=10.0):
    folder = tempfile.mkdtemp(prefix="ixta-smtp-bench-")
    port, imap_port = free_port(), free_port()
    process = start_ixtad(binary, folder, port, imap_port)
    mailbox = os.path.join(folder, "mail", "User1")
    try:
        if not wait_for_port(port):
            print("Ixtad did not open its port")
            return 1
        print(f"one session of 1 KB messages, {seconds:.0f} s: empty mailbox / one holding {count}", flush=True)
        for round_ in range(1, 4):
            rates = []
            for filled in (0, count):
                shutil.rmtree(mailbox)
                os.makedirs(mailbox)
                if filled:
                    fill_mailbox(mailbox, filled, imap_port)
                sent, elapsed = with_smtplib(port, 1000, 1, seconds)
                rates.append(sent / elapsed)
            print(f"  round {round_}: {rates[0]:.1f} / {rates[1]:.1f} messages/s, ratio {rates[1] / rates[0]:.2f}",
                  flush=True)
    finally:
        stop(process)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "full":
        return main_full(os.path.abspath(sys.argv[1]), int(sys.argv[3]) if len(sys.argv) > 3 else 50000)
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    folder = tempfile.mkdtemp(prefix="ixta-smtp-bench-")
    port = free_port()
    process = start_ixtad(binary, folder, port)
    try:
        if not wait_for_port(port):
            print("Ixtad did not open its port")
            return 1
        tool = "smtp-source" if shutil.which("smtp-source") else "smtplib"
        print(f"client: {tool}")
        print(f"{'server':<8} {'size':>6} {'sessions':>8} {'messages':>8} {'messages/s':>10}")
        for size in (1000, 100000):
            for sessions in (1, 20):
                if tool == "smtp-source":
                    count = 200 if size == 1000 else 50
                    count, elapsed = count, with_smtp_source(port, size, sessions, count)
                else:
                    count, elapsed = with_smtplib(port, size, sessions, seconds)
                print(f"{'Ixtad':<8} {size // 1000:>4}KB {sessions:>8} {count:>8} {count / elapsed:>10.1f}", flush=True)
                shutil.rmtree(os.path.join(folder, "mail", "User1"))
                os.makedirs(os.path.join(folder, "mail", "User1"))
    finally:
        stop(process)
        shutil.rmtree(folder, ignore_errors=True)
    print("Postfix as the peer is not run by this script: installing it starts a system mail service.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
