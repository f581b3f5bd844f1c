#!/usr/bin/env python3
"""How long a fresh user's good name waits while a LAN asks dead names.

Usage: tests/e2e/isolated.sh python3 bench/dead_names_bench.py build/server/Ixtad
           [--before OTHER] [--addresses N] [--seconds S] [--domains same|each]
           [--beside none|dead-co-uk|slow-name]

Runs as root in a network namespace of its own (isolated.sh makes one): the
daemon resolves through a resolv.conf of its own, mounted over
/etc/resolv.conf, that names a stub name server with the system's default
options (timeout:5 attempts:2); the stub answers names under "good.test"
and never answers any other.
`--addresses` (200) addresses each ask the proxy for two new names every
5 s whose DNS never answers: of one domain (`--domains same`, a LAN whose
machines keep opening pages of a domain whose DNS is down) or each of a
domain of its own (`each`, every name while the upstream line is down).
Meanwhile a fresh address (one of 250 in turn) starts fetching a page through the proxy every
100 ms, whatever the earlier ones still wait, each time by a new good name (so no remembered answer helps), for
`--seconds` (60). `--beside dead-co-uk` adds one machine that asks for a
new dead name right below co.uk every 10 s, while the fresh user's good
names are right below co.uk too ("u1shop.co.uk"); `--beside slow-name` one
that asks every 10 s for "slow.good.test", which answers after 3 s, of the
fresh user's names' domain. Prints the fresh user's median, 99th percentile and worst
wait, the requests that failed, and the daemon's most threads and its memory
before and after, for this build and the one given with --before, in turn.
Prints figures only; there are no thresholds.
"""
import argparse
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from dnstools import StubResolver, a_data, question, record, response  # noqa: E402
from ixta import Daemon, adapter_ini, free_port  # noqa: E402
from proxytools import ORIGIN, Origin, add_address, connect, read_head  # noqa: E402

NAME_SERVER = "127.0.0.53"
PERIOD = 5.0


def arguments():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("binary")
    parser.add_argument("--before")
    parser.add_argument("--addresses", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--domains", choices=("same", "each"), default="same")
    parser.add_argument("--beside", choices=("none", "dead-co-uk", "slow-name"), default="none")
    return parser.parse_args()


SLOW_NAME = "slow.good.test"


def good_name(beside, n):
    return f"u{n}shop.co.uk" if beside == "dead-co-uk" else f"u{n}.good.test"


def answer(query, sender, sock):
    name, qtype = question(query)
    if not (name.endswith(".good.test") or (name.endswith("shop.co.uk") and name.startswith("u"))):
        return None
    reply = response(query, [record(name, 1, a_data(ORIGIN))] if qtype == 1 else [])
    if name == SLOW_NAME:
        threading.Timer(3, lambda: sock.sendto(reply, sender)).start()
        return None
    return reply


def process_figures(pid):
    """(threads, resident KB) of the process now."""
    threads = len(os.listdir(f"/proc/{pid}/task"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return threads, rss


class DeadNames:
    """The LAN's machines: every PERIOD each address opens two pages by new
    dead names and keeps the connections open, as a waiting browser does."""

    def __init__(self, port, addresses, domains):
        self.port, self.addresses, self.domains = port, addresses, domains
        self.open = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def name(self, round_, address, i):
        host = address.rsplit(".", 1)[1]
        if self.domains == "same":
            return f"www{round_}-{host}-{i}.dead.example"
        return f"www.d{round_}-{host}-{i}.example"

    def run(self):
        round_ = 0
        while not self.done.is_set():
            began = time.monotonic()
            for address in self.addresses:
                for i in range(2):
                    name = self.name(round_, address, i)
                    try:
                        s = connect(self.port, address)
                        s.sendall(f"GET http://{name}/ HTTP/1.1\r\nHost: {name}\r\n\r\n".encode())
                        self.open.append(s)
                    except OSError:
                        pass
            # A browser gives a page up after a while; the oldest round goes.
            while len(self.open) > 6 * len(self.addresses):
                self.open.pop(0).close()
            round_ += 1
            self.done.wait(max(0.0, began + PERIOD - time.monotonic()))

    def close(self):
        self.done.set()
        self.thread.join()
        for s in self.open:
            s.close()


class OneName:
    """One more machine: every 10 s a page by a dead name right below co.uk,
    or by the slow name, kept open as a waiting browser does."""

    def __init__(self, port, beside):
        self.port, self.beside = port, beside
        self.open = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        k = 0
        while not self.done.is_set():
            name = f"dead{k}shop.co.uk" if self.beside == "dead-co-uk" else SLOW_NAME
            try:
                s = connect(self.port, "127.0.3.1")
                s.sendall(f"GET http://{name}/ HTTP/1.1\r\nHost: {name}\r\n\r\n".encode())
                self.open.append(s)
            except OSError:
                pass
            k += 1
            self.done.wait(10)

    def close(self):
        self.done.set()
        self.thread.join()
        for s in self.open:
            s.close()


def fresh_page(proxy_port, origin_port, n, beside):
    """From an address of its own (one user's browser waits for one page at
    a time), so an address's share of the look-ups never limits it."""
    # Seconds until the page by a new good name came; None when it failed.
    name = good_name(beside, n)
    began = time.monotonic()
    try:
        s = connect(proxy_port, f"127.0.9.{1 + n % 250}")
        s.settimeout(30)
        s.sendall(f"GET http://{name}:{origin_port}/data/64 HTTP/1.1\r\nHost: {name}:{origin_port}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        head, _ = read_head(s)
        s.close()
        if not head or " 200 " not in head.split("\r\n")[0] + " ":
            return None
    except OSError:
        return None
    return time.monotonic() - began


def measure(binary, args, origin, dns):
    proxy_port = free_port()
    os.environ["IXTAD"] = binary
    daemon = Daemon(adapter_ini({"ProxyServerPort": proxy_port, "ConfigPort": free_port()}, ["ProxyServer"],
                                "[PROXYSERVER]\nAllowDisallow=1\n"))
    dns.start(daemon)
    try:
        pid = daemon.process.pid
        before = process_figures(pid)
        addresses = [f"127.0.{2 + i // 250}.{1 + i % 250}" for i in range(args.addresses)]
        lan = DeadNames(proxy_port, addresses, args.domains)
        lan.thread.start()
        one = OneName(proxy_port, args.beside) if args.beside != "none" else None
        if one:
            one.thread.start()
        # A page every 0.1 s whatever the earlier ones wait, so a stall
        # counts for every request it holds up.
        results, pages = [], []
        most_threads = before[0]
        end = time.monotonic() + args.seconds
        n = 0
        while time.monotonic() < end:
            began = time.monotonic()
            page = threading.Thread(
                target=lambda n=n: results.append(fresh_page(proxy_port, origin.port, n, args.beside)))
            page.start()
            pages.append(page)
            n += 1
            most_threads = max(most_threads, process_figures(pid)[0])
            time.sleep(max(0.0, began + 0.1 - time.monotonic()))
        for page in pages:
            page.join()
        waits = [wait for wait in results if wait is not None]
        failed = len(results) - len(waits)
        after = process_figures(pid)
        lan.close()
        if one:
            one.close()
        return waits, failed, most_threads, before[1], after[1]
    finally:
        daemon.close()


def main():
    args = arguments()
    for n in range(2, 4):
        if not add_address(f"127.0.{n}.1"):
            sys.exit("needs a network namespace of its own: run it through tests/e2e/isolated.sh as root")
    for n in range(1, 251):
        add_address(f"127.0.9.{n}")
    add_address(NAME_SERVER)
    add_address(ORIGIN)
    builds = [("this", os.path.abspath(args.binary))]
    if args.before:
        builds.append(("before", os.path.abspath(args.before)))
    origin = Origin()
    dns = StubResolver(NAME_SERVER, answer, "timeout:5 attempts:2")
    try:
        print(f"{args.addresses} addresses, two dead names each every {PERIOD:.0f} s ({args.domains} domain), "
              f"beside: {args.beside}, "
              f"a fresh user's page every 0.1 s for {args.seconds:.0f} s; seconds", flush=True)
        print(f"{'build':<7} {'pages':>6} {'failed':>6} {'median':>8} {'p99':>8} {'worst':>8} {'threads':>8} "
              f"{'RSS KB before/after':>20}")
        for name, binary in builds:
            waits, failed, threads, rss_before, rss_after = measure(binary, args, origin, dns)
            p99 = statistics.quantiles(waits, n=100)[-1] if len(waits) > 1 else float("nan")
            print(f"{name:<7} {len(waits):>6} {failed:>6} {statistics.median(waits):8.3f} {p99:8.3f} "
                  f"{max(waits):8.3f} {threads:>8} {rss_before:>9}/{rss_after:<9}", flush=True)
    finally:
        dns.close()
        origin.close()


if __name__ == "__main__":
    main()
