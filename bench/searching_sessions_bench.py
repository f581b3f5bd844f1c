#!/usr/bin/env python3
"""How long a fresh client's page and DNS answer wait while many IMAP
sessions search their mail.

Usage: bench/searching_sessions_bench.py build/server/Ixtad [--before OTHER]
                                         [--sessions N] [--duration S]
                                         [--messages N] [--threads N]
                                         [--rounds N]

The daemon (and the build given with --before, another daemon program, say
one of main), with long_step_bench.py's settings, serves a web page, the
local DNS name "intranet" and one user's mailbox of 10,000 (--messages) messages of 4 KB, in normal mode,
with NumberThreads=4 (--threads), on the core in IXTA_BENCH_CORE (0 unless
set); the clients run on the other cores. For 0, 3, 4, 8 (--counts) and
--sessions (20) sessions, each looping SEARCH BODY of a word no message holds (a new
one as soon as one is answered), a fresh address (127.0.0.2, which no
session uses) fetches /index.htm on a new connection and asks for
"intranet" every 20 ms for --duration (25) seconds. It prints the median and
99th percentile of the page's and the answer's times (and how many got
no answer in 10 s: a datagram lost), the SEARCHes
answered meanwhile and their rate (each session's answers a second
between its first and last answer of the row, summed: the count alone
steps by the number of sessions, which the daemon serves in turn), the
daemon's CPU time (on a shared machine, the share of its core that it
got) and the SEARCHes per CPU second, each build in turn (the one that starts alternates
from round to round). The sessions run in a process of their own, so that
their threads never hold the timing client's interpreter.
Prints figures only; there are no thresholds.
"""
import argparse
import imaplib
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from benchtools import (bench_core, builds_from_client_cores, cpu_seconds, free_port, free_udp_port,  # noqa: E402
                        in_turn, start_ixtad, stop, wait_for_port)
from freshclient import ask_address, fetch_page  # noqa: E402
from long_step_bench import LOCAL_ADDRESS, LOCAL_NAME, daemon_ini  # noqa: E402

PAGE = b"<html><body>intranet home</body></html>\n"
PACE = 0.020
TIMEOUT = 10
ABSENT = "absent from every message"


def arguments():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("binary")
    parser.add_argument("--before")
    parser.add_argument("--sessions", type=int, default=20)
    parser.add_argument("--duration", type=float, default=25.0)
    parser.add_argument("--messages", type=int, default=10000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--counts", default="0,3,4,8", help="the table's other session counts")
    return parser.parse_args()


def message(n):
    """A plain mail of about 4 KB."""
    head = (f"From: Sender {n} <sender{n}@bench.test>\r\nTo: bench@bench.test\r\nSubject: note {n}\r\n"
            f"Date: Mon, {1 + n % 28:02d} Dec 2026 10:00:00 +0000\r\nMessage-ID: <{n}@bench.test>\r\n\r\n")
    line = f"line of note {n}, nothing in it but words about the weather and the week\r\n"
    return (head + line * (4096 // len(line))).encode()


def write_site(folder, messages):
    os.makedirs(os.path.join(folder, "www"), exist_ok=True)
    with open(os.path.join(folder, "www", "index.htm"), "wb") as f:
        f.write(PAGE)
    with open(os.path.join(folder, "Settings.ini"), "w") as f:
        f.write("[IMAPFLAGS]\r\n")
    os.makedirs(os.path.join(folder, "ftp"), exist_ok=True)  # the FTP user's root; nothing is fetched
    mailbox = os.path.join(folder, "mail", "User1")
    os.makedirs(mailbox, exist_ok=True)
    for n in range(1, messages + 1):
        with open(os.path.join(mailbox, f"In_{n:05d}.mai"), "wb") as f:
            f.write(message(n))


def imap_session(port):
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=600)
    imap.login("bench", "bench")
    imap.select("INBOX")
    return imap


def search_sessions(port, count, started, stop_event, answered):
    """`count` sessions, each looping its SEARCH until `stop_event`;
    `started` is set once every session has sent its first. Puts the
    moments of each session's answers (time.monotonic) in `answered`."""
    sessions = [imap_session(port) for _ in range(count)]
    ready = threading.Barrier(count + 1)
    moments = [[] for _ in sessions]

    def loop(imap, mine):
        ready.wait()
        while not stop_event.is_set():
            imap.search(None, f'BODY "{ABSENT}"')
            mine.append(time.monotonic())

    threads = [threading.Thread(target=loop, args=(imap, mine)) for imap, mine in zip(sessions, moments)]
    for thread in threads:
        thread.start()
    ready.wait()
    started.set()
    for thread in threads:
        thread.join()
    answered.put(moments)
    for imap in sessions:
        imap.logout()


def search_rate(moments, start, end):
    """The SEARCHes answered between `start` and `end`, and their rate: the
    sum of each session's answers a second between its first and its last
    answer in that time. Sessions served in turn answer at about the same
    moments, so a plain count over the time steps by the number of
    sessions; the rate does not."""
    done, rate = 0, 0.0
    for session in moments:
        inside = [moment for moment in session if start <= moment <= end]
        done += len(inside)
        if len(inside) > 1:
            rate += (len(inside) - 1) / (inside[-1] - inside[0])
    return done, rate


def timed(request):
    """The time `request()` took, in ms, or None when no answer came in
    TIMEOUT seconds (a datagram lost); it must answer true."""
    before = time.perf_counter()
    try:
        if not request():
            raise RuntimeError("a request of the fresh client was answered wrong")
    except TimeoutError:
        return None
    return (time.perf_counter() - before) * 1000


def paced(request, until):
    """`request(n)` every PACE seconds (at once when the last one took
    longer) until `until`; the times it took."""
    times = []
    due = time.monotonic()
    while time.monotonic() < until:
        times.append(request(len(times)))
        due += PACE
        time.sleep(max(0.0, due - time.monotonic()))
    return times


def fresh_client(ports, duration):
    """(page times, DNS times) of the fresh address over `duration` seconds."""
    until = time.monotonic() + duration
    pages = []
    page = lambda _: timed(lambda: fetch_page(ports["http"], "/index.htm", TIMEOUT).endswith(PAGE))
    page_thread = threading.Thread(target=lambda: pages.extend(paced(page, until)))
    page_thread.start()
    answers = paced(lambda n: timed(lambda: ask_address(ports["dns"], LOCAL_NAME, LOCAL_ADDRESS, n, TIMEOUT)), until)
    page_thread.join()
    return pages, answers


def percentiles(times):
    """Median and 99th percentile of the answered, and how many were not."""
    answered = [t for t in times if t is not None]
    return statistics.median(answered), statistics.quantiles(answered, n=100)[-1], len(times) - len(answered)


def measure(binary, folder, counts, args):
    """Rows of (sessions, (web p50, p99, lost), (DNS p50, p99, lost), SEARCHes, the daemon's CPU seconds) of
    one build, each as soon as it is measured."""
    ports = {"http": free_port(), "imap": free_port(), "dns": free_udp_port(), "ftp": free_port(),
             "config": free_port()}
    process = start_ixtad(binary, folder, daemon_ini(folder, ports, args.threads), cores=bench_core(), normal=True)
    try:
        if not all(wait_for_port(ports[service]) for service in ("http", "imap")):
            raise RuntimeError("the daemon opened no port")
        imap_session(ports["imap"]).logout()  # the first SELECT indexes the mailbox, untimed
        for count in counts:
            stop_event, started = multiprocessing.Event(), multiprocessing.Event()
            answered = multiprocessing.Queue()
            searching = multiprocessing.Process(target=search_sessions,
                                                args=(ports["imap"], count, started, stop_event, answered))
            if count:
                searching.start()
                started.wait()
                time.sleep(0.5)  # every session's first SEARCH is under way
            start, cpu = time.monotonic(), cpu_seconds(process.pid)
            pages, answers = fresh_client(ports, args.duration)
            end, cpu = time.monotonic(), cpu_seconds(process.pid) - cpu
            stop_event.set()
            searches = None
            if count:
                searches = search_rate(answered.get(), start, end)
                searching.join()
            yield count, percentiles(pages), percentiles(answers), searches, cpu
    finally:
        stop(process)


def main():
    args = arguments()
    builds = builds_from_client_cores(args.binary, args.before)
    counts = sorted({int(n) for n in args.counts.split(",") if n} | {args.sessions})
    folder = tempfile.mkdtemp(prefix="searching-sessions-bench-")
    try:
        write_site(folder, args.messages)
        print(f"{args.messages} messages of 4 KB, NumberThreads={args.threads}, {args.duration:g} s a row, "
              f"the daemon on core {bench_core()}; milliseconds; load {os.getloadavg()[0]:.1f}", flush=True)
        print(f"{'build':<7} {'round':>5} {'sessions':>8}  {'web p50':>8} {'web p99':>8} {'lost':>4}  "
              f"{'DNS p50':>8} {'DNS p99':>8} {'lost':>4}  {'SEARCHes':>8} {'SEARCH/s':>9} {'CPU s':>6} "
              f"{'per CPU s':>9}")
        for round_ in range(1, args.rounds + 1):
            for name, binary in in_turn(builds, round_):
                for count, web, dns, searches, cpu in measure(binary, folder, counts, args):
                    done, rate, per_cpu = "-", "-", "-"
                    if searches:
                        done, rate = str(searches[0]), f"{searches[1]:.2f}"
                        per_cpu = f"{searches[1] * args.duration / cpu:.2f}" if cpu else "-"
                    print(f"{name:<7} {round_:>5} {count:>8}  {web[0]:8.2f} {web[1]:8.2f} {web[2]:4}  "
                          f"{dns[0]:8.2f} {dns[1]:8.2f} {dns[2]:4}  {done:>8} {rate:>9} {cpu:6.1f} {per_cpu:>9}",
                          flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
