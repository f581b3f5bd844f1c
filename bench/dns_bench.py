#!/usr/bin/env python3
"""Queries per second and latency of the DNS server, against dnsmasq with the
same local names and the same stub upstream server.

Usage: bench/dns_bench.py build/server/Ixtad [seconds] [local|forwarded]
Runs in a network namespace of its own (unshare -rn): a stub upstream on
127.0.0.2:53 answers every name with one A record; dnsperf (Debian package
"dnsperf") sends local names ("www.local") and forwarded names to Ixtad and
to dnsmasq ("dnsmasq-base", cache off, as Ixtad has none). Both servers run
on one processor (IXTA_BENCH_CORE, else 0), in three interleaved rounds; each
round prints both rates and the ratio Ixtad/dnsmasq. There are no thresholds.
dnsperf and the stub run on the other cores (IXTA_BENCH_CLIENT_CORES). A
third argument runs one path only; the daemon's process id is printed first,
for a profiler to attach to.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from benchtools import bench_core, client_cores, pin_to_bench_core, print_ratios  # noqa: E402
from dnstools import a_data, record, response  # noqa: E402
from ixta import Daemon, free_port  # noqa: E402

UPSTREAM = "127.0.0.2"


def stub_upstream():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((UPSTREAM, 53))

    def serve():
        from dnstools import parse_query
        while True:
            data, sender = sock.recvfrom(65535)
            name = parse_query(data)[1]
            sock.sendto(response(data, [record(name, 1, a_data("192.0.2.1"))]), sender)

    threading.Thread(target=serve, daemon=True).start()


def dnsperf(port, names, seconds, clients=8):
    with tempfile.NamedTemporaryFile("w", delete=False) as f:
        for name in names:
            f.write(f"{name} A\n")
    out = subprocess.run(["taskset", "-c", client_cores(), "dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", f.name, "-l", str(seconds),
                          "-c", str(clients), "-t", "2"], capture_output=True, text=True).stdout
    os.unlink(f.name)
    qps = re.search(r"Queries per second:\s+([\d.]+)", out)
    latency = re.search(r"Average Latency \(s\):\s+([\d.]+)", out)
    lost = re.search(r"Queries lost:\s+(\d+)", out)
    return (qps.group(1) if qps else "?", f"{float(latency.group(1)) * 1000:.2f} ms" if latency else "?",
            lost.group(1) if lost else "?")


def ixtad_port(binary):
    port = free_port(socket.SOCK_DGRAM)
    os.environ["IXTAD"] = binary
    daemon = Daemon(f"""[SERVERADAPTER]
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
    daemon.start()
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
    stub_upstream()
    daemon, port = ixtad_port(binary)
    dnsmasq, masq_port = dnsmasq_port()
    print(f"Ixtad pid {daemon.process.pid}, dnsmasq pid {dnsmasq.pid}", flush=True)
    paths = {"local": ["www.local"], "forwarded": [f"host{i}.example.test" for i in range(1000)]}
    try:
        print(f"{'server':10} {'queries':10} {'q/s':>10} {'latency':>10} {'lost':>6}")
        for label, names in paths.items():
            if only and label != only:
                continue
            rates = {"Ixtad": [], "dnsmasq": []}
            for _ in range(3):
                for server, p in (("Ixtad", port), ("dnsmasq", masq_port)):
                    qps, latency, lost = dnsperf(p, names, seconds)
                    print(f"{server:10} {label:10} {qps:>10} {latency:>10} {lost:>6}")
                    rates[server].append(float(qps) if qps != "?" else 0.0)
            print_ratios(label, rates["Ixtad"], rates["dnsmasq"])
    finally:
        daemon.close()
        dnsmasq.terminate()
        dnsmasq.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
