#!/usr/bin/env python3
"""Compares FTP transfers of Ixtad with vsftpd, both on loopback serving the same folder.

Usage: bench/ftp_bench.py build/server/Ixtad [large MB]
Downloads and uploads a 1 MB and a large file (256 MB unless given) with curl,
by 1 and by 16 clients at once, first from Ixtad, then from vsftpd (Debian
package "vsftpd", run as root with anonymous access). Each transfer is one
curl run (login, PASV, transfer). Prints MB/s and transfers/s; there are no
thresholds.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from benchtools import free_port, wait_for_port  # noqa: E402


def start_ixtad(binary, folder, port):
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n[PORTNUMBERS]\nFtpPort={port}\n"
                f"ConfigPort={free_port()}\n\n[127.0.0.1]\nFtpServer=1\n\n[FTPSERVER]\nMaxConnections=0\n\n"
                f"[FTPUSER]\nbench=bench,1,1,1,{folder}/files\n")
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    env = dict(os.environ, IXTA_LOCK_DIR=folder)
    return subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start_vsftpd(folder, port):
    empty = os.path.join(folder, "empty")
    os.makedirs(empty, exist_ok=True)
    config = os.path.join(folder, "vsftpd.conf")
    with open(config, "w") as f:
        f.write(f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={port}\nbackground=NO\n"
                f"anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\nanon_root={folder}/files\n"
                "write_enable=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
                "allow_writeable_chroot=YES\nmax_clients=200\nmax_per_ip=200\nseccomp_sandbox=NO\n"
                f"secure_chroot_dir={empty}\nxferlog_enable=NO\npasv_enable=YES\n")
    return subprocess.Popen(["vsftpd", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_round(url_of, clients, per_client, upload_source=None):
    """Every client runs its transfers one after another; answers (seconds, failures)."""
    failures = []

    def client(number):
        for i in range(per_client):
            url = url_of(number, i)
            args = ["curl", "-s", "-S", "--max-time", "600"]
            args += ["-T", upload_source, url] if upload_source else ["-o", "/dev/null", url]
            if subprocess.run(args, capture_output=True).returncode != 0:
                failures.append(url)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start, len(failures)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0 or not shutil.which("vsftpd"):
        print("needs root and vsftpd (apt-get install vsftpd)")
        return 2
    binary = os.path.abspath(sys.argv[1])
    large_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    folder = tempfile.mkdtemp(prefix="ixta-ftp-bench-")
    os.chmod(folder, 0o755)
    files = os.path.join(folder, "files")
    os.makedirs(os.path.join(files, "up"))
    os.chmod(files, 0o755)
    os.chmod(os.path.join(files, "up"), 0o777)
    sizes = {"1MB": 1, f"{large_mb}MB": large_mb}
    for name, mb in sizes.items():
        with open(os.path.join(files, name + ".bin"), "wb") as f:
            for _ in range(mb):
                f.write(os.urandom(1 << 20))
        os.chmod(os.path.join(files, name + ".bin"), 0o644)
    servers = [("Ixtad", "bench:bench@", start_ixtad), ("vsftpd", "", lambda b, f, p: start_vsftpd(f, p))]
    print(f"{'server':<8} {'file':>6} {'dir':>5} {'clients':>7} {'transfers':>9} {'MB/s':>9} {'transfers/s':>12} {'failed':>6}")
    try:
        for server, login, start in servers:
            port = free_port()
            process = start(binary, folder, port)
            try:
                if not wait_for_port(port):
                    print(f"{server} did not open its port")
                    continue
                for name, mb in sizes.items():
                    source = os.path.join(files, name + ".bin")
                    for clients in (1, 16):
                        per_client = max(1, (64 if mb == 1 else 2) // clients) if clients > 1 else (50 if mb == 1 else 2)
                        for direction in ("down", "up"):
                            if direction == "down":
                                url_of = lambda n, i: f"ftp://{login}127.0.0.1:{port}/{name}.bin"
                                seconds, failed = run_round(url_of, clients, per_client)
                            else:
                                url_of = lambda n, i: f"ftp://{login}127.0.0.1:{port}/up/{server}-{n}-{i}.bin"
                                seconds, failed = run_round(url_of, clients, per_client, source)
                                for leftover in os.listdir(os.path.join(files, "up")):
                                    os.remove(os.path.join(files, "up", leftover))
                            count = clients * per_client
                            print(f"{server:<8} {name:>6} {direction:>5} {clients:>7} {count:>9} "
                                  f"{count * mb / seconds:>9.1f} {count / seconds:>12.1f} {failed:>6}", flush=True)
            finally:
                process.terminate()
                process.wait(30)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
