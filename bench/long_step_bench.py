#!/usr/bin/env python3
"""How long other clients wait while one client's step runs long.

Usage: bench/long_step_bench.py build/server/Ixtad [--before OTHER] [--rounds N]
                                [--messages N] [--requests N] [--threads N]
                                [--downloads N]

The daemon (and the build given with --before, another daemon program, say
one of main) serves a web page, a local DNS name, IMAP over a mailbox of
20,000 messages (--messages; those of imap_bench.py "fetch") and a 128 MB
file over FTP, in normal mode, with NumberThreads=8 (--threads), on the
core in IXTA_BENCH_CORE (0 unless set); the clients run on the other cores.
For each build, in --rounds (3) rounds with the builds interleaved (the one
that starts alternates), it times 200 (--requests) GETs of a 1 KB file one
after another on one kept connection, and 200 DNS queries of a local name,
each first alone, then while another client keeps a SEARCH BODY of the
whole mailbox running (a new one as soon as one is answered), then while
8 (--downloads) curl clients keep fetching the FTP file as fast as loopback
takes it (each a new RETR as soon as one ends: steps that end at their
share, not at a full socket), and prints the median and 90th percentile of
the answers' times and the time of all 200, with how many searches or
downloads ended meanwhile. For the GETs alone it prints the
voluntary context switches of the daemon's threads per request as well: a
figure the machine's load does not change much, which shows whether a
request on a lone connection costs one thread switch or more.
Prints figures only; there are no thresholds.
"""
import argparse
import http.client
import imaplib
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from benchtools import (bench_core, builds_from_client_cores, free_port, in_turn, start_ixtad, stop,  # noqa: E402
                        wait_for_port)
from dnstools import encode_name  # noqa: E402
from imap_bench import bench_message  # noqa: E402

LOCAL_NAME, LOCAL_ADDRESS = "intranet", "10.0.0.7"
DOWNLOAD_MB = 128


def arguments():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("binary")
    parser.add_argument("--before")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--downloads", type=int, default=8)
    return parser.parse_args()


def write_site(folder, messages):
    os.makedirs(os.path.join(folder, "www"), exist_ok=True)
    with open(os.path.join(folder, "www", "1k.bin"), "wb") as f:
        f.write(b"x" * 1024)
    os.makedirs(os.path.join(folder, "ftp"), exist_ok=True)
    block = os.urandom(1 << 20)
    with open(os.path.join(folder, "ftp", "large.bin"), "wb") as f:
        for _ in range(DOWNLOAD_MB):
            f.write(block)
    with open(os.path.join(folder, "Settings.ini"), "w") as f:
        f.write("[IMAPFLAGS]\r\n")
    mailbox = os.path.join(folder, "mail", "User1")
    os.makedirs(mailbox, exist_ok=True)
    for n in range(1, messages + 1):
        with open(os.path.join(mailbox, f"In_{n:05d}.mai"), "wb") as f:
            f.write(bench_message(n))


def daemon_ini(folder, ports, threads):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads={threads}

[PORTNUMBERS]
HttpPort={ports['http']}
ImapServerPort={ports['imap']}
DnsPort={ports['dns']}
FtpPort={ports['ftp']}
ConfigPort={ports['config']}

[127.0.0.1]
HttpServer=1
ImapServer=1
DnsServer=1
FtpServer=1

[FTPSERVER]
MaxConnections=0

[FTPUSER]
bench=bench,0,0,0,{folder}/ftp

[ALLGEMEIN]
NoBruteForce=1

[LOGFILES]
Imap.log=-1
ImapRaw.log=-1

[HTTPSERVER]
HttpBaseDir=www

[DNSPARAMETER]
DnsServer=0.0.0.0

[DNSUMLEITUNG]
{LOCAL_NAME}={LOCAL_ADDRESS}

[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
User1=bench@bench.test,bench,bench,,1,0,,0,0,0,0
"""


def voluntary_switches(pid):
    """Voluntary context switches of every thread of the process so far."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Clients:
    """One kept web connection, one DNS socket and one IMAP session with the
    mailbox selected (the first SELECT indexes it, untimed)."""

    def __init__(self, ports):
        self.ports = ports
        self.web = http.client.HTTPConnection("127.0.0.1", ports["http"], timeout=60)
        self.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.dns.settimeout(60)
        self.imap = imaplib.IMAP4("127.0.0.1", ports["imap"], timeout=600)
        self.imap.login("bench", "bench")
        self.imap.select("INBOX")

    def close(self):
        self.web.close()
        self.dns.close()
        self.imap.logout()

    def get(self, _):
        self.web.request("GET", "/1k.bin")
        if len(self.web.getresponse().read()) != 1024:
            raise RuntimeError("short answer")

    def ask(self, ident):
        query = struct.pack("!HHHHHH", ident & 0xFFFF, 0x0100, 1, 0, 0, 0) + encode_name(LOCAL_NAME) + \
            struct.pack("!HH", 1, 1)
        self.dns.sendto(query, ("127.0.0.1", self.ports["dns"]))
        if socket.inet_aton(LOCAL_ADDRESS) not in self.dns.recv(512):
            raise RuntimeError("no answer")


def timed_requests(request, count):
    """(median ms, 90th percentile ms, total ms) of `count` requests one after another."""
    times = []
    start = time.perf_counter()
    for n in range(count):
        before = time.perf_counter()
        request(n)
        times.append((time.perf_counter() - before) * 1000)
    total = (time.perf_counter() - start) * 1000
    return statistics.median(times), statistics.quantiles(times, n=10)[-1], total


def beside(loads, request, count):
    """The timed requests while each of `loads` runs again and again in a
    thread of its own; and how many of their runs ended meanwhile."""
    done = threading.Event()
    ended = []

    def keep(load):
        while not done.is_set():
            load()
            ended.append(1)

    threads = [threading.Thread(target=keep, args=(load,)) for load in loads]
    for thread in threads:
        thread.start()
    time.sleep(0.2)  # the first runs are under way
    try:
        return timed_requests(request, count), len(ended)
    finally:
        done.set()
        for thread in threads:
            thread.join()


def download(port):
    """One RETR of the FTP file by curl, to nowhere."""
    subprocess.run(["curl", "-s", "-S", "--max-time", "120", "-o", os.devnull,
                    f"ftp://bench:bench@127.0.0.1:{port}/large.bin"], check=True)


def measure(binary, folder, args):
    """Rows of (label, median, p90, total, note) of one build."""
    ports = {"http": free_port(), "imap": free_port(), "dns": free_port(), "ftp": free_port(), "config": free_port()}
    process = start_ixtad(binary, folder, daemon_ini(folder, ports, args.threads), cores=bench_core(), normal=True)
    try:
        if not all(wait_for_port(ports[service]) for service in ("http", "imap", "ftp")):
            raise RuntimeError("the daemon opened no port")
        clients = Clients(ports)
        rows = []
        try:
            for label, request in (("GET, kept connection", clients.get), ("DNS query", clients.ask)):
                switches = voluntary_switches(process.pid)
                alone = timed_requests(request, args.requests)
                per_request = (voluntary_switches(process.pid) - switches) / args.requests
                rows.append((f"{label}, alone", *alone, f"{per_request:.2f} switches/request"))
                search = lambda: clients.imap.search(None, 'BODY "absent from every message"')
                beside_search, searches = beside([search], request, args.requests)
                rows.append((f"{label}, beside SEARCH BODY", *beside_search, f"{searches} searches ended meanwhile"))
                if args.downloads:
                    fetch = lambda: download(ports["ftp"])
                    beside_retr, downloads = beside([fetch] * args.downloads, request, args.requests)
                    rows.append((f"{label}, beside {args.downloads} RETRs", *beside_retr,
                                 f"{downloads} downloads ended meanwhile"))
        finally:
            clients.close()
        return rows
    finally:
        stop(process)


def main():
    args = arguments()
    builds = builds_from_client_cores(args.binary, args.before)
    folder = tempfile.mkdtemp(prefix="long-step-bench-")
    try:
        write_site(folder, args.messages)
        print(f"{args.messages} messages, NumberThreads={args.threads}, {args.requests} requests a row; "
              f"milliseconds", flush=True)
        print(f"{'build':<7} {'round':>5}  {'load':<40} {'median':>8} {'p90':>8} {'total':>9}")
        for round_ in range(1, args.rounds + 1):
            for name, binary in in_turn(builds, round_):
                for label, median, p90, total, note in measure(binary, folder, args):
                    print(f"{name:<7} {round_:>5}  {label:<40} {median:8.2f} {p90:8.2f} {total:9.1f}  {note}",
                          flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
