#!/usr/bin/env python3
"""Measures the SOCKS 5 server and a TCP gateway beside microsocks and socat.

Usage: bench/socks_bench.py build/server/Ixtad [megabytes] [connections]
Runs in a network namespace of its own (re-runs itself under `unshare -n`
when it is not in one): a sink on 192.0.2.10 takes bytes until the close and
answers their count. Through Ixtad's SOCKS 5 server, microsocks (Debian
package "microsocks"), Ixtad's TCP gateway, socat (TCP-LISTEN,fork) and
directly, one client sends the megabytes (MB/s), and eight threads open
connections that each move one small exchange (connections/s). The bench
installs microsocks and socat when they are missing. There are no thresholds.

Usage: bench/socks_bench.py build/server/Ixtad --rounds [rounds] [megabytes] [earlier Ixtad]
One connection moves the megabytes (1024 unless given) through Ixtad's
SOCKS 5 server and through dante (Debian package "dante-server", unpacked:
its installation would start a service), both on the one core
IXTA_BENCH_CORE (0 unless set), the bench's client and sink on the cores
IXTA_BENCH_CLIENT_CORES (every other core unless set); interleaved rounds
(3 unless given) print MB/s, the relay's CPU seconds per GiB and the ratios
ours/dante. With an earlier build of Ixtad, it runs on the same core in
every round too, for a before/after table against the same dante rounds.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchtools import (bench_core, client_cores, free_port, in_own_network, pinned, rerun_in_own_network,  # noqa: E402
                        stop, unpacked_peer, wait_for_port)

ORIGIN = "192.0.2.10"
CLIENT_THREADS = 8


def ensure_packages():
    missing = [p for p in ("microsocks", "socat") if not shutil.which(p) and not os.path.exists(f"/usr/bin/{p}")]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-qq", *missing], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        # The package's own service is not what is measured.
        subprocess.run(["systemctl", "stop", "microsocks"], capture_output=True)


class Sink:
    """Takes the byte count each connection announces, then that many bytes, and answers the count.

    The relays end a connection when either side closes (no half-close), so
    the client announces its size instead of shutting its sending side."""

    def __init__(self):
        self.listener = socket.create_server((ORIGIN, 0), backlog=512)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    @staticmethod
    def serve(conn):
        with conn:
            try:
                head = b""
                while len(head) < 8 and (chunk := conn.recv(8 - len(head))):
                    head += chunk
                expected, total = struct.unpack("!Q", head)[0], 0
                space = bytearray(1 << 20)
                while total < expected and (got := conn.recv_into(space)):
                    total += got
                conn.sendall(struct.pack("!Q", total))
            except (OSError, struct.error):
                pass


def socks5_open(proxy_port):
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(ORIGIN) + struct.pack("!H", SINK_PORT))
    reply = b""
    while len(reply) < 10:
        reply += s.recv(10 - len(reply))
    if reply[1] != 0:
        raise OSError(f"SOCKS reply {reply[1]}")
    return s


def plain_open(port):
    return socket.create_connection(("127.0.0.1" if port != SINK_PORT else ORIGIN, port), timeout=30)


def exchange(opener, payload):
    with opener() as s:
        s.sendall(struct.pack("!Q", len(payload)) + payload)
        answer = b""
        while len(answer) < 8 and (chunk := s.recv(8)):
            answer += chunk
    if struct.unpack("!Q", answer)[0] != len(payload):
        raise OSError("bytes lost")


def throughput(opener, megabytes):
    payload = os.urandom(1 << 20)
    started = time.monotonic()
    with opener() as s:
        s.sendall(struct.pack("!Q", megabytes << 20))
        for _ in range(megabytes):
            s.sendall(payload)
        answer = b""
        while len(answer) < 8 and (chunk := s.recv(8)):
            answer += chunk
    elapsed = time.monotonic() - started
    if struct.unpack("!Q", answer)[0] != megabytes << 20:
        raise OSError("bytes lost")
    return megabytes / elapsed


def connection_rate(opener, count):
    failures = []

    def worker(n):
        for _ in range(n):
            try:
                exchange(opener, b"x" * 100)
            except OSError as error:
                failures.append(error)

    started = time.monotonic()
    threads = [threading.Thread(target=worker, args=(count // CLIENT_THREADS,)) for _ in range(CLIENT_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    return (count // CLIENT_THREADS * CLIENT_THREADS - len(failures)) / elapsed, len(failures)


def parse_cores(text):
    """The cores of a taskset list such as "3-7" or "2,4"."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def cpu_seconds(pid):
    """User and system time of a process and its waited-for children plus its live children, in seconds."""
    total = 0
    for task in [pid, *children_of(pid)]:
        try:
            with open(f"/proc/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(v) for v in fields[11:15])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            direct = [int(p) for p in f.read().split()]
    except OSError:
        return []
    return [grand for child in direct for grand in (child, *children_of(child))]


def start_dante(folder, port):
    binary, env, _ = unpacked_peer("danted")
    conf = os.path.join(folder, "danted.conf")
    with open(conf, "w") as f:
        f.write(f"logoutput: {folder}/danted.log\ninternal: 127.0.0.1 port = {port}\nexternal: {ORIGIN}\n"
                f"clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: root\n"
                f"client pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\nsocks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n")
    return subprocess.Popen(pinned([binary, "-f", conf, "-p", os.path.join(folder, "danted.pid"), "-N", "1"]),
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def rounds(binary, count, megabytes, earlier=None):
    folder = tempfile.mkdtemp(prefix="ixta-socks-rounds-")
    processes = []
    try:
        dante_port = free_port()
        relays = [("Ixtad", binary)] + ([("earlier", earlier)] if earlier else [])
        ports = []
        for name, program in relays:
            own = os.path.join(folder, name)
            socks_port = free_port()
            processes.append(start_ixtad(program, own, socks_port, free_port(), bench_core()))
            ports.append(socks_port)
        processes.append(start_dante(folder, dante_port))
        names = [name for name, _ in relays] + ["dante"]
        ports.append(dante_port)
        if not all(wait_for_port(port) for port in ports):
            print("a SOCKS server did not open its port")
            return 1
        print(f"{'round':>5} " + " ".join(f"{name + ' MB/s':>12}" for name in names) + " "
              + " ".join(f"{name + ' CPU s/GiB':>18}" for name in names) + " "
              + " ".join(f"{name + '/dante':>14} {'CPU':>5}" for name in names[:-1]))
        for number in range(1, count + 1):
            figures = []
            for process, port in zip(processes, ports):
                before = cpu_seconds(process.pid)
                rate = throughput(lambda: socks5_open(port), megabytes)
                figures.append((rate, (cpu_seconds(process.pid) - before) * 1024 / megabytes))
            theirs, their_cpu = figures[-1]
            print(f"{number:>5} " + " ".join(f"{rate:>12.1f}" for rate, _ in figures) + " "
                  + " ".join(f"{cpu:>18.2f}" for _, cpu in figures) + " "
                  + " ".join(f"{rate / theirs:>14.2f} {cpu / their_cpu:>5.2f}" for rate, cpu in figures[:-1]),
                  flush=True)
        return 0
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)


def start_ixtad(binary, folder, socks_port, gate_port, cores=None):
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n"
                f"[PORTNUMBERS]\nSocksServerPort={socks_port}\nConfigPort={free_port()}\n\n"
                f"[127.0.0.1]\nSocksServer=1\nExtraGateways=1\n\n"
                f"[TCPGATEWAY]\nGate1={gate_port},{ORIGIN},{SINK_PORT},1\n")
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    env = dict(os.environ, IXTA_LOCK_DIR=folder)
    command = [os.path.join(folder, "Ixtad"), "-d"]
    return subprocess.Popen(pinned(command, cores) if cores else command, cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


SINK_PORT = 0


def main():
    global SINK_PORT
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if not in_own_network():
        if "--rounds" in sys.argv:
            unpacked_peer("danted")
        else:
            ensure_packages()
        return rerun_in_own_network(ORIGIN, routed=True)
    binary = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "--rounds":
        os.sched_setaffinity(0, parse_cores(client_cores()))
        SINK_PORT = Sink().port
        return rounds(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 3,
                      int(sys.argv[4]) if len(sys.argv) > 4 else 1024,
                      os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else None)
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    sink = Sink()
    SINK_PORT = sink.port
    folder = tempfile.mkdtemp(prefix="ixta-socks-bench-")
    processes = []
    try:
        socks_port, gate_port, micro_port, socat_port = free_port(), free_port(), free_port(), free_port()
        processes.append(start_ixtad(binary, folder, socks_port, gate_port))
        processes.append(subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(micro_port)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        processes.append(subprocess.Popen(["socat", f"TCP-LISTEN:{socat_port},bind=127.0.0.1,fork,reuseaddr,backlog=512",
                                           f"TCP:{ORIGIN}:{SINK_PORT}"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for port in (socks_port, gate_port, micro_port, socat_port):
            if not wait_for_port(port):
                print(f"nothing listens on {port}")
                return 1
        rows = [
            ("Ixtad SOCKS 5", lambda: socks5_open(socks_port)),
            ("microsocks", lambda: socks5_open(micro_port)),
            ("Ixtad TCP gateway", lambda: plain_open(gate_port)),
            ("socat TCP-LISTEN,fork", lambda: plain_open(socat_port)),
            ("direct", lambda: plain_open(SINK_PORT)),
        ]
        print(f"{'path':24} {'MB/s':>8} {'conn/s':>8} {'failed':>7}")
        for name, opener in rows:
            rate = throughput(opener, megabytes)
            per_second, failed = connection_rate(opener, connections)
            print(f"{name:24} {rate:8.1f} {per_second:8.0f} {failed:7d}")
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
