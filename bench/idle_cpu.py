#!/usr/bin/env python3
"""Measures the CPU the idle daemon uses with its services open.

Usage: bench/idle_cpu.py build/server/Ixtad [seconds]
Starts the daemon on a copy of demo/, lets it settle, and reports the share of
one core it used while idle (goal: under 1%).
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


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    folder = tempfile.mkdtemp(prefix="ixta-bench-")
    try:
        shutil.copytree(os.path.join(HERE, "..", "demo"), folder, dirs_exist_ok=True)
        shutil.copy(binary, os.path.join(folder, "Ixtad"))
        daemon = subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2.0)
        before, start = cpu_seconds(daemon.pid), time.monotonic()
        time.sleep(seconds)
        used, elapsed = cpu_seconds(daemon.pid) - before, time.monotonic() - start
        daemon.send_signal(2)
        daemon.wait(20)
        print(f"idle CPU: {100.0 * used / elapsed:.2f}% of one core over {elapsed:.1f} s")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
