#!/usr/bin/env python3
"""Compares FTP transfers of Ixtad with vsftpd, both on loopback serving the same folder.

Usage: bench/ftp_bench.py build/server/Ixtad [large MB]
       bench/ftp_bench.py build/server/Ixtad --retr [MB] [rounds]
Downloads and uploads a 1 MB and a large file (256 MB unless given) with curl,
by 1 and by 16 clients at once, first from Ixtad, then from vsftpd (Debian
package "vsftpd", unpacked, never installed, run as root with anonymous
access). Each transfer is one curl run (login, PASV, transfer). Prints MB/s
and transfers/s; there are no thresholds.

--retr times one large RETR (1,024 MB unless given) from each server, both on
the core in IXTA_BENCH_CORE and curl on the others, in a network namespace of
its own, apart from other programs' loopback traffic, in interleaved rounds
(three unless given): the rate and the server's CPU time per GiB (vsftpd's
session processes included), then the system calls each server makes for
one such RETR under strace (with the failed ones: a failed sendfile found
the send buffer full). The daemon runs in normal mode (not -d).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import benchtools  # noqa: E402
from benchtools import (bench_core, children, children_cpu_seconds, client_cores, cpu_seconds, free_port,  # noqa: E402
                        in_own_network, interleaved_rounds, pinned, rerun_in_own_network, traced_syscalls,
                        unpacked_peer, wait_for_port)


def start_ixtad(binary, folder, port, core=None):
    """The daemon serving `folder`/files; on a core (timed) in normal mode, as a user runs it."""
    ini = (f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n[PORTNUMBERS]\nFtpPort={port}\n"
           f"ConfigPort={free_port()}\n\n[127.0.0.1]\nFtpServer=1\n\n[FTPSERVER]\nMaxConnections=0\n\n"
           f"[FTPUSER]\nbench=bench,1,1,1,{folder}/files\n")
    return benchtools.start_ixtad(binary, folder, ini, cores=core, normal=core is not None)


def bench_files(megabytes, upload_folder=False):
    """A folder whose "files" holds "NAME.bin" of random bytes for each
    {NAME: size in MB} of `megabytes` (and an "up" folder open to uploads),
    readable by vsftpd's unprivileged user."""
    folder = tempfile.mkdtemp(prefix="ixta-ftp-bench-")
    os.chmod(folder, 0o755)
    files = os.path.join(folder, "files")
    os.makedirs(files)
    os.chmod(files, 0o755)
    if upload_folder:
        os.makedirs(os.path.join(files, "up"))
        os.chmod(os.path.join(files, "up"), 0o777)
    for name, size in megabytes.items():
        path = os.path.join(files, name + ".bin")
        with open(path, "wb") as f:
            for _ in range(size):
                f.write(os.urandom(1 << 20))
        os.chmod(path, 0o644)
    return folder


def start_vsftpd(folder, port, core=None):
    """vsftpd; on a core (timed), one process per session does all its work,
    so the listener's count of its reaped children holds all of it (two, the
    privileged parent can end before it reaps the other)."""
    empty = os.path.join(folder, "empty")
    os.makedirs(empty, exist_ok=True)
    config = os.path.join(folder, "vsftpd.conf")
    with open(config, "w") as f:
        f.write(f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={port}\nbackground=NO\n"
                f"anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\nanon_root={folder}/files\n"
                "write_enable=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
                "allow_writeable_chroot=YES\nmax_clients=200\nmax_per_ip=200\nseccomp_sandbox=NO\n"
                f"secure_chroot_dir={empty}\nxferlog_enable=NO\npasv_enable=YES\n"
                # Unpacked, vsftpd finds no "ftp" account of its own; the
                # anonymous account needs a home folder that exists.
                "ftp_username=daemon\nnopriv_user=nobody\n"
                + ("one_process_model=YES\n" if core is not None else ""))
    binary, env, _ = unpacked_peer("vsftpd")
    command = [binary, config] if core is None else pinned([binary, config], core)
    return subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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


def wait_without_children(pid, limit=30.0):
    """Waits until the server has reaped its session processes (vsftpd) or
    ended its connection (Ixtad, whose CPU counts at once)."""
    deadline = time.monotonic() + limit
    while children(pid) and time.monotonic() < deadline:
        time.sleep(0.05)


def fetch(url):
    """One curl download to nowhere on the client cores; its seconds and curl's CPU seconds."""
    start, client = time.monotonic(), children_cpu_seconds()
    subprocess.run(pinned(["curl", "-s", "-S", "--max-time", "600", "-o", "/dev/null", url], client_cores()),
                   check=True)
    return time.monotonic() - start, children_cpu_seconds() - client


def count_syscalls(pid, url, folder):
    """{call: (calls, failed)} of the server and every process it starts during one download."""
    return traced_syscalls([pid], lambda: (fetch(url), wait_without_children(pid)),
                           os.path.join(folder, "strace.txt"))[0]


def retr_rounds(binary, megabytes, rounds):
    """The large RETR of both servers on one core, in interleaved rounds, then under strace."""
    folder = bench_files({"large": megabytes})
    core = bench_core()
    ports = {"ours": free_port(), "peer": free_port()}
    servers = {"ours": start_ixtad(binary, folder, ports["ours"], core),
               "peer": start_vsftpd(folder, ports["peer"], core)}
    urls = {"ours": f"ftp://bench:bench@127.0.0.1:{ports['ours']}/large.bin",
            "peer": f"ftp://127.0.0.1:{ports['peer']}/large.bin"}
    try:
        for which, port in ports.items():
            if not wait_for_port(port):
                print(f"{which} did not open its port")
                return 1
        fetch(urls["ours"])  # the file into the page cache
        gib = megabytes / 1024

        def measure(_, which):
            pid = servers[which].pid
            before = cpu_seconds(pid, reaped=True)
            seconds, client = fetch(urls[which])
            wait_without_children(pid)
            server = cpu_seconds(pid, reaped=True) - before
            return megabytes / seconds, server / gib, (server + client) / gib

        figures = interleaved_rounds(rounds, ["retr"], measure)["retr"]
        print(f"RETR of {megabytes} MB, both servers on core {core}; CPU seconds per GiB of the server, and of the "
              "server and curl together (on loopback the kernel does the receiving side's work in either's time)")
        print(f"{'round':>5} {'MB/s: vsftpd':>13} {'Ixtad':>7} {'ratio':>5} {'CPU: vsftpd':>12} {'Ixtad':>6} {'ratio':>5} "
              f"{'with curl: vsftpd':>18} {'Ixtad':>6} {'ratio':>5}")
        for number, (peer, ours) in enumerate(figures, 1):
            cells = "".join(f" {p:>{w}.{d}f} {o:>{v}.{d}f} {o / p if p else float('nan'):>5.2f}"
                            for p, o, w, v, d in zip(peer, ours, (13, 12, 18), (7, 6, 6), (1, 3, 3)))
            print(f"{number:>5}{cells}", flush=True)
        peer_calls = count_syscalls(servers["peer"].pid, urls["peer"], folder)
        calls = count_syscalls(servers["ours"].pid, urls["ours"], folder)
        print(f"system calls of one RETR of {megabytes} MB (failed ones)")
        for call in sorted(set(peer_calls) | set(calls), key=lambda c: -max(peer_calls.get(c, (0, 0))[0], calls.get(c, (0, 0))[0])):
            (p, pe), (o, oe) = peer_calls.get(call, (0, 0)), calls.get(call, (0, 0))
            print(f"  {call:<18} vsftpd {p:>8} ({pe:>6})   Ixtad {o:>8} ({oe:>6})")
    finally:
        for process in servers.values():
            process.terminate()
            process.wait(30)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("needs root (vsftpd runs as root)")
        return 2
    binary = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "--retr":
        # Timed apart from other programs' loopback traffic; the peer is
        # unpacked first, while the network is there.
        if not in_own_network():
            unpacked_peer("vsftpd")
            return rerun_in_own_network()
        megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
        return retr_rounds(binary, megabytes, int(sys.argv[4]) if len(sys.argv) > 4 else 3)
    large_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    sizes = {"1MB": 1, f"{large_mb}MB": large_mb}
    folder = bench_files(sizes, upload_folder=True)
    files = os.path.join(folder, "files")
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
