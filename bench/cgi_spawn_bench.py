#!/usr/bin/env python3
"""How long GETs of a static page wait while CGI programs keep starting.

Usage: bench/cgi_spawn_bench.py build/server/Ixtad [--before OTHER] [--peer]
                                [--rounds N] [--seconds S] [--cgis N]
                                [--every MS] [--threads N]

The daemon (and the build given with --before, another daemon program, say
one of main; with --peer nginx with fcgiwrap as well) serves a 1 KB page and
a CGI script (a shell script that prints a header and a line). The daemon is
given the bench core (IXTA_BENCH_CORE, 0 unless set; it has to be the lower)
and one more, the program core (--program-core, the next one unless set),
and binds itself to the first, as it does wherever it runs; it runs
NumberThreads=4 (--threads). nginx runs on the bench core alone, and
fcgiwrap, a service of its own, on the two cores the daemon is given. The
clients run on the other cores, so that wrk's own figures don't change with
where the programs run.

For each server, in --rounds (5) rounds with the servers interleaved (the one
that starts alternates), wrk keeps 64 connections fetching the page for
--seconds (10) while 16 (--cgis) clients request the CGI together every
100 ms (--every; a round that takes longer starts the next at once). It
prints wrk's 99th percentile and its longest wait, the requests per second,
the CGI answers' median and longest time, how many CGIs ran, and the
machine's load average at the end of the run (the machine may be shared).
Prints figures only; there are no thresholds.
"""
import argparse
import http.client
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchtools import (LOOPBACK, bench_core, client_cores, free_port, in_turn, start_ixtad, stop,  # noqa: E402
                        unpacked_peer, wait_for_port)

CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\necho ok\n"


def arguments():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("binary")
    parser.add_argument("--before", action="append", default=[])
    parser.add_argument("--peer", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--cgis", type=int, default=16)
    parser.add_argument("--every", type=float, default=100.0)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--program-core", type=int, default=int(bench_core()) + 1)
    return parser.parse_args()


def make_site(folder):
    os.makedirs(os.path.join(folder, "www", "cgi"), exist_ok=True)
    with open(os.path.join(folder, "www", "index.htm"), "w") as f:
        f.write("<html><body>" + "x" * 1000 + "</body></html>\n")
    script = os.path.join(folder, "www", "cgi", "tick.cgi")
    with open(script, "w") as f:
        f.write(CGI)
    os.chmod(script, 0o755)
    # The servers run as root in the benchmark's folder; fcgiwrap's and
    # nginx's workers must reach it.
    os.chmod(folder, 0o755)


PROGRAM_CORE = None


def daemon_cores():
    return f"{bench_core()},{PROGRAM_CORE}"


def clients():
    return ",".join(c for c in client_cores().split(",") if c != str(PROGRAM_CORE))


def start_daemon(binary, folder, port, threads):
    ini = (f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads={threads}\n\n"
           f"[PORTNUMBERS]\nHttpPort={port}\nConfigPort={free_port()}\n\n"
           f"[127.0.0.1]\nHttpServer=1\n\n"
           f"[HTTPSERVER]\nHttpBaseDir=www\nMaxExecutionTime=5\n\n"
           f"[EXECUTE]\ncgi=\n\n[MIMETYPE]\nhtm=text/html\n")
    process = start_ixtad(binary, folder, ini, cores=daemon_cores(), normal=True)
    if not wait_for_port(port):
        raise SystemExit("the daemon did not open its port")
    return [process]


def start_nginx(folder, port):
    nginx = unpacked_peer("nginx")[0]
    fcgiwrap, env, _ = unpacked_peer("fcgiwrap")
    socket_path = os.path.join(folder, "fcgiwrap.sock")
    # fcgiwrap's children outlive their parent: the wrapper leads a process
    # group of its own, which the round's end kills whole.
    wrapper = subprocess.Popen(["taskset", "-c", daemon_cores(), fcgiwrap, "-c", "32", "-s", f"unix:{socket_path}"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    wrapper.leads_group = True
    conf = os.path.join(folder, "nginx.conf")
    temp = os.path.join(folder, "nginx-temp")
    os.makedirs(temp, exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""user root;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 16384; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    keepalive_requests 1000000;
    default_type text/html;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {folder}/www;
        location /cgi/ {{
            fastcgi_pass unix:{socket_path};
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_param SCRIPT_NAME $fastcgi_script_name;
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_param GATEWAY_INTERFACE CGI/1.1;
            fastcgi_param SERVER_PROTOCOL $server_protocol;
        }}
    }}
}}
""")
    server = subprocess.Popen(["taskset", "-c", bench_core(), nginx, "-c", conf, "-p", folder, "-g", "daemon off;"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for_port(port):
        raise SystemExit("nginx did not open its port")
    return [server, wrapper]


def end_group(group):
    """Kills what is left of a process group whose leader has ended."""
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def milliseconds(text):
    number, unit = re.match(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(port, seconds):
    out = subprocess.run(["taskset", "-c", clients(), "wrk", "-t", "4", "-c", "64", "-d", f"{seconds}s",
                          "--timeout", "30s", "--latency", f"http://{LOOPBACK}:{port}/index.htm"],
                         capture_output=True, text=True, check=True).stdout
    latency = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", out)
    p99 = re.search(r"99%\s+(\S+)", out)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not (latency and p99 and rate):
        raise SystemExit("wrk printed no figures:\n" + out)
    return milliseconds(p99.group(1)), milliseconds(latency.group(3)), float(rate.group(1))


def cgi_once(port):
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=30)
    try:
        connection.request("GET", "/cgi/tick.cgi")
        answer = connection.getresponse()
        body = answer.read()
        return answer.status == 200 and body.strip() == b"ok"
    finally:
        connection.close()


class CgiLoad:
    """`count` clients that request the CGI together every `every` ms."""

    def __init__(self, port, count, every):
        self.port, self.every = port, every / 1000.0
        self.times, self.failures = [], 0
        self.stopping = threading.Event()
        self.barrier = threading.Barrier(count)
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.client) for _ in range(count)]

    def client(self):
        while not self.stopping.is_set():
            try:
                self.barrier.wait(timeout=30)
            except threading.BrokenBarrierError:
                return
            started = time.monotonic()
            try:
                good = cgi_once(self.port)
            except OSError:
                good = False
            took = time.monotonic() - started
            with self.lock:
                self.times.append(took * 1000)
                self.failures += not good
            time.sleep(max(0.0, self.every - took))

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.barrier.abort()
        for thread in self.threads:
            thread.join()


def measure(start, args):
    folder = tempfile.mkdtemp(prefix="ixta-cgi-bench-")
    try:
        make_site(folder)
        port = free_port()
        processes = start(folder, port)
        try:
            if not cgi_once(port):
                raise SystemExit("the CGI does not answer")
            with CgiLoad(port, args.cgis, args.every) as load:
                time.sleep(0.5)
                p99, worst, rate = wrk(port, args.seconds)
            cgi = (statistics.median(load.times), max(load.times), len(load.times), load.failures)
        finally:
            for process in processes:
                stop(process)
                if getattr(process, "leads_group", False):
                    end_group(process.pid)
        return p99, worst, rate, cgi, os.getloadavg()[0]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    global PROGRAM_CORE
    args = arguments()
    PROGRAM_CORE = args.program_core
    # The clients keep off the bench core and the program core.
    os.sched_setaffinity(0, [int(c) for c in clients().split(",")])
    servers = [("ours", lambda folder, port: start_daemon(args.binary, folder, port, args.threads))]
    for number, other in enumerate(args.before):
        label = "before" if len(args.before) == 1 else f"other{number + 1}"
        servers.append((label, lambda folder, port, other=other: start_daemon(other, folder, port, args.threads)))
    if args.peer:
        servers.append(("nginx", start_nginx))
    print(f"{'server':<8} {'round':>5} {'p99 ms':>8} {'max ms':>8} {'req/s':>9} "
          f"{'cgi p50':>8} {'cgi max':>8} {'cgis':>6} {'failed':>6} {'load':>5}", flush=True)
    for number in range(1, args.rounds + 1):
        for name, start in in_turn(servers, number):
            p99, worst, rate, (cgi_p50, cgi_max, cgis, failed), load = measure(start, args)
            print(f"{name:<8} {number:>5} {p99:>8.2f} {worst:>8.2f} {rate:>9.0f} "
                  f"{cgi_p50:>8.2f} {cgi_max:>8.2f} {cgis:>6} {failed:>6} {load:>5.2f}", flush=True)


if __name__ == "__main__":
    main()
