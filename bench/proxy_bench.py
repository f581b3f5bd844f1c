#!/usr/bin/env python3
"""Measures the HTTP proxy beside tinyproxy and beside no proxy at all.

Usage: bench/proxy_bench.py build/server/Ixtad [seconds]
Runs in a network namespace of its own (re-runs itself under `unshare -n`
when it is not in one): a second Ixtad serves a 1 KB and a 1 MB file on
192.0.2.10, and wrk (with a Lua script that asks for absolute URLs) fetches
them through the proxy under test, through tinyproxy (Debian package
"tinyproxy") and directly, with 1 and 64 connections. Prints requests/s and
latency; there are no thresholds.

Usage: bench/proxy_bench.py build/server/Ixtad --rounds [rounds] [seconds]
Side by side with the peers, each on the one core IXTA_BENCH_CORE (0 unless
set; wrk and the origin on IXTA_BENCH_CLIENT_CORES, else the other cores),
64 connections, interleaved rounds (3 unless given) of `seconds` (5 unless
given): a cache hit of one 1 KB URL (Ixtad with its cache, which asks the
origin to confirm its copy at every hit, beside squid asking the same, and
beside squid with its default freshness rule, which serves a copy unasked
for a fifth of the copy's age and so asks the origin less and less as the
file ages), and misses of
unique 1 KB URLs beside squid (both caching) and beside tinyproxy (Ixtad
without cache). Hits beside the squid that asks at every hit are also
measured over 100 and 1,000 cached URLs (each connection asks for them in
turn, every one stored by a warm-up first). Prints each round's requests/s
and the ratio ours/peer; the miss rows show whether the rate holds over the
rounds. squid is unpacked from its Debian packages (their installation
would start a service). The daemons run in normal mode, writing Proxy.log
as they do by default; squid keeps its access log as Debian configures it
(through its log daemon, whose CPU time counts as squid's).

Usage: bench/proxy_bench.py build/server/Ixtad --before OTHER [rounds] [seconds]
The same hits (1, 100 and 1,000 URLs) and misses, the daemon beside another
build of it (OTHER, e.g. one of main), both with their caches on the one
core, in interleaved rounds: what a change costs or saves.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from benchtools import (bench_core, client_cores, free_port, in_own_network, pinned, print_rounds,  # noqa: E402
                        rerun_in_own_network, start_ixtad, start_squid, stop, tree_cpu_seconds, unpacked_peer,
                        wait_for_port)

ORIGIN = "192.0.2.10"


def wrk_via(proxy_port, url, connections, seconds, script_folder):
    """wrk against the proxy with the absolute URL in every request; direct when proxy_port is None."""
    threads = min(connections, os.cpu_count() or 1)
    if proxy_port is None:
        command = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency", url]
    else:
        script = os.path.join(script_folder, "absolute.lua")
        with open(script, "w") as f:
            f.write(f'wrk.path = "{url}"\n')
        command = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency", "-s", script,
                   f"http://127.0.0.1:{proxy_port}"]
    out = subprocess.run(command, capture_output=True, text=True, check=False).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    latency = re.search(r"Latency\s+(\S+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (rate.group(1) if rate else "?", latency.group(1) if latency else "?", errors.group(1) if errors else "0")


ROUND_CONNECTIONS = 64
# wrk's Lua: every request of every thread asks for a URL of its own.
UNIQUE_SCRIPT = """local count = 0
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
request = function()
  count = count + 1
  return wrk.format("GET", "{url}?" .. "{tag}-" .. tid .. "-" .. count)
end
"""


# wrk's Lua: each connection asks for the URLs "?n=0" to "?n=N-1" in turn.
CYCLE_SCRIPT = """local count = 0
request = function()
  count = count + 1
  return wrk.format("GET", "{url}?n=" .. (count % {urls}))
end
"""


def wrk_rate(proxy_port, script, seconds):
    """Requests/s of wrk through the proxy with 64 connections, wrk on the client cores; 0 with errors."""
    command = pinned(["wrk", "-t", "4", "-c", str(ROUND_CONNECTIONS), "-d", f"{seconds}s", "-s", script,
                      f"http://127.0.0.1:{proxy_port}"], client_cores())
    out = subprocess.run(command, capture_output=True, text=True, check=False).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    failed = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if failed:
        print(f"  ({failed.group(1)} failed answers through port {proxy_port})")
    return float(rate.group(1)) if rate else 0.0


def origin_requests(log):
    """Requests the origin has logged so far, once its log has caught up (it is written behind)."""
    def lines():
        try:
            with open(log, "rb") as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0
    count = lines()
    for _ in range(10):
        time.sleep(1)
        if (settled := lines()) == count:
            break
        count = settled
    return count


def ini_of_proxy(port, cache):
    return (f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
            f"[PORTNUMBERS]\nProxyServerPort={port}\nConfigPort={free_port()}\n\n"
            f"[127.0.0.1]\nProxyServer=1\n\n[PROXYSERVER]\nAllowDisallow=1\n" +
            ("UseCache=1\nCacheDir=cache\nMaxFileSizeInCache=2\nMaxCacheSize=500\n" if cache else ""))


def start_pinned_ixtad(binary, folder, ini, cores=None):
    """The daemon in normal mode (as the service manager starts it) on the
    given cores (the bench core unless given)."""
    os.makedirs(os.path.join(folder, "cache"), exist_ok=True)
    return start_ixtad(binary, folder, ini, cores or bench_core(), normal=True)


def rounds(binary, count, seconds, before=None):
    """Rounds beside the peers, or with `before` (another build) beside that build."""
    if not shutil.which("wrk") or not shutil.which("tinyproxy"):
        print("wrk and tinyproxy are needed (apt-get install wrk tinyproxy)")
        return 2
    folder = tempfile.mkdtemp(prefix="ixta-proxy-rounds-")
    # squid's own user works below it.
    os.chmod(folder, 0o755)
    processes = []
    try:
        origin_port, cached_port, plain_port, squid_port, asking_port, tiny_port = (free_port() for _ in range(6))
        origin_folder = os.path.join(folder, "origin")
        os.makedirs(os.path.join(origin_folder, "www"))
        with open(os.path.join(origin_folder, "www", "small.bin"), "wb") as f:
            f.write(os.urandom(1024))
        processes.append(start_pinned_ixtad(binary, origin_folder,
                                            f"[SERVERADAPTER]\nServerIp={ORIGIN}\nNumberThreads=8\n\n"
                                            f"[PORTNUMBERS]\nHttpPort={origin_port}\nConfigPort={free_port()}\n\n"
                                            f"[{ORIGIN}]\nHttpServer=1\n\n[HTTPSERVER]\nHttpBaseDir=www\n\n"
                                            f"[MIMETYPE]\nbin=application/octet-stream\n"
                                            # Its access log counts the requests that reach it: kept whole.
                                            f"\n[LOGFILES]\nHttp.log=4000000\n", client_cores()))
        processes.append(start_pinned_ixtad(binary, os.path.join(folder, "cached"), ini_of_proxy(cached_port, True)))
        if before:
            # The other build takes the place of the squid that asks at every hit.
            processes.append(start_pinned_ixtad(before, os.path.join(folder, "before"), ini_of_proxy(asking_port, True)))
            ports = (cached_port, asking_port)
            servers = {cached_port: ("Ixtad", processes[1].pid), asking_port: ("before", processes[2].pid)}
        else:
            processes.append(start_pinned_ixtad(binary, os.path.join(folder, "plain"), ini_of_proxy(plain_port, False)))
            # Both log every request, as Ixtad does in Proxy.log.
            processes.append(start_squid(os.path.join(folder, "squid"), squid_port, bench_core(), access_log=True))
            processes.append(start_squid(os.path.join(folder, "squid-asking"), asking_port, bench_core(), "0 0% 0",
                                         access_log=True))
            tiny_conf = os.path.join(folder, "tinyproxy.conf")
            with open(tiny_conf, "w") as f:
                f.write(f"Port {tiny_port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 200\nAllow 127.0.0.1\n"
                        f"LogLevel Critical\nUser root\nGroup root\n")
            processes.append(subprocess.Popen(pinned(["tinyproxy", "-d", "-c", tiny_conf]),
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            ports = (cached_port, plain_port, squid_port, asking_port, tiny_port)
            servers = {cached_port: ("Ixtad", processes[1].pid), squid_port: ("squid", processes[3].pid),
                       asking_port: ("squid asking", processes[4].pid)}
        if not all(wait_for_port(port, 30) for port in ports):
            print("a proxy did not open its port")
            return 1
        url = f"http://{ORIGIN}:{origin_port}/small.bin"
        origin_log = os.path.join(origin_folder, "Logfiles", "Http.log")

        def hit_rate(port, script=None):
            """Hits through the proxy; tells how many of them the origin was asked to confirm,
            and the proxy's CPU time per hit, which the machine's other load changes less than the rate."""
            name, pid = servers[port]
            asked, cpu = origin_requests(origin_log), tree_cpu_seconds(pid)
            rate = wrk_rate(port, script or hit, seconds)
            if rate:
                hits = rate * seconds
                share = (origin_requests(origin_log) - asked) / hits
                print(f"  ({name}: the origin was asked for {share:.0%} of the hits; "
                      f"{(tree_cpu_seconds(pid) - cpu) * 1e6 / hits:.0f} µs CPU per hit)")
            return rate
        hit = os.path.join(folder, "hit.lua")
        with open(hit, "w") as f:
            f.write(f'wrk.path = "{url}"\n')
        runs = iter(range(1_000_000))

        def miss(port):
            script = os.path.join(folder, "miss.lua")
            with open(script, "w") as f:
                f.write(UNIQUE_SCRIPT.format(url=url, tag=f"{port}-{next(runs)}"))
            return wrk_rate(port, script, seconds)
        caching = (cached_port, asking_port) if before else (cached_port, squid_port, asking_port)
        # The first hit stores the copy the others revalidate.
        for port in caching:
            subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"http://127.0.0.1:{port}", url], check=False)
        cycles = {}
        for urls in (100, 1000):
            cycles[urls] = os.path.join(folder, f"cycle{urls}.lua")
            with open(cycles[urls], "w") as f:
                f.write(CYCLE_SCRIPT.format(url=url, urls=urls))
            # Every URL of the cycle stored before the rounds.
            for port in caching:
                wrk_rate(port, cycles[urls], 2)

        def hits_over(urls):
            return lambda port: hit_rate(port, cycles[urls])
        peer = "before" if before else "squid asking the origin every hit"
        rows = [("hit, 1 KB, 64 connections, vs squid", "requests/s",
                 lambda: hit_rate(cached_port), lambda: hit_rate(squid_port))] if not before else []
        rows += [(f"hit, 1 URL, vs {peer}", "requests/s", lambda: hit_rate(cached_port), lambda: hit_rate(asking_port))]
        rows += [(f"hit, {urls} URLs, vs {peer}", "requests/s",
                  lambda m=hits_over(urls): m(cached_port), lambda m=hits_over(urls): m(asking_port)) for urls in cycles]
        if before:
            rows += [("miss, 1 KB unique, 64 connections, vs before", "requests/s",
                      lambda: miss(cached_port), lambda: miss(asking_port))]
        else:
            rows += [("miss, 1 KB unique, 64 connections, vs squid", "requests/s",
                      lambda: miss(cached_port), lambda: miss(squid_port)),
                     ("miss, 1 KB unique, 64 connections, vs tinyproxy", "requests/s",
                      lambda: miss(plain_port), lambda: miss(tiny_port))]
        print_rounds(rows, count)
        return 0
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if not in_own_network():
        if "--rounds" in sys.argv:
            unpacked_peer("squid")
        return rerun_in_own_network(ORIGIN, routed=True)
    if len(sys.argv) > 2 and sys.argv[2] == "--rounds":
        return rounds(os.path.abspath(sys.argv[1]), int(sys.argv[3]) if len(sys.argv) > 3 else 3,
                      int(sys.argv[4]) if len(sys.argv) > 4 else 5)
    if len(sys.argv) > 3 and sys.argv[2] == "--before":
        return rounds(os.path.abspath(sys.argv[1]), int(sys.argv[4]) if len(sys.argv) > 4 else 3,
                      int(sys.argv[5]) if len(sys.argv) > 5 else 5, before=os.path.abspath(sys.argv[3]))
    for tool in ("wrk", "tinyproxy"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/bin/{tool}"):
            print(f"{tool} is not installed (apt-get install {tool})")
            return 2
    binary = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    folder = tempfile.mkdtemp(prefix="ixta-proxy-bench-")
    processes = []
    try:
        origin_port, proxy_port, tiny_port = free_port(), free_port(), free_port()
        origin_folder, proxy_folder = os.path.join(folder, "origin"), os.path.join(folder, "proxy")
        os.makedirs(os.path.join(origin_folder, "www"))
        with open(os.path.join(origin_folder, "www", "small.bin"), "wb") as f:
            f.write(os.urandom(1024))
        with open(os.path.join(origin_folder, "www", "large.bin"), "wb") as f:
            f.write(os.urandom(1024 * 1024))
        processes.append(start_ixtad(binary, origin_folder,
                                     f"[SERVERADAPTER]\nServerIp={ORIGIN}\nNumberThreads=8\n\n"
                                     f"[PORTNUMBERS]\nHttpPort={origin_port}\nConfigPort={free_port()}\n\n"
                                     f"[{ORIGIN}]\nHttpServer=1\n\n[HTTPSERVER]\nHttpBaseDir=www\n\n"
                                     f"[MIMETYPE]\nbin=application/octet-stream\n"))
        processes.append(start_ixtad(binary, proxy_folder,
                                     f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
                                     f"[PORTNUMBERS]\nProxyServerPort={proxy_port}\nConfigPort={free_port()}\n\n"
                                     f"[127.0.0.1]\nProxyServer=1\n\n[PROXYSERVER]\nAllowDisallow=1\n"))
        tiny_conf = os.path.join(folder, "tinyproxy.conf")
        with open(tiny_conf, "w") as f:
            f.write(f"Port {tiny_port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 200\nAllow 127.0.0.1\n"
                    f"LogLevel Critical\nUser root\nGroup root\n")
        processes.append(subprocess.Popen(["tinyproxy", "-d", "-c", tiny_conf], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        if not wait_for_port(proxy_port) or not wait_for_port(tiny_port):
            print("a proxy did not open its port")
            return 1
        print(f"{'path':<10} {'file':<10} {'connections':>11} {'requests/s':>12} {'avg latency':>12} {'non-2xx':>8}")
        for name in ("small.bin", "large.bin"):
            url = f"http://{ORIGIN}:{origin_port}/{name}"
            for connections in (1, 64):
                for label, port in (("Ixtad", proxy_port), ("tinyproxy", tiny_port), ("direct", None)):
                    rate, latency, errors = wrk_via(port, url, connections, seconds, folder)
                    print(f"{label:<10} {name:<10} {connections:>11} {rate:>12} {latency:>12} {errors:>8}")
        return 0
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
