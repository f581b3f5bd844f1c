#!/usr/bin/env python3
"""Measures the CPU the idle daemon uses with its services open.

Usage: bench/idle_cpu.py build/server/Ixtad [seconds]
       bench/idle_cpu.py build/server/Ixtad --keep-alive [N] [--core C] [--rounds R]
Starts the daemon on a copy of demo/, lets it settle, and reports the share of
one core it used while idle (goal: under 1%). Fails when the daemon ends early
or opened no port, since an idle daemon that serves nothing proves nothing.

With --keep-alive, the daemon's web server and nginx (fetched and unpacked,
never installed) each hold N (default 10,000) idle keep-alive connections,
each after one request for a 1 KB file; both run on the one core C (default
0), the daemon in normal mode. Prints each server's CPU use over a few
seconds, inside the daemon's idle time of 15 s, and the resident memory each
connection added, in R (default 3) interleaved rounds.
"""
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchtools import cpu_seconds, free_port, interleaved_rounds, settle  # noqa: E402

KEEP_ALIVE_SECONDS = 5


def listening_ports(pid):
    """The TCP ports the process listens on and the UDP ports it has bound."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table, wanted in (("tcp", "0A"), ("udp", "07")):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == wanted and fields[9] in inodes:
                    ports.add(f"{table} {int(fields[1].split(':')[1], 16)}")
    return sorted(ports)


def open_keep_alive(port, count):
    """`count` connections, each having had its answer to one request for a
    1 KB file and left open. Requests go out in batches, so that the
    server's listen queue is never the limit."""
    held = []
    selector = selectors.DefaultSelector()
    for start in range(0, count, 500):
        batch = []
        for _ in range(min(500, count - start)):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            s.setblocking(False)
            batch.append(s)
            selector.register(s, selectors.EVENT_READ, bytearray())
        waiting = len(batch)
        deadline = time.monotonic() + 60
        while waiting and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                got = key.data
                chunk = key.fileobj.recv(8192)
                got += chunk
                head, _, body = bytes(got).partition(b"\r\n\r\n")
                if not chunk or (head and len(body) >= 1024):
                    selector.unregister(key.fileobj)
                    waiting -= 1
        if waiting:
            raise SystemExit(f"{waiting} requests were not answered")
        held += batch
    selector.close()
    return held


def still_open(s):
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def resident_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            total += next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
    return total


def idle_keep_alive_cpu(pids, port, count):
    """Percent of one core the server's processes used while holding the
    connections, and the resident memory each connection added (KiB); None
    when the server closed some before the end."""
    resident = resident_kib(pids)
    held = open_keep_alive(port, count)
    try:
        # Briefly: the first connections' idle time is running.
        for pid in pids:
            settle(pid, 2)
        per_connection = (resident_kib(pids) - resident) / count
        before = sum(cpu_seconds(pid) for pid in pids)
        start = time.monotonic()
        time.sleep(KEEP_ALIVE_SECONDS)
        used = sum(cpu_seconds(pid) for pid in pids) - before
        elapsed = time.monotonic() - start
        if sum(1 for s in held if still_open(s)) < count:
            return None
        return 100.0 * used / elapsed, per_connection
    finally:
        for s in held:
            s.close()
        for pid in pids:
            settle(pid)


def nginx_worker_pids(master):
    """nginx serves from its worker processes, the master's children."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == master:
                        found.append(int(entry))
            except OSError:
                continue
    return found


def keep_alive_main(args):
    import http_vs_peer
    binary = os.path.abspath(args[0])
    count, core, rounds = 10000, 0, 3
    rest = args[1:]
    if rest and rest[0].isdigit():
        count = int(rest.pop(0))
    while len(rest) >= 2:
        option, value = rest.pop(0), int(rest.pop(0))
        if option == "--core":
            core = value
        elif option == "--rounds":
            rounds = value
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < count + 100:
        sys.exit(f"the open-file limit {hard} is too low for {count} connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    http_vs_peer.ensure_packages()
    folder = tempfile.mkdtemp(prefix="ixta-idle-keep-alive-")
    processes = []
    try:
        key, crt = http_vs_peer.make_site(folder)
        ours, theirs = free_port(), free_port()
        daemon = http_vs_peer.start_daemon(binary, folder, ours, free_port(), core)
        processes.append(daemon)
        nginx = http_vs_peer.start_nginx(folder, theirs, free_port(), key, crt, core)
        processes.append(nginx)
        pids = {"ours": [daemon.pid], "peer": [nginx.pid] + nginx_worker_pids(nginx.pid)}
        ports = {"ours": ours, "peer": theirs}
        figures = interleaved_rounds(rounds, [count],
                                     lambda load, which: idle_keep_alive_cpu(pids[which], ports[which], load))
        print(f"{count} idle keep-alive connections: % of one core, resident KiB per connection:")
        print(f"{'round':>5} {'nginx %':>8} {'Ixtad %':>8} {'nginx KiB':>10} {'Ixtad KiB':>10}")
        cpu = lambda v: "closed" if v is None else f"{v[0]:.2f}"  # noqa: E731
        kib = lambda v: "closed" if v is None else f"{v[1]:.2f}"  # noqa: E731
        for number, (peer, own) in enumerate(figures[count], 1):
            print(f"{number:>5} {cpu(peer):>8} {cpu(own):>8} {kib(peer):>10} {kib(own):>10}")
    finally:
        for process in processes:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    if "--keep-alive" in sys.argv:
        keep_alive_main([a for a in sys.argv[1:] if a != "--keep-alive"])
        return
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    folder = tempfile.mkdtemp(prefix="ixta-bench-")
    try:
        shutil.copytree(os.path.join(HERE, "..", "demo"), folder, dirs_exist_ok=True)
        shutil.copy(binary, os.path.join(folder, "Ixtad"))
        daemon = subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2.0)
        if daemon.poll() is not None:
            sys.exit(f"the daemon ended at once with exit code {daemon.returncode}")
        ports = listening_ports(daemon.pid)
        if not ports:
            daemon.kill()
            sys.exit("the daemon opened no port (are they in use?); Server.log:\n" + server_log(folder))
        before, start = cpu_seconds(daemon.pid), time.monotonic()
        time.sleep(seconds)
        used, elapsed = cpu_seconds(daemon.pid) - before, time.monotonic() - start
        daemon.send_signal(2)
        daemon.wait(20)
        print(f"idle CPU: {100.0 * used / elapsed:.2f}% of one core over {elapsed:.1f} s "
              f"with {len(ports)} ports open ({', '.join(ports)})")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def server_log(folder):
    try:
        with open(os.path.join(folder, "Logfiles", "Server.log"), encoding="latin-1") as f:
            return f.read()
    except OSError:
        return "(none)"


if __name__ == "__main__":
    main()
