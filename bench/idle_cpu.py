#!/usr/bin/env python3
"""Measures the CPU the idle daemon uses with its services open.

Usage: bench/idle_cpu.py build/server/Ixtad [seconds]
Starts the daemon on a copy of demo/, lets it settle, and reports the share of
one core it used while idle (goal: under 1%). Fails when the daemon ends early
or opened no port, since an idle daemon that serves nothing proves nothing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks / os.sysconf("SC_CLK_TCK")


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


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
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
