#!/usr/bin/env python3
"""Queries per second and latency of the DNS server, against dnsmasq with the
same local names and the same upstream server.

Usage: bench/dns_bench.py build/server/Ixtad [seconds] [local|forwarded]
Runs in a network namespace of its own (unshare -rn): the upstream on
127.0.0.2:53 is a dnsmasq of its own that answers every name under
example.test with one A record (a stub in Python would limit both servers
alike); dnsperf (Debian package "dnsperf") sends local names ("www.local")
and forwarded names to Ixtad and to dnsmasq ("dnsmasq-base", cache off, as
Ixtad has none). Both servers run on one processor (IXTA_BENCH_CORE, else 0),
in three interleaved rounds; each round prints both rates and the ratio
Ixtad/dnsmasq, then the same for queries per CPU second of each server, which
stays fair when others share the processor. The daemon runs in normal mode
(not -d), as its service manager starts it. dnsperf and the upstream run on
the other cores (IXTA_BENCH_CLIENT_CORES). A third argument runs one path
only; the daemon's process id is printed first, for a profiler to attach to.
There are no thresholds.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from benchtools import bench_core, client_cores, cpu_seconds, pin_to_bench_core, print_ratios, start_ixtad, stop  # noqa: E402
from ixta import free_port  # noqa: E402

UPSTREAM = "127.0.0.2"


def upstream():
    return subprocess.Popen(["taskset", "-c", client_cores(), "dnsmasq", "-d", "-C", "/dev/null", "-u", "root",
                             "--no-resolv", "--no-hosts", "-p", "53", f"--listen-address={UPSTREAM}",
                             "--bind-interfaces", "--address=/example.test/192.0.2.1", "--pid-file="],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def dnsperf(port, names, seconds, clients=8, outstanding=500):
    with tempfile.NamedTemporaryFile("w", delete=False) as f:
        for name in names:
            f.write(f"{name} A\n")
    out = subprocess.run(["taskset", "-c", client_cores(), "dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", f.name, "-l", str(seconds),
                          "-c", str(clients), "-q", str(outstanding), "-t", "2"], capture_output=True, text=True).stdout
    os.unlink(f.name)
    qps = re.search(r"Queries per second:\s+([\d.]+)", out)
    completed = re.search(r"Queries completed:\s+(\d+)", out)
    latency = re.search(r"Average Latency \(s\):\s+([\d.]+)", out)
    lost = re.search(r"Queries lost:\s+(\d+)", out)
    return (float(qps.group(1)) if qps else 0.0, int(completed.group(1)) if completed else 0,
            f"{float(latency.group(1)) * 1000:.2f} ms" if latency else "?", lost.group(1) if lost else "?")


class NormalDaemon:
    """The daemon in normal mode, as its service manager starts it (not -d),
    from a folder of its own."""

    def __init__(self, binary, ini):
        self.folder = tempfile.mkdtemp(prefix="ixta-dns-bench-")
        self.process = start_ixtad(binary, self.folder, ini, normal=True)
        log = os.path.join(self.folder, "Logfiles", "Server.log")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(log) and b"Server gestartet" in open(log, "rb").read():
                return
            time.sleep(0.1)
        raise SystemExit("the daemon did not start")

    def close(self):
        stop(self.process)
        shutil.rmtree(self.folder, ignore_errors=True)


def ixtad_port(binary):
    port = free_port(socket.SOCK_DGRAM)
    daemon = NormalDaemon(binary, f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=8
[PORTNUMBERS]
DnsPort={port}
[127.0.0.1]
DnsServer=1
[DNSPARAMETER]
DnsServer={UPSTREAM}
[HTTPHOST]
www.local=x
[LOGFILES]
Dns.log=-1
""")
    pin_to_bench_core(daemon.process.pid)
    return daemon, port


def dnsmasq_port():
    port = free_port(socket.SOCK_DGRAM)
    process = subprocess.Popen(["taskset", "-c", bench_core(), "dnsmasq", "-d", "-C", "/dev/null", "-u", "root", "--no-resolv", "--no-hosts",
                                "--cache-size=0", f"--server={UPSTREAM}", "-p", str(port),
                                "--listen-address=127.0.0.1", "--bind-interfaces",
                                "--address=/www.local/127.0.0.1", "--pid-file="],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return process, port


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if os.environ.get("IXTA_BENCH_NS") != "1":
        env = dict(os.environ, IXTA_BENCH_NS="1")
        return subprocess.run(["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$@"', "bench",
                               sys.executable, *sys.argv], env=env).returncode
    for tool in ("dnsperf", "dnsmasq"):
        if not shutil.which(tool):
            print(f"{tool} is not installed (apt-get install dnsperf dnsmasq-base)")
            return 2
    binary = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    only = sys.argv[3] if len(sys.argv) > 3 else None
    subprocess.run(["taskset", "-p", "-c", client_cores(), str(os.getpid())], check=True, stdout=subprocess.DEVNULL)
    stub = upstream()
    daemon, port = ixtad_port(binary)
    dnsmasq, masq_port = dnsmasq_port()
    print(f"Ixtad pid {daemon.process.pid}, dnsmasq pid {dnsmasq.pid}", flush=True)
    servers = (("Ixtad", port, daemon.process.pid), ("dnsmasq", masq_port, dnsmasq.pid))
    paths = {"local": ["www.local"], "forwarded": [f"host{i}.example.test" for i in range(1000)]}
    try:
        print(f"{'server':10} {'queries':10} {'q/s':>10} {'q/CPU-s':>10} {'latency':>10} {'lost':>6}")
        for label, names in paths.items():
            if only and label != only:
                continue
            rates = {"Ixtad": [], "dnsmasq": []}
            per_cpu = {"Ixtad": [], "dnsmasq": []}
            for _ in range(3):
                for server, p, pid in servers:
                    cpu = cpu_seconds(pid)
                    qps, completed, latency, lost = dnsperf(p, names, seconds)
                    used = cpu_seconds(pid) - cpu
                    efficiency = completed / used if used > 0 else 0.0
                    print(f"{server:10} {label:10} {qps:>10.0f} {efficiency:>10.0f} {latency:>10} {lost:>6}")
                    rates[server].append(qps)
                    per_cpu[server].append(efficiency)
            print_ratios(label, rates["Ixtad"], rates["dnsmasq"])
            print_ratios(label + "/CPU", per_cpu["Ixtad"], per_cpu["dnsmasq"])
    finally:
        daemon.close()
        for process in (dnsmasq, stub):
            process.terminate()
            process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
