#!/usr/bin/env python3
"""The web server beside nginx from Debian, each on one core.

Usage: bench/http_vs_peer.py build/server/Ixtad [seconds] [--core N] [--rounds N] [--only TEXT]
                             [--many [N]] [--syscalls] [--peer-threads N]

Fetches nginx and unpacks it for this benchmark only (installing it would
start its system service), serves the same 1 KB and 1 MB files from both
servers over HTTP and HTTPS, each server on the one core --core (default 0;
the daemon binds itself to its first processor, nginx runs one worker), and
drives both with wrk on other cores at 1 and 64 connections, in --rounds
(default 3) interleaved rounds. Prints requests/s for both and the ratio
ours/peer of each round, and the middle ratio, then the same for requests
per second of each server's CPU time, which stays fair when other programs
share the core (the daemon's many threads get more of a shared core than
nginx's one worker), and per second of the server's and wrk's CPU time
together: on loopback the kernel does the work of a connection's
acknowledgements in whichever side's context meets them first (the server's
while it holds the socket in a send, else the client's), so over large
answers the server's CPU alone shows where that work fell as much as what
the server costs; --only keeps the loads whose
name holds the text ("http 1 KB, 64"). --many adds three loads of the 1 KB
file over plain HTTP where what counts is how long the slowest clients
wait: N (default 1,000) connections from the start; 70 % of N that connect
while 30 % keep the server at full load; and 20 % of N beside 64
connections that send 32 requests at a time, so that they always have one
waiting (the figures are those of the clients that come second). For each
server and round it prints requests/s, wrk's 99th percentile (which counts
the requests a stalled connection would have sent meanwhile) and the
maximum of the latency, and how many requests really waited over 2 s
(wrk's time-out is raised to 30 s so that they are measured, not dropped);
with --many alone, only these loads are run. --syscalls counts instead,
under strace, the system calls each server makes per request in each load
(the count does not depend on the machine's load; strace slows both
servers, so their rates then mean nothing): every call of either server
made at least 0.05 times per request, with the part of them that failed
(a sendfile that failed is one that found the send buffer full). Both servers listen with an
accept queue of 4,096, the daemon's. nginx has what Debian's nginx.conf
gives it for these loads: sendfile, tcp_nopush, and TLS up to 1.3 (nginx
1.22 alone stops at 1.2, whose records cost less, so both would not run the
same protocol). Then holds 2,000 idle keep-alive
connections on the daemon and prints its CPU use over eight seconds (within
their idle time of 15 s) and its resident memory per idle connection. Both
servers log every request in the combined format, as each does when
installed, each in batches: nginx to its access log through a buffer of
64 KB flushed every second, the daemon to Http.log (not trimmed), whose
writer gathers the lines of 20 ms. The daemon runs in normal mode, as its
service manager starts it (not -d). --peer-threads N gives nginx's worker a
pool of N threads that never get work (thread_pool): a control that shows
what being a process of several threads costs by itself (the kernel then
counts each use of a file descriptor, the C library locks), a cost the
daemon, with its worker threads, log writer and services, always has.
Prints figures only; there are no thresholds.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchtools import (children, children_cpu_seconds, cpu_seconds, free_port, interleaved_rounds, pinned,  # noqa: E402
                        service_environment, settle, traced_syscalls, tree_cpu_seconds, unpacked_peer, wait_for_port)

IDLE_CONNECTIONS = 2000
IDLE_SECONDS = 8
LONG_WAIT_US = 2_000_000
PIPELINE_DEPTH = 32

# wrk keeps every latency below its time-out in a histogram of microseconds
# and then corrects it for coordinated omission: a request that waited W adds
# samples at W - I, W - 2I, ... above I, I being the time between two
# requests of a connection (run time over requests per connection). Its
# percentiles stay so corrected; the requests that really waited over a bound
# T are the samples over T less those over T + I, since each real sample over
# T + I has exactly one more sample over T than over T + I. A count over t is
# found by bisection over the ranks (percentile p answers the value of rank
# round(p / 100 * total + 0.5)); the corrected total from where the ranks of
# the largest value begin.
LATENCY_SCRIPT = """
local connections, bound = %d, %d

local function total_samples(latency)
    local top, ofTop = latency(#latency)
    local low, high = 0, 100
    for _ = 1, 60 do
        local middle = (low + high) / 2
        if latency:percentile(middle) < top then low = middle else high = middle end
    end
    return math.floor(100 * ofTop / (100 - high) + 0.5)
end

local function samples_over(latency, total, t)
    local low, high = 0, total
    while low < high do
        local rank = math.floor((low + high + 1) / 2)
        if latency:percentile((rank - 0.5) * 100 / total) <= t then low = rank else high = rank - 1 end
    end
    return total - low
end

done = function(summary, latency, requests)
    local over = 0
    if summary.requests > 0 and latency.max > bound then
        local total = total_samples(latency)
        local perConnection = math.floor(summary.requests / connections)
        local interval = perConnection > 0 and math.floor(summary.duration / perConnection) or 0
        over = samples_over(latency, total, bound)
        if interval > 0 then over = over - samples_over(latency, total, bound + interval) end
    end
    local e = summary.errors
    io.write(string.format("figures %%d %%d %%d %%d %%d\\n", latency:percentile(99), latency.max, over,
                           e.connect + e.read + e.write + e.timeout, e.status))
end
"""


# Requests sent `depth` at a time on each connection: a connection then
# always has the next one waiting while it is answered.
PIPELINE_SCRIPT = """
init = function(args)
    local batch = {}
    for i = 1, %d do batch[i] = wrk.format() end
    pipelined = table.concat(batch)
end
request = function() return pipelined end
"""


def ensure_packages():
    missing = [p for p in ("wrk", "openssl")
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout.find("install ok installed") < 0]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-qq", *missing], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def make_site(folder):
    for root in ("www", "wwws"):
        os.makedirs(os.path.join(folder, root), exist_ok=True)
        with open(os.path.join(folder, root, "1k.bin"), "wb") as f:
            f.write(os.urandom(1024))
        with open(os.path.join(folder, root, "1m.bin"), "wb") as f:
            f.write(os.urandom(1024 * 1024))
    key, crt = os.path.join(folder, "key.pem"), os.path.join(folder, "crt.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "1", "-keyout", key, "-out", crt], check=True, capture_output=True)
    os.makedirs(os.path.join(folder, "certs"), exist_ok=True)
    with open(crt) as c, open(key) as k, open(os.path.join(folder, "certs", "cert.pem"), "w") as out:
        out.write(c.read() + k.read())
    for name in ("127.0.0.1.cert.pem", "0.0.0.0.cert.pem"):
        shutil.copy(os.path.join(folder, "certs", "cert.pem"), os.path.join(folder, "certs", name))
    shutil.copy(os.path.join(folder, "certs", "cert.pem"), os.path.join(folder, "cert.pem"))
    return key, crt


def start_daemon(binary, folder, port, tls_port, core):
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
                f"[PORTNUMBERS]\nHttpPort={port}\nHttpsPort={tls_port}\nConfigPort={free_port()}\n\n"
                f"[127.0.0.1]\nHttpServer=1\nHttpsServer=1\n\n"
                f"[HTTPSERVER]\nHttpBaseDir=www\nHttpsBaseDir=wwws\n\n[MIMETYPE]\nbin=application/octet-stream\n\n"
                # Every request is logged, but the log is not trimmed: trimming
                # a full log at its limit is work of the log, not of serving.
                f"[LOGFILES]\nHttp.log=4194304\n")
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    env = service_environment(dict(os.environ, IXTA_LOCK_DIR=folder))
    process = subprocess.Popen(pinned([os.path.join(folder, "Ixtad")], str(core)), cwd=folder, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not (wait_for_port(port) and wait_for_port(tls_port)):
        raise SystemExit("the daemon did not open its ports")
    return process


def start_nginx(folder, port, tls_port, key, crt, core, idle_threads=0):
    nginx = unpacked_peer("nginx")[0]
    pool = f"thread_pool idle threads={idle_threads};\n" if idle_threads else ""
    conf = os.path.join(folder, "nginx.conf")
    temp = os.path.join(folder, "nginx-temp")
    with open(conf, "w") as f:
        # Root, like the daemon: the folder is the benchmark's own, mode 0700.
        # The one worker inherits the core the master is bound to.
        f.write(f"""user root;
worker_processes 1;
{pool}pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 16384; }}
http {{
    access_log {folder}/access.log combined buffer=64k flush=1s;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    sendfile on;
    tcp_nopush on;
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    server {{ listen 127.0.0.1:{port} backlog=4096; root {folder}/www; }}
    server {{ listen 127.0.0.1:{tls_port} ssl; root {folder}/wwws;
             ssl_certificate {crt}; ssl_certificate_key {key}; }}
}}
""")
    os.makedirs(temp, exist_ok=True)
    process = subprocess.Popen(pinned([nginx, "-c", conf, "-p", folder, "-g", "daemon off;"], str(core)),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not (wait_for_port(port) and wait_for_port(tls_port)):
        raise SystemExit("nginx did not open its ports")
    check = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{port}/1k.bin"],
                           capture_output=True, text=True).stdout
    if check != "200":
        raise SystemExit(f"nginx answers {check}, not 200")
    if idle_threads:
        workers = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True, text=True).stdout.split()
        threads = len(os.listdir(f"/proc/{workers[0]}/task")) if workers else 0
        if threads != idle_threads + 1:
            raise SystemExit(f"nginx's worker runs {threads} threads, not {idle_threads + 1}")
    return process


def client_cores(server_core):
    """Processors for wrk: IXTA_BENCH_CLIENT_CORES when set, else every other
    one but the two first, which are kept for timing runs."""
    if os.environ.get("IXTA_BENCH_CLIENT_CORES"):
        return os.environ["IXTA_BENCH_CLIENT_CORES"]
    cores = os.cpu_count() or 2
    others = [c for c in range(2 if cores > 2 else 0, cores) if c != server_core]
    return ",".join(map(str, others or [server_core]))


def pinned_wrk(url, connections, seconds, server_core):
    """wrk's output of one run on the client cores, and the CPU seconds it took."""
    before = children_cpu_seconds()
    out = subprocess.run(["taskset", "-c", client_cores(server_core), "wrk", "-t", str(min(connections, 4)),
                          "-c", str(connections), "-d", f"{seconds}s", url],
                         capture_output=True, encoding="latin-1", check=True).stdout
    return out, children_cpu_seconds() - before


def wrk(url, connections, seconds, server_core):
    """Requests/s of one wrk run, and the CPU seconds wrk took."""
    out, used = pinned_wrk(url, connections, seconds, server_core)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return (float(rate.group(1)) if rate else 0.0), used


def wrk_latency(url, connections, seconds, cores, folder):
    """Requests/s, 99th percentile and maximum latency (ms), requests over
    LONG_WAIT_US, socket errors and non-2xx answers of one wrk run on `cores`."""
    script = os.path.join(folder, "latency.lua")
    with open(script, "w") as f:
        f.write(LATENCY_SCRIPT % (connections, LONG_WAIT_US))
    threads = min(connections, 4, len(cores.split(",")))
    out = subprocess.run(["taskset", "-c", cores, "wrk", "-t", str(threads), "-c", str(connections),
                          "-d", f"{seconds}s", "--timeout", "30s", "-s", script, url],
                         capture_output=True, encoding="latin-1", check=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    figures = re.search(r"figures (\d+) (\d+) (\d+) (\d+) (\d+)", out)
    if not rate or not figures:
        raise SystemExit("wrk printed no figures:\n" + out)
    p99, most, over, errors, status = (int(n) for n in figures.groups())
    return {"rate": float(rate.group(1)), "p99": p99 / 1000, "max": most / 1000, "over": over,
            "errors": errors, "status": status}


def joining_latency(url, connections, busy, depth, seconds, server_core, folder):
    """The figures of `connections` clients that connect while `busy` others
    keep the server at full load, each group on half the client cores: how
    long a new client waits to be taken in beside ready ones. The busy
    clients send `depth` requests at a time (pipelined) when it is above 1."""
    cores = client_cores(server_core).split(",")
    half = max(1, len(cores) // 2)
    busy_cores, joining_cores = ",".join(cores[:half]), ",".join(cores[half:] or cores)
    pipelined = []
    if depth > 1:
        script = os.path.join(folder, "pipeline.lua")
        with open(script, "w") as f:
            f.write(PIPELINE_SCRIPT % depth)
        pipelined = ["-s", script]
    load = subprocess.Popen(["taskset", "-c", busy_cores, "wrk", "-t", str(min(busy, half)), "-c", str(busy),
                             "-d", f"{seconds + 3}s", *pipelined, url], stdout=subprocess.DEVNULL)
    try:
        time.sleep(1.5)  # every busy client connected and served
        return wrk_latency(url, connections, seconds, joining_cores, folder)
    finally:
        load.wait()


def print_latency_figures(figures):
    print(f"{'load':<34} {'round':>5} {'server':>6} {'req/s':>8} {'p99 ms':>8} {'max ms':>8} "
          f"{'over 2 s':>8} {'errors':>6}")
    for (name, *_), rounds in figures.items():
        for number, pair in enumerate(rounds, 1):
            for server, got in zip(("nginx", "Ixtad"), pair):
                # No answer at all has no latency: every request waited the whole run.
                p99, most = (f"{got['p99']:>8.1f}", f"{got['max']:>8.1f}") if got["rate"] else ("none", "none")
                print(f"{name:<34} {number:>5} {server:>6} {got['rate']:>8.0f} {p99:>8} {most:>8} "
                      f"{got['over']:>8} {got['errors'] + got['status']:>6}")
        ratios = [own["rate"] / peer["rate"] if peer["rate"] else 0 for peer, own in rounds]
        print(f"{name:<34} {'mid':>5} {'ratio':>6} {statistics.median(ratios):>8.2f}")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle_figures(pid, port):
    """Measured inside the kept connections' idle time of 15 s: after it the
    daemon closes them, and that is not holding them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 3 * IDLE_CONNECTIONS)), hard))
    settle(pid, 5, 0.005)
    before = resident_kib(pid)
    held = []
    for _ in range(IDLE_CONNECTIONS):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        held.append(s)
    for s in held:
        got = b""
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 1024:
            got += s.recv(4096)
    settle(pid, 5, 0.005)
    after = resident_kib(pid)
    start = cpu_seconds(pid)
    time.sleep(IDLE_SECONDS)
    used = (cpu_seconds(pid) - start) / IDLE_SECONDS * 100
    still_open = sum(1 for s in held if is_open(s))
    for s in held:
        s.close()
    if still_open < IDLE_CONNECTIONS:
        print(f"(only {still_open} connections were still open at the end)")
    return used, (after - before) * 1024 / IDLE_CONNECTIONS


def is_open(s):
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def arguments():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("binary")
    parser.add_argument("seconds", nargs="?", type=int, default=5)
    parser.add_argument("--core", type=int, default=0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="")
    parser.add_argument("--many", type=int, nargs="?", const=1000, default=0)
    parser.add_argument("--syscalls", action="store_true")
    parser.add_argument("--peer-threads", type=int, default=0)
    return parser.parse_args()


def loads(only, many):
    """(name, scheme, file, connections) of every load whose name holds `only`;
    none when only the many-connection load was asked for."""
    found = []
    if many and not only:
        return found
    for scheme in ("http", "https"):
        for file, label in (("1k.bin", "1 KB"), ("1m.bin", "1 MB")):
            for connections in (1, 64):
                name = f"{scheme} {label}, {connections} connection{'s' if connections > 1 else ''}"
                if only in name:
                    found.append((name, scheme, file, connections))
    return found


def wrk_requests(url, connections, seconds, server_core):
    """The number of requests one wrk run completed."""
    out, _ = pinned_wrk(url, connections, seconds, server_core)
    done = re.search(r"(\d+) requests in", out)
    return int(done.group(1)) if done else 0


def syscalls_per_request(pid, url, connections, seconds, server_core, folder):
    """{call: (calls per request, failed per request)} of every thread of
    `pid` while wrk drives `url`, counted by strace."""
    summary = os.path.join(folder, "strace.txt")
    # nginx serves from a child of the process started.
    counts, requests = traced_syscalls([pid, *children(pid)], lambda: wrk_requests(url, connections, seconds, server_core), summary)
    requests = max(requests, 1)
    return {call: (calls / requests, failed / requests) for call, (calls, failed) in counts.items()}


def print_syscalls(name, peer, ours):
    calls = sorted(c for c in set(peer) | set(ours)
                   if max(peer.get(c, (0, 0))[0], ours.get(c, (0, 0))[0]) >= 0.05)
    print(f"{name}: system calls per request (failed ones)")
    for call in calls:
        (p, pe), (o, oe) = peer.get(call, (0, 0)), ours.get(call, (0, 0))
        print(f"  {call:<18} nginx {p:8.2f} ({pe:5.2f})   Ixtad {o:8.2f} ({oe:5.2f})")


def print_figures(figures, unit="req/s"):
    print(f"{'load (' + unit + ')':<34} {'round':>5} {'nginx':>10} {'Ixtad':>10} {'ratio':>6}")
    for (name, *_), rounds in figures.items():
        ratios = []
        for number, (peer, own) in enumerate(rounds, 1):
            ratios.append(own / peer if peer else 0)
            print(f"{name:<34} {number:>5} {peer:>10.0f} {own:>10.0f} {ratios[-1]:>6.2f}")
        print(f"{name:<34} {'mid':>5} {'':>10} {'':>10} {statistics.median(ratios):>6.2f}")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    args = arguments()
    binary = os.path.abspath(args.binary)
    ensure_packages()
    folder = tempfile.mkdtemp(prefix="ixta-vs-peer-")
    processes = []
    try:
        # Each server in a folder of its own, and the scripts and counts in
        # neither: a file that one writes (nginx's log) must not wake the
        # other's watch of its folders while it is measured.
        ours_folder, peer_folder = os.path.join(folder, "ours"), os.path.join(folder, "peer")
        make_site(ours_folder)
        key, crt = make_site(peer_folder)
        ours, ours_tls, theirs, theirs_tls = free_port(), free_port(), free_port(), free_port()
        daemon = start_daemon(binary, ours_folder, ours, ours_tls, args.core)
        processes.append(daemon)
        nginx = start_nginx(peer_folder, theirs, theirs_tls, key, crt, args.core, args.peer_threads)
        processes.append(nginx)
        if args.peer_threads:
            print(f"nginx below: its worker holds {args.peer_threads} idle threads beside its own (--peer-threads)")
        pids = {"ours": daemon.pid, "peer": nginx.pid}
        ports = {("http", "peer"): theirs, ("https", "peer"): theirs_tls, ("http", "ours"): ours,
                 ("https", "ours"): ours_tls}

        def measure(load, which):
            """Requests/s, and requests per second of the server's CPU time,
            and of the server's and the client's together."""
            _, scheme, file, connections = load
            before = tree_cpu_seconds(pids[which])
            rate, client = wrk(f"{scheme}://127.0.0.1:{ports[scheme, which]}/{file}", connections, args.seconds,
                               args.core)
            used = tree_cpu_seconds(pids[which]) - before
            requests = rate * args.seconds
            return rate, requests / used if used > 0 else 0.0, requests / (used + client) if used + client > 0 else 0.0

        def measure_latency(load, which):
            _, scheme, file, connections, busy, depth = load
            url = f"{scheme}://127.0.0.1:{ports[scheme, which]}/{file}"
            if busy:
                return joining_latency(url, connections, busy, depth, args.seconds, args.core, folder)
            return wrk_latency(url, connections, args.seconds, client_cores(args.core), folder)

        plain = loads(args.only, args.many)
        if args.syscalls:
            for load in plain:
                name, scheme, file, connections = load
                counted = {which: syscalls_per_request(
                    pids[which], f"{scheme}://127.0.0.1:{ports[scheme, which]}/{file}", connections,
                    args.seconds, args.core, folder) for which in ("peer", "ours")}
                print_syscalls(name, counted["peer"], counted["ours"])
            return 0
        if plain:
            figures = interleaved_rounds(args.rounds, plain, measure)
            print_figures({load: [(peer[0], own[0]) for peer, own in rounds] for load, rounds in figures.items()})
            print_figures({load: [(peer[1], own[1]) for peer, own in rounds] for load, rounds in figures.items()},
                          "req/CPU-s")
            print_figures({load: [(peer[2], own[2]) for peer, own in rounds] for load, rounds in figures.items()},
                          "req/CPU-s with wrk")
        if args.many:
            busy, beside = args.many * 3 // 10, args.many // 5
            many = [(f"http 1 KB, {args.many} connections", "http", "1k.bin", args.many, 0, 1),
                    (f"http 1 KB, {args.many - busy} join {busy} busy", "http", "1k.bin", args.many - busy, busy, 1),
                    (f"http 1 KB, {beside} beside 64 pipelined", "http", "1k.bin", beside, 64, PIPELINE_DEPTH)]
            print_latency_figures(interleaved_rounds(args.rounds, many, measure_latency))
        cpu, per_connection = idle_figures(daemon.pid, ours)
        print(f"{IDLE_CONNECTIONS} idle keep-alive connections: {cpu:.2f}% of a core, "
              f"{per_connection / 1024:.1f} KiB resident memory each")
        return 0
    finally:
        for process in processes:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
