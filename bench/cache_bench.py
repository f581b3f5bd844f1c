#!/usr/bin/env python3
"""Measures the HTTP proxy with its disk cache beside squid with its own.

Usage: bench/cache_bench.py build/server/Ixtad [seconds]
Runs in a network namespace of its own (re-runs itself under `unshare -n`
when it is not in one): a second Ixtad serves a hot set of 10 KB and 1 MB
files on 192.0.2.10; wrk (a Lua script cycling through the set's absolute
URLs) fetches them through Ixtad with UseCache=1 and through squid (Debian
package "squid"), each with its cache folder in
the bench's temporary folder (squid unpacked from its Debian packages,
whose installation would start a system service). Prints requests/s, latency and the hit ratio
(requests the origin did not answer with a whole body); no thresholds.

Usage: bench/cache_bench.py build/server/Ixtad --evict [seconds]
Eviction alone: a cache folder of 100,000 small cache files (about 30 MB)
under a limit of 1 MB. The daemon builds its index from the folder, then
deletes the least recently used files; the bench counts the files left once
a second and prints the files removed per second over the given seconds
(20 unless given), once the first file has gone.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from benchtools import (free_port, in_own_network, rerun_in_own_network, start_ixtad, start_squid, stop,  # noqa: E402
                        unpacked_peer, wait_for_port)

ORIGIN = "192.0.2.10"
HOT_FILES = 8
EVICTION_FILES = 100_000


def origin_full_answers(origin_folder):
    """Whole-body answers the origin gave so far, by its access log's status field."""
    count = 0
    for name in os.listdir(os.path.join(origin_folder, "Logfiles")):
        with open(os.path.join(origin_folder, "Logfiles", name), "rb") as f:
            count += len(re.findall(rb'" 200 ', f.read()))
    return count


def wrk_set(proxy_port, urls, connections, seconds, folder):
    script = os.path.join(folder, "hot.lua")
    with open(script, "w") as f:
        f.write("local urls = {" + ",".join(f'"{u}"' for u in urls) + "}\nlocal i = 0\n"
                "request = function()\n  i = i % #urls + 1\n  return wrk.format('GET', urls[i])\nend\n")
    command = ["wrk", "-t", str(min(connections, os.cpu_count() or 1)), "-c", str(connections), "-d",
               f"{seconds}s", "--latency", "-s", script, f"http://127.0.0.1:{proxy_port}"]
    out = subprocess.run(command, capture_output=True, text=True, check=False).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    latency = re.search(r"Latency\s+(\S+)", out)
    total = re.search(r"(\d+) requests in", out)
    return (rate.group(1) if rate else "?", latency.group(1) if latency else "?", int(total.group(1)) if total else 0)


def fill_cache_folder(cache, files):
    """Cache files as the proxy writes them, each a second older than the next."""
    now = int(time.time())
    for n in range(1, files + 1):
        path = os.path.join(cache, f"{n:08x}.1")
        with open(path, "wb") as f:
            f.write(f"origin/file{n}\r\nHTTP/1.1 200 OK\r\nContent-Length: 256\r\n\r\n".encode() + b"x" * 256)
        os.utime(path, (now - files + n, now - files + n))


def cache_files(cache):
    return sum(1 for name in os.listdir(cache) if name.endswith(".1"))


def measure_eviction(binary, seconds):
    folder = tempfile.mkdtemp(prefix="ixta-evict-bench-")
    process = None
    try:
        cache = os.path.join(folder, "cache")
        os.makedirs(cache)
        fill_cache_folder(cache, EVICTION_FILES)
        started = time.monotonic()
        process = start_ixtad(binary, folder,
                              f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=2\n\n"
                              f"[PORTNUMBERS]\nProxyServerPort={free_port()}\nConfigPort={free_port()}\n\n"
                              f"[127.0.0.1]\nProxyServer=1\n\n[PROXYSERVER]\nAllowDisallow=1\n"
                              f"UseCache=1\nCacheDir=cache\nMaxFileSizeInCache=1\nMaxCacheSize=1\n")
        while cache_files(cache) == EVICTION_FILES:
            if time.monotonic() - started > 600 or process.poll() is not None:
                print("no file was removed")
                return 1
            time.sleep(0.2)
        print(f"index built and first file removed after {time.monotonic() - started:.1f} s")
        first, begun = cache_files(cache), time.monotonic()
        time.sleep(seconds)
        removed, elapsed = first - cache_files(cache), time.monotonic() - begun
        print(f"Ixtad evicted {removed} of {EVICTION_FILES} files in {elapsed:.1f} s: {removed / elapsed:.0f} files/s")
        return 0
    finally:
        stop(process)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if len(sys.argv) > 2 and sys.argv[2] == "--evict":
        return measure_eviction(os.path.abspath(sys.argv[1]), float(sys.argv[3]) if len(sys.argv) > 3 else 20)
    if not in_own_network():
        unpacked_peer("squid")
        return rerun_in_own_network(ORIGIN, routed=True)
    if not shutil.which("wrk"):
        print("wrk is not installed (apt-get install wrk)")
        return 2
    binary = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    folder = tempfile.mkdtemp(prefix="ixta-cache-bench-")
    processes = []
    try:
        origin_port, proxy_port, squid_port = free_port(), free_port(), free_port()
        origin_folder, proxy_folder = os.path.join(folder, "origin"), os.path.join(folder, "proxy")
        os.makedirs(os.path.join(origin_folder, "www"))
        sets = {}
        for label, size in (("10KB", 10 * 1024), ("1MB", 1024 * 1024)):
            sets[label] = []
            for i in range(HOT_FILES):
                name = f"{label}-{i}.bin"
                with open(os.path.join(origin_folder, "www", name), "wb") as f:
                    f.write(os.urandom(size))
                sets[label].append(f"http://{ORIGIN}:{origin_port}/{name}")
        processes.append(start_ixtad(binary, origin_folder,
                                     f"[SERVERADAPTER]\nServerIp={ORIGIN}\nNumberThreads=8\n\n"
                                     f"[PORTNUMBERS]\nHttpPort={origin_port}\nConfigPort={free_port()}\n\n"
                                     f"[{ORIGIN}]\nHttpServer=1\n\n[HTTPSERVER]\nHttpBaseDir=www\n\n"
                                     f"[MIMETYPE]\nbin=application/octet-stream\n"))
        os.makedirs(os.path.join(proxy_folder, "cache"))
        processes.append(start_ixtad(binary, proxy_folder,
                                     f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
                                     f"[PORTNUMBERS]\nProxyServerPort={proxy_port}\nConfigPort={free_port()}\n\n"
                                     f"[127.0.0.1]\nProxyServer=1\n\n[PROXYSERVER]\nAllowDisallow=1\n"
                                     f"UseCache=1\nCacheDir=cache\nMaxFileSizeInCache=2\nMaxCacheSize=100\n"))
        processes.append(start_squid(folder, squid_port))
        time.sleep(0.5)
        if not wait_for_port(proxy_port) or not wait_for_port(squid_port):
            print("a proxy did not open its port:", "Ixtad" if not wait_for_port(proxy_port, 1) else "squid")
            return 1
        print(f"{'proxy':<8} {'set':<6} {'connections':>11} {'requests/s':>12} {'avg latency':>12} {'hit ratio':>10}")
        for label, urls in sets.items():
            for connections in (1, 32):
                for name, port in (("Ixtad", proxy_port), ("squid", squid_port)):
                    # A warm-up pass fills the cache, as a hot set would be.
                    wrk_set(port, urls, 1, 1, folder)
                    before = origin_full_answers(origin_folder)
                    rate, latency, total = wrk_set(port, urls, connections, seconds, folder)
                    time.sleep(0.2)
                    full = origin_full_answers(origin_folder) - before
                    ratio = f"{min(1.0, max(0.0, 1 - full / total)):.3f}" if total else "?"
                    print(f"{name:<8} {label:<6} {connections:>11} {rate:>12} {latency:>12} {ratio:>10}")
        return 0
    finally:
        for process in processes:
            stop(process)
        if os.environ.get("IXTA_BENCH_KEEP") != "1":
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
