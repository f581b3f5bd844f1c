#!/usr/bin/env python3
"""Drives the web server with wrk and prints requests/s and latency.

Usage: bench/web_bench.py build/server/Ixtad [seconds]
Starts the daemon in a temporary folder whose web root holds a small (1 KB)
and a large (1 MB) file, then runs wrk (Debian package "wrk") against each
with 1 and 64 connections. Prints numbers only; there are no thresholds.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from benchtools import free_port, run_wrk, stop, wait_for_port  # noqa: E402


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if not shutil.which("wrk"):
        print("wrk is not installed (apt-get install wrk)")
        return 2
    binary = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    port = free_port()
    config_port = free_port()
    folder = tempfile.mkdtemp(prefix="ixta-web-bench-")
    process = None
    try:
        os.makedirs(os.path.join(folder, "Logfiles"))
        os.makedirs(os.path.join(folder, "www"))
        with open(os.path.join(folder, "www", "small.bin"), "wb") as f:
            f.write(os.urandom(1024))
        with open(os.path.join(folder, "www", "large.bin"), "wb") as f:
            f.write(os.urandom(1024 * 1024))
        with open(os.path.join(folder, "Ixta.ini"), "w") as f:
            f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
                    f"[PORTNUMBERS]\nHttpPort={port}\nConfigPort={config_port}\n\n"
                    f"[127.0.0.1]\nHttpServer=1\n\n[HTTPSERVER]\nHttpBaseDir=www\n\n"
                    f"[MIMETYPE]\nbin=application/octet-stream\n")
        shutil.copy(binary, os.path.join(folder, "Ixtad"))
        env = dict(os.environ, IXTA_LOCK_DIR=folder)
        process = subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(port):
            print("the daemon did not open its web port")
            return 1
        print(f"{'file':<10} {'connections':>11} {'requests/s':>12} {'avg latency':>12} {'p99':>10}")
        for name in ("small.bin", "large.bin"):
            for connections in (1, 64):
                rate, average, p99 = run_wrk(f"http://127.0.0.1:{port}/{name}", connections, seconds)
                print(f"{name:<10} {connections:>11} {rate:>12} {average:>12} {p99:>10}")
        return 0
    finally:
        stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
