"""What the benchmark scripts share: free ports, waiting for a server, wrk,
starting and stopping a server, a network namespace of their own."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

LOOPBACK = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def run_wrk(url, connections, seconds):
    """Requests/s, average latency and 99th percentile of one wrk run, as wrk prints them."""
    threads = min(connections, os.cpu_count() or 1)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    latency = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", out)
    p99 = re.search(r"99%\s+(\S+)", out)
    return (rate.group(1) if rate else "?", latency.group(1) if latency else "?", p99.group(1) if p99 else "?")


def stop(process):
    """Ctrl+C for a server started by a benchmark; killed when it takes longer than 20 s."""
    if process is None:
        return
    process.send_signal(signal.SIGINT)
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()


def start_ixtad(binary, folder, ini):
    """The daemon in the console from a copy in `folder`, with `ini` as its Ixta.ini."""
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(ini)
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    env = dict(os.environ, IXTA_LOCK_DIR=folder)
    return subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def in_own_network():
    """True inside the network namespace that rerun_in_own_network made."""
    return os.environ.get("IXTA_BENCH_NS") == "1"


def rerun_in_own_network(address=None, unshare="-n"):
    """Runs this script again in a network namespace of its own, with
    loopback up and `address` added to it; answers its exit code."""
    setup = "ip link set lo up" + (f" && ip addr add {address}/32 dev lo" if address else "")
    env = dict(os.environ, IXTA_BENCH_NS="1")
    return subprocess.call(["unshare", unshare, "sh", "-c", setup + ' && exec "$@"', "bench", sys.executable,
                            *sys.argv], env=env)


def unpacked_package(package, folder):
    """The files of a Debian package, fetched with apt-get download and
    unpacked with dpkg -x under `folder`, never installed: installing a
    server package starts its system service. Answers the unpacked root."""
    root = os.path.join(folder, "unpacked")
    os.makedirs(root, exist_ok=True)
    subprocess.run(["apt-get", "download", "-qq", package], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name in os.listdir(folder):
        if name.startswith(package + "_") and name.endswith(".deb"):
            subprocess.run(["dpkg", "-x", os.path.join(folder, name), root], check=True)
            return root
    raise SystemExit(f"apt-get download {package} left no package")


def pinned(core, command):
    """The command bound to one processor."""
    return ["taskset", "-c", str(core), *command]


def interleaved_rounds(rounds, loads, measure):
    """Runs `measure(load, which)` for the peer and for the daemon, load by
    load, `rounds` times over, so that a change in the machine's load hits
    both alike; the order inside a pair alternates from round to round.
    Answers {load: [(peer, ours), ...]}."""
    figures = {load: [] for load in loads}
    for round_number in range(rounds):
        for load in loads:
            order = ("peer", "ours") if round_number % 2 == 0 else ("ours", "peer")
            got = {which: measure(load, which) for which in order}
            figures[load].append((got["peer"], got["ours"]))
    return figures
