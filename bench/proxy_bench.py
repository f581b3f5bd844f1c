#!/usr/bin/env python3
"""Measures the HTTP proxy beside tinyproxy and beside no proxy at all.

Usage: bench/proxy_bench.py build/server/Ixtad [seconds]
Runs in a network namespace of its own (re-runs itself under `unshare -n`
when it is not in one): a second Ixtad serves a 1 KB and a 1 MB file on
192.0.2.10, and wrk (with a Lua script that asks for absolute URLs) fetches
them through the proxy under test, through tinyproxy (Debian package
"tinyproxy") and directly, with 1 and 64 connections. Prints requests/s and
latency; there are no thresholds.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from benchtools import free_port, in_own_network, rerun_in_own_network, start_ixtad, stop, wait_for_port  # noqa: E402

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


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if not in_own_network():
        return rerun_in_own_network(ORIGIN)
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
