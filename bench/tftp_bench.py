#!/usr/bin/env python3
"""TFTP download speed with curl: Ixtad against tftpd-hpa.

Usage: bench/tftp_bench.py build/server/Ixtad [runs]
Serves one 10 MB file from Ixtad's TFTP server and from in.tftpd (Debian
package "tftpd-hpa", started in the foreground on a port of its own), and
fetches it with curl at block sizes 512 and 1428. It runs as root outside a
network namespace (in.tftpd can't change its user inside one); the TFTP port
opens even when another daemon holds the administration port. Prints numbers
only; there are no thresholds.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from benchtools import free_udp_port, stop  # noqa: E402

LOOPBACK = "127.0.0.1"
SIZE = 10 * 1024 * 1024


def fetch(port, block_size, target):
    started = time.monotonic()
    subprocess.run(["curl", "-sS", "--tftp-blksize", str(block_size), "-o", target,
                    f"tftp://{LOOPBACK}:{port}/big.bin"], check=True, timeout=600)
    elapsed = time.monotonic() - started
    if os.path.getsize(target) != SIZE:
        raise RuntimeError("short download")
    return elapsed


def wait_until_served(port, target):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if subprocess.run(["curl", "-s", "-m", "2", "-o", target, f"tftp://{LOOPBACK}:{port}/small.bin"]).returncode == 0:
            return True
        time.sleep(0.2)
    return False


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    folder = tempfile.mkdtemp(prefix="ixta-tftp-bench-")
    processes = []
    try:
        root = os.path.join(folder, "Tftp")
        os.makedirs(root)
        os.makedirs(os.path.join(folder, "Logfiles"))
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(os.urandom(SIZE))
        with open(os.path.join(root, "small.bin"), "wb") as f:
            f.write(b"x")
        ixtad_port, hpa_port = free_udp_port(), free_udp_port()
        with open(os.path.join(folder, "Ixta.ini"), "w") as f:
            f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=4\n\n"
                    f"[PORTNUMBERS]\nTftpServerPort={ixtad_port}\n\n[127.0.0.1]\nTftpServer=1\n")
        shutil.copy(binary, os.path.join(folder, "Ixtad"))
        servers = [("Ixtad", ixtad_port)]
        processes.append(subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder,
                                          env=dict(os.environ, IXTA_LOCK_DIR=folder),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if shutil.which("in.tftpd"):
            processes.append(subprocess.Popen(["in.tftpd", "--foreground", "--listen", "--user", "root",
                                               "--address", f"{LOOPBACK}:{hpa_port}", "--secure", root],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            servers.append(("tftpd-hpa", hpa_port))
        else:
            print("in.tftpd is not installed (apt-get install tftpd-hpa); Ixtad alone")
        target = os.path.join(folder, "out.bin")
        print(f"{'server':<10} {'blksize':>7} {'seconds':>8} {'MB/s':>7}")
        for name, port in servers:
            if not wait_until_served(port, target):
                print(f"{name:<10} does not answer")
                continue
            for block_size in (512, 1428):
                best = min(fetch(port, block_size, target) for _ in range(runs))
                print(f"{name:<10} {block_size:>7} {best:>8.2f} {SIZE / best / 1e6:>7.2f}")
        return 0
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
