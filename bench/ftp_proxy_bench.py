#!/usr/bin/env python3
"""Measures ftp:// downloads through the proxy beside squid and beside no proxy.

Usage: bench/ftp_proxy_bench.py build/server/Ixtad [megabytes]
Runs as root in a network namespace of its own (re-runs itself under
`unshare -n` when it is not in one): pyftpdlib (Debian "python3-pyftpdlib")
serves one file (100 MB unless told) on 192.0.2.10, and curl fetches it
through Ixtad's proxy in passive and in active mode, through squid (Debian
"squid", installed here when missing; it is no dependency of the project)
and directly. Prints MB/s; there are no thresholds.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from benchtools import free_port, in_own_network, rerun_in_own_network, start_ixtad, stop, wait_for_port  # noqa: E402

ORIGIN = "192.0.2.10"
SYSTEM_PYTHON = "/usr/bin/python3"


def proxy_ini(port, passive):
    return (f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
            f"[PORTNUMBERS]\nProxyServerPort={port}\nConfigPort={free_port()}\n\n"
            f"[127.0.0.1]\nProxyServer=1\n\n[PROXYSERVER]\nAllowDisallow=1\nPassivFtp={1 if passive else 0}\n")


def set_passive(folder, port, passive, stamp):
    """A new Ixta.ini with a modification time of its own, which the daemon reads again."""
    path = os.path.join(folder, "Ixta.ini")
    with open(path, "w") as f:
        f.write(proxy_ini(port, passive))
    os.utime(path, (stamp, stamp))
    time.sleep(0.2)


def start_squid(folder, port):
    conf = os.path.join(folder, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"http_port 127.0.0.1:{port}\nhttp_access allow all\ncache deny all\nftp_passive on\n"
                f"pid_filename {folder}/squid.pid\ncache_log {folder}/cache.log\naccess_log none\n"
                f"coredump_dir {folder}\ncache_effective_user proxy\nshutdown_lifetime 0 seconds\n")
    os.chmod(folder, 0o777)
    return subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for_origin(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((ORIGIN, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def download(url, proxy_port=None):
    """MB/s of one download (curl's own measure), and the bytes it got."""
    command = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", "--max-time", "300"]
    if proxy_port:
        command += ["-x", f"http://127.0.0.1:{proxy_port}"]
    out = subprocess.run([*command, url], capture_output=True, text=True, check=False).stdout.split()
    if len(out) != 2:
        return 0.0, 0
    return float(out[0]) / 1e6, int(float(out[1]))


def ensure_squid():
    if shutil.which("squid") or os.path.exists("/usr/sbin/squid"):
        return True
    print("installing squid for the comparison (apt-get install squid)")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.call(["apt-get", "install", "-y", "-qq", "squid"], env=env) == 0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if not in_own_network():
        if not ensure_squid():
            print("squid could not be installed")
            return 2
        return rerun_in_own_network(ORIGIN)
    binary = os.path.abspath(sys.argv[1])
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    folder = tempfile.mkdtemp(prefix="ixta-ftp-bench-")
    processes = []
    try:
        ftp_port, proxy_port, squid_port = free_port(), free_port(), free_port()
        root = os.path.join(folder, "ftp")
        os.makedirs(root)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            for _ in range(megabytes):
                f.write(os.urandom(1024 * 1024))
        processes.append(subprocess.Popen([SYSTEM_PYTHON, "-m", "pyftpdlib", "-i", ORIGIN, "-p", str(ftp_port),
                                           "-d", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        proxy_folder = os.path.join(folder, "proxy")
        processes.append(start_ixtad(binary, proxy_folder, proxy_ini(proxy_port, True)))
        squid_folder = os.path.join(folder, "squid")
        os.makedirs(squid_folder)
        processes.append(start_squid(squid_folder, squid_port))
        if not wait_for_origin(ftp_port) or not wait_for_port(proxy_port) or not wait_for_port(squid_port):
            print("a server did not open its port")
            return 1
        url = f"ftp://{ORIGIN}:{ftp_port}/big.bin"
        expected = megabytes * 1024 * 1024
        print(f"{'path':<22} {'MB/s':>8} {'bytes':>12}")
        runs = [("Ixtad passive", proxy_port), ("Ixtad active", proxy_port), ("squid passive", squid_port),
                ("direct (curl) passive", None)]
        for index, (label, port) in enumerate(runs):
            if label.startswith("Ixtad"):
                set_passive(proxy_folder, proxy_port, label.endswith("passive"), time.time() + 10 * (index + 1))
            rate, size = download(url, port)
            note = "" if size == expected else "  (incomplete)"
            print(f"{label:<22} {rate:>8.1f} {size:>12}{note}")
        return 0
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
