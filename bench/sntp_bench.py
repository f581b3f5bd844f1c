#!/usr/bin/env python3
"""SNTP requests per second of a Python client: Ixtad against chronyd.

Usage: tests/e2e/isolated.sh python3 bench/sntp_bench.py build/server/Ixtad [seconds]
Starts Ixtad's SNTP server and a chronyd (Debian package "chrony") with a
configuration of its own that never touches the clock (-x), each on a port of
its own on loopback, then asks each with one request in flight at a time and
with 32 in flight. Run it inside a network namespace of its own (isolated.sh),
so the daemon's fixed administration port meets no other daemon. Prints
numbers only; there are no thresholds.
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from benchtools import free_udp_port  # noqa: E402

LOOPBACK = "127.0.0.1"


def request():
    message = bytearray(48)
    message[0] = (4 << 3) | 3
    message[40:48] = struct.pack("!Q", int((time.time() + 2208988800) * 2**32))
    return bytes(message)


def answers(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.3)
        while time.monotonic() < deadline:
            s.sendto(request(), (LOOPBACK, port))
            try:
                s.recvfrom(1024)
                return True
            except socket.timeout:
                pass
    return False


def rate(port, seconds, in_flight):
    """Answers per second with `in_flight` requests outstanding."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        done = lost = 0
        end = time.monotonic() + seconds
        for _ in range(in_flight):
            s.sendto(request(), (LOOPBACK, port))
        while time.monotonic() < end:
            try:
                s.recvfrom(1024)
                done += 1
            except socket.timeout:
                lost += 1
            s.sendto(request(), (LOOPBACK, port))
        return done / seconds, lost


def start_ixtad(binary, folder, port):
    os.makedirs(os.path.join(folder, "Logfiles"))
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=4\n\n"
                f"[PORTNUMBERS]\nSntpServerPort={port}\n\n[127.0.0.1]\nSntpServer=1\n")
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    return subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder,
                            env=dict(os.environ, IXTA_LOCK_DIR=folder),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_chronyd(folder, port):
    config = os.path.join(folder, "chrony.conf")
    with open(config, "w") as f:
        f.write(f"port {port}\nbindaddress {LOOPBACK}\nallow {LOOPBACK}\nlocal stratum 10\n"
                f"cmdport 0\npidfile {folder}/chronyd.pid\ndriftfile {folder}/drift\n")
    return subprocess.Popen(["chronyd", "-d", "-x", "-u", "root", "-f", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    if process and process.poll() is None:
        process.send_signal(signal.SIGINT if process.args[0].endswith("Ixtad") else signal.SIGTERM)
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = tempfile.mkdtemp(prefix="ixta-sntp-bench-")
    servers = []
    try:
        ixtad_port, chrony_port = free_udp_port(), free_udp_port()
        servers.append(("Ixtad", ixtad_port, start_ixtad(binary, os.path.join(folder, "ixtad"), ixtad_port)))
        if shutil.which("chronyd"):
            servers.append(("chronyd", chrony_port, start_chronyd(folder, chrony_port)))
        else:
            print("chronyd is not installed (apt-get install chrony); Ixtad alone")
        print(f"{'server':<8} {'in flight':>9} {'answers/s':>10} {'lost':>6}")
        for name, port, _ in servers:
            if not answers(port):
                print(f"{name:<8} does not answer")
                continue
            for in_flight in (1, 32):
                per_second, lost = rate(port, seconds, in_flight)
                print(f"{name:<8} {in_flight:>9} {per_second:>10.0f} {lost:>6}")
        return 0
    finally:
        for _, _, process in servers:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
