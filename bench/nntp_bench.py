#!/usr/bin/env python3
"""Measures the news server with nntplib clients on a 10,000-article group.

Usage: bench/nntp_bench.py build/server/Ixtad [seconds]
       bench/nntp_bench.py build/server/Ixtad unknown-id [groups ...]
1 and 32 clients each run GROUP, XOVER 1- and 200 ARTICLEs, over and over,
for the given seconds (10 unless given). Prints articles/s. Then one client
runs STAT on random numbers of a 50,000-article group (its overview only)
for the same time and prints look-ups/s: the cost of finding an article by
number in a large group. When inn2's
nnrpd (Debian package "inn2") is installed, it serves the same articles
from the bench's temporary folder through socat as the peer; otherwise
leafnode's (Debian package "leafnode") server under socat is tried; with
neither, only Ixtad is measured. There are no thresholds.

With `unknown-id` it times STAT of a message-id that is in no group over a
store of so many groups (5,000 and 10,000 unless given; each with a one-line
overview): every group the client may read is looked in, so this is the cost
of the look-up over the group lists. The median of five look-ups is printed.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings

from benchtools import free_port, stop, wait_for_port

warnings.filterwarnings("ignore", category=DeprecationWarning)
import nntplib  # noqa: E402

GROUP = "bench.group"
ARTICLES = 10000
LARGE_GROUP = "bench.large"
LARGE_ARTICLES = 50000


def fill_store(folder, articles=ARTICLES):
    news = os.path.join(folder, "News")
    group = os.path.join(news, GROUP)
    os.makedirs(group)
    with open(os.path.join(news, "Groups.adb"), "w") as f:
        f.write(f"240101 000000 {GROUP} Y N \"bench\"\r\n240101 000000 {LARGE_GROUP} Y N \"large\"\r\n")
    fill_large_group(news)
    overview = []
    for n in range(1, articles + 1):
        text = (f"From: bench@ixta.test\r\nNewsgroups: {GROUP}\r\nSubject: article {n}\r\n"
                f"Date: Mon, 01 Jan 2024 10:00:00 GMT\r\nMessage-ID: <{n}@bench>\r\n\r\n"
                + "body line of some length for the benchmark\r\n" * 40 + ".\r\n")
        with open(os.path.join(group, str(n)), "w") as f:
            f.write(text)
        overview.append(f"{n}\tarticle {n}\tbench@ixta.test\tMon, 01 Jan 2024 10:00:00 GMT\t<{n}@bench>\t\t"
                        f"{len(text)}\t40\r\n")
    with open(os.path.join(group, "XOver.adb"), "w") as f:
        f.write("".join(overview))
    with open(os.path.join(group, "index.db"), "wb") as f:
        f.write(struct.pack("<QQQ", 1, articles, articles))


def fill_large_group(news):
    """The overview of a 50,000-article group: what STAT reads."""
    group = os.path.join(news, LARGE_GROUP)
    os.makedirs(group)
    with open(os.path.join(group, "XOver.adb"), "w") as f:
        f.write("".join(f"{n}\tlarge {n}\tbench@ixta.test\tMon, 01 Jan 2024 10:00:00 GMT\t<{n}@large>\t\t"
                        f"2000\t40\r\n" for n in range(1, LARGE_ARTICLES + 1)))
    with open(os.path.join(group, "index.db"), "wb") as f:
        f.write(struct.pack("<QQQ", 1, LARGE_ARTICLES, LARGE_ARTICLES))


def measure_lookups(port, seconds):
    s = nntplib.NNTP("127.0.0.1", port, timeout=30)
    s.group(LARGE_GROUP)
    rng = random.Random(7)
    done = 0
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        s.stat(rng.randint(1, LARGE_ARTICLES))
        done += 1
    elapsed = time.monotonic() - started
    s.quit()
    return done / elapsed


def fill_many_groups(folder, groups):
    """`groups` groups of one article each, all listed in "Groups.adb"."""
    news = os.path.join(folder, "News")
    os.makedirs(news)
    lines = []
    for g in range(groups):
        name = f"bench.g{g}"
        lines.append(f"240101 000000 {name} Y N \"group {g}\"\r\n")
        os.makedirs(os.path.join(news, name))
        with open(os.path.join(news, name, "XOver.adb"), "w") as f:
            f.write(f"1\tnote\tbench@ixta.test\tMon, 01 Jan 2024 10:00:00 GMT\t<1.g{g}@bench>\t\t100\t1\r\n")
        with open(os.path.join(news, name, "index.db"), "wb") as f:
            f.write(struct.pack("<QQQ", 1, 1, 1))
    with open(os.path.join(news, "Groups.adb"), "w") as f:
        f.write("".join(lines))


def measure_unknown_id(binary, groups):
    """Seconds one STAT of an id in no group takes over `groups` groups (median of five)."""
    folder = tempfile.mkdtemp(prefix="nntp-bench-")
    try:
        fill_many_groups(folder, groups)
        port = free_port()
        daemon = start_ixtad(binary, folder, port)
        try:
            wait_for_port(port)
            s = nntplib.NNTP("127.0.0.1", port, timeout=600)
            times = []
            for _ in range(5):
                started = time.monotonic()
                try:
                    s.stat("<absent@bench>")
                except nntplib.NNTPTemporaryError:
                    pass
                times.append(time.monotonic() - started)
            s.quit()
            return sorted(times)[2]
        finally:
            stop(daemon)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def start_ixtad(binary, folder, port):
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n[PORTNUMBERS]\nNntpServerPort={port}\n"
                f"ConfigPort={free_port()}\n\n[127.0.0.1]\nNntpServer=1\n\n[NEWSSERVER]\nNewsBaseDir=News\n"
                "MaxArtikel=-1\n")
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    env = dict(os.environ, IXTA_LOCK_DIR=folder)
    return subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def client_loop(port, deadline, counts, index):
    s = nntplib.NNTP("127.0.0.1", port, timeout=30)
    rng = random.Random(index)
    while time.monotonic() < deadline:
        s.group(GROUP)
        s.over((1, None))
        for _ in range(200):
            s.article(rng.randint(1, ARTICLES))
            counts[index] += 1
            if time.monotonic() >= deadline:
                break
    s.quit()


def measure(port, clients, seconds):
    counts = [0] * clients
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=client_loop, args=(port, deadline, counts, i)) for i in range(clients)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - started)


def start_peer(folder, port):
    """nnrpd or leafnode behind socat on the same articles; None when neither is installed."""
    for program in ("/usr/lib/news/bin/nnrpd", "/usr/sbin/leafnode"):
        if os.path.exists(program):
            return subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                                     f"EXEC:{program}"], cwd=folder, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL), os.path.basename(program)
    return None, None


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "unknown-id":
        for groups in [int(n) for n in sys.argv[3:]] or [5000, 10000]:
            print(f"Ixtad   STAT of an unknown id over {groups} groups: {measure_unknown_id(binary, groups) * 1000:8.1f} ms")
        return
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    folder = tempfile.mkdtemp(prefix="nntp-bench-")
    try:
        fill_store(folder)
        port = free_port()
        daemon = start_ixtad(binary, folder, port)
        try:
            wait_for_port(port)
            for clients in (1, 32):
                print(f"Ixtad   {clients:2d} clients: {measure(port, clients, seconds):8.0f} articles/s")
            print(f"Ixtad   STAT in a {LARGE_ARTICLES}-article group: {measure_lookups(port, seconds):8.0f} look-ups/s")
        finally:
            stop(daemon)
        peer_port = free_port()
        peer, name = start_peer(folder, peer_port)
        if not peer:
            print("peer: neither inn2 (nnrpd) nor leafnode is installed; not measured")
            return
        try:
            wait_for_port(peer_port)
            for clients in (1, 32):
                print(f"{name:7s} {clients:2d} clients: {measure(peer_port, clients, seconds):8.0f} articles/s")
        finally:
            stop(peer)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
