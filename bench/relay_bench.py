#!/usr/bin/env python3
"""Measures the diagnostic relay and the RTSP proxy's relay beside socat.

Usage: bench/relay_bench.py build/server/Ixtad [megabytes per connection]
Runs in a network namespace of its own (re-runs itself under `unshare -n`
when it is not in one): an echo server on 192.0.2.10, reached through the
diagnostic relay (dump files written), through the RTSP proxy after its first
request (every piece logged to RTSP.log) and through socat (Debian package
"socat", TCP-LISTEN,fork), with 1 and 8 connections that stream bytes and
read the echo back. Prints MB/s one way; there are no thresholds. A dump
file stops at 64 MB, so the relay's larger runs dump only their start.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from benchtools import free_port, in_own_network, rerun_in_own_network, stop, wait_for_port  # noqa: E402

ORIGIN = "192.0.2.10"
PIECE = 65536


def echo_server():
    listener = socket.create_server((ORIGIN, 0), backlog=64)

    def serve(conn):
        with conn:
            while True:
                data = conn.recv(262144)
                if not data:
                    return
                conn.sendall(data)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def stream(port, size, first=b""):
    """Sends `size` bytes through the port while reading the echo back; seconds taken."""
    with socket.create_connection(("127.0.0.1", port)) as conn:
        if first:
            conn.sendall(first)
            got = b""
            while len(got) < len(first):
                got += conn.recv(len(first) - len(got))
        block = os.urandom(PIECE)
        start = time.monotonic()

        def send():
            sent = 0
            while sent < size:
                conn.sendall(block)
                sent += PIECE

        sender = threading.Thread(target=send)
        sender.start()
        received = 0
        while received < size:
            chunk = conn.recv(262144)
            if not chunk:
                break
            received += len(chunk)
        sender.join()
        return time.monotonic() - start


def measure(port, megabytes, connections, first=b""):
    size = megabytes * 1024 * 1024
    threads, times = [], []
    start = time.monotonic()
    for _ in range(connections):
        thread = threading.Thread(target=lambda: times.append(stream(port, size, first)))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    return megabytes * connections / elapsed


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if not in_own_network():
        return rerun_in_own_network(ORIGIN)
    if not shutil.which("socat"):
        print("socat is not installed (apt-get install socat)")
        return 2
    binary = os.path.abspath(sys.argv[1])
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    folder = tempfile.mkdtemp(prefix="ixta-relay-bench-")
    processes = []
    try:
        echo = echo_server()
        bridge, rtsp, socat = free_port(), free_port(), free_port()
        os.makedirs(os.path.join(folder, "Logfiles"))
        with open(os.path.join(folder, "Ixta.ini"), "w") as f:
            f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
                    f"[PORTNUMBERS]\nConfigPort={free_port()}\nRtspProxy={rtsp}\nPnaProxy={free_port()}\n\n"
                    f"[127.0.0.1]\nDebugBridge=1\nRealProxy=1\n\n"
                    f"[DEBUGBRIDGE]\nVonPort={bridge}\nNachHost={ORIGIN}\nNachPort={echo}\n\n"
                    f"[LOGFILES]\n..\\RTSP.log=1024\n")
        shutil.copy(binary, os.path.join(folder, "Ixtad"))
        processes.append(subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder,
                                          env=dict(os.environ, IXTA_LOCK_DIR=folder),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        processes.append(subprocess.Popen(["socat", f"TCP-LISTEN:{socat},bind=127.0.0.1,fork,reuseaddr",
                                           f"TCP:{ORIGIN}:{echo}"]))
        for port in (bridge, rtsp, socat):
            if not wait_for_port(port):
                print(f"port {port} did not open")
                return 1
        first = f"OPTIONS rtsp://{ORIGIN}:{echo}/ RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode()
        print(f"{megabytes} MB per connection each way, MB/s one way")
        print(f"{'path':<34}{'1 conn':>10}{'8 conns':>10}")
        for name, port, opening in (("diagnostic relay (dumps)", bridge, b""),
                                    ("RTSP proxy relay (RTSP.log)", rtsp, first),
                                    ("socat TCP-LISTEN,fork", socat, b"")):
            one = measure(port, megabytes, 1, opening)
            eight = measure(port, max(1, megabytes // 8), 8, opening)
            print(f"{name:<34}{one:>10.1f}{eight:>10.1f}")
        return 0
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
