#!/usr/bin/env python3
"""Drives the administration library with wrk: a rendered page against a
static file of the same size, both on the configuration port; then the list
page of 1,000 mail users sorted by address, and form submits per second.

Usage: bench/admin_bench.py build/server/Ixtad build/admin/admin.dll [seconds]
Starts the daemon in a temporary folder with the demo's administration pages
(no login), renders "admin/index" once to learn its size, writes a static
file of that size below "/ixta-admin/", then runs wrk (Debian package "wrk")
against each with 1 and 16 connections. Prints numbers only; no thresholds.
"""
import http.client
import os
import shutil
import time
import subprocess
import sys
import tempfile
import urllib.request
from benchtools import free_port, run_wrk, stop, wait_for_port  # noqa: E402

DEMO_ADMIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "admin")


def prepare(folder, binary, library, config_port):
    shutil.copytree(DEMO_ADMIN, os.path.join(folder, "admin"))
    # The benchmark measures rendering, not the login.
    os.remove(os.path.join(folder, "admin", "admin", ".htaccess"))
    shutil.copy(library, os.path.join(folder, "admin", "admin.dll"))
    os.makedirs(os.path.join(folder, "Logfiles"))
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
                f"[PORTNUMBERS]\nConfigPort={config_port}\nHttpPort=8080\nHttpsPort=8443\n\n"
                f"[HTTPSERVER]\nHttpBaseDir=www\nUseStdDokumente=1\n\n[MIMETYPE]\nhtm=text/html\n\n"
                f"[MAILPARAMETER]\nMailBaseDir=mail\n\n[MAILUSER]\n")
        for n in range(1000, 0, -1):
            f.write(f"User{n}=user{n:04}@example.org,user{n},pw{n},,1,0,,0,0,0,0\n")
    shutil.copy(binary, os.path.join(folder, "Ixtad"))


def submits_per_second(port, seconds):
    """Posts the general-parameters form over one connection for `seconds`."""
    origin = f"http://127.0.0.1:{port}"
    body = "form=admin/allgemeine_server_parameter&T1=8&T2=4&C3=ON"
    headers = {"Content-Type": "application/x-www-form-urlencoded", "Origin": origin}
    count, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("POST", "/ixta-admin/admin.dll", body=body, headers=headers)
        connection.getresponse().read()
        connection.close()
        count += 1
    return count / seconds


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
        users = base + "admin.dll?load=admin/email_users&sort=A"
        rate, average, p99 = run_wrk(users, 1, seconds)
        print(f"{'1,000 users':<16} {1:>11} {rate:>12} {average:>12} {p99:>10}")
        print(f"form submits/s (1 connection): {submits_per_second(config_port, seconds):.1f}")
        return 0
    finally:
        stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
