#!/usr/bin/env python3
"""Drives the administration library with wrk: a rendered page against a
static file of the same size, both on the configuration port.

Usage: bench/admin_bench.py build/server/Ixtad build/admin/admin.dll [seconds]
Starts the daemon in a temporary folder with the demo's administration pages
(no login), renders "admin/index" once to learn its size, writes a static
file of that size below "/ixta-admin/", then runs wrk (Debian package "wrk")
against each with 1 and 16 connections. Prints numbers only; no thresholds.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

DEMO_ADMIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "admin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def run_wrk(url, connections, seconds):
    threads = min(connections, os.cpu_count() or 1)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    latency = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", out)
    p99 = re.search(r"99%\s+(\S+)", out)
    return (rate.group(1) if rate else "?", latency.group(1) if latency else "?", p99.group(1) if p99 else "?")


def prepare(folder, binary, library, config_port):
    shutil.copytree(DEMO_ADMIN, os.path.join(folder, "admin"))
    # The benchmark measures rendering, not the login.
    os.remove(os.path.join(folder, "admin", "admin", ".htaccess"))
    shutil.copy(library, os.path.join(folder, "admin", "admin.dll"))
    os.makedirs(os.path.join(folder, "Logfiles"))
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
                f"[PORTNUMBERS]\nConfigPort={config_port}\nHttpPort=8080\nHttpsPort=8443\n\n"
                f"[HTTPSERVER]\nHttpBaseDir=www\nUseStdDokumente=1\n\n[MIMETYPE]\nhtm=text/html\n")
    shutil.copy(binary, os.path.join(folder, "Ixtad"))


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    if not shutil.which("wrk"):
        print("wrk is not installed (apt-get install wrk)")
        return 2
    binary, library = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    config_port = free_port()
    folder = tempfile.mkdtemp(prefix="ixta-admin-bench-")
    process = None
    try:
        prepare(folder, binary, library, config_port)
        env = dict(os.environ, IXTA_LOCK_DIR=folder)
        process = subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(config_port):
            print("the daemon did not open its configuration port")
            return 1
        base = f"http://127.0.0.1:{config_port}/ixta-admin/"
        page = urllib.request.urlopen(base + "admin.dll?load=admin/index", timeout=10).read()
        with open(os.path.join(folder, "admin", "static.htm"), "wb") as f:
            f.write(b"x" * len(page))
        print(f"page size {len(page)} bytes")
        print(f"{'request':<16} {'connections':>11} {'requests/s':>12} {'avg latency':>12} {'p99':>10}")
        for name, url in (("rendered page", base + "admin.dll?load=admin/index"), ("static file", base + "static.htm")):
            for connections in (1, 16):
                rate, average, p99 = run_wrk(url, connections, seconds)
                print(f"{name:<16} {connections:>11} {rate:>12} {average:>12} {p99:>10}")
        return 0
    finally:
        if process:
            process.send_signal(2)
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
