"""What the benchmark scripts share: free ports, waiting for a server, wrk,
starting and stopping a server, a network namespace of their own."""
import atexit
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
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
        # Its program file stays busy until it is gone.
        process.wait()


def service_environment(env):
    """`env` for the daemon in normal mode, as the service manager starts it
    (no -d: no protocol traces, no console copy); it knows the manager by
    INVOCATION_ID and tells it nothing without NOTIFY_SOCKET."""
    return dict(env, INVOCATION_ID="ixta-bench")


def start_ixtad(binary, folder, ini, cores=None, normal=False):
    """The daemon in the console (normal: in normal mode) from a copy in
    `folder`, with `ini` as its Ixta.ini, on the given cores when given (it
    binds itself to the first)."""
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(ini)
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    env = dict(os.environ, IXTA_LOCK_DIR=folder)
    command = [os.path.join(folder, "Ixtad"), "-d"]
    if normal:
        env, command = service_environment(env), command[:1]
    if cores:
        command = ["taskset", "-c", cores, *command]
    return subprocess.Popen(command, cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def in_own_network():
    """True inside the network namespace that rerun_in_own_network made."""
    return os.environ.get("IXTA_BENCH_NS") == "1"


def rerun_in_own_network(address=None, unshare="-n", routed=False):
    """Runs this script again in a network namespace of its own, with
    loopback up and `address` added to it; answers its exit code. A routed
    address is only routed to lo: the daemon, which forwards to no address of
    its own machine, takes it for another host."""
    added = f"ip route add local {address}/32 dev lo" if routed else f"ip addr add {address}/32 dev lo"
    setup = "ip link set lo up" + (f" && {added}" if address else "")
    env = dict(os.environ, IXTA_BENCH_NS="1")
    return subprocess.call(["unshare", unshare, "sh", "-c", setup + ' && exec "$@"', "bench", sys.executable,
                            *sys.argv], env=env)


# Peers whose Debian installation would start a system service are unpacked
# instead: the package and the libraries it needs beyond a base system.
PEER_PACKAGES = {
    "squid": ["squid", "squid-common", "squid-langpack", "libecap3", "libnetfilter-conntrack3", "libnfnetlink0"],
    "danted": ["dante-server", "libwrap0"],
    "nginx": ["nginx"],
    "fcgiwrap": ["fcgiwrap", "libfcgi0ldbl"],
    "vsftpd": ["vsftpd", "libwrap0"],
    "dovecot": ["dovecot-core", "dovecot-imapd", "libexttextcat-2.0-0", "liblua5.4-0", "libwrap0"],
    "postfix": ["postfix"],
}


def peer_folder():
    """The folder of this run for the peers' unpacked packages, made on first
    use and removed at the end; IXTA_BENCH_PEERS names it to the run's re-run
    in a namespace (which can't download), or names a folder the user keeps.
    Never a fixed name under /tmp: another run, or another user, may be
    unpacking into that at the same time, or have made it first."""
    folder = os.environ.get("IXTA_BENCH_PEERS")
    if not folder:
        folder = tempfile.mkdtemp(prefix="ixta-bench-peers-")
        # apt's own user must reach the download folders inside.
        os.chmod(folder, 0o755)
        os.environ["IXTA_BENCH_PEERS"] = folder
        atexit.register(shutil.rmtree, folder, True)
    return folder


def unpacked_peer(program):
    """The path of a peer's program from its unpacked packages (fetched with
    apt-get download on first use) and the environment that finds its libraries."""
    root = os.path.join(peer_folder(), program)
    binary = os.path.join(root, "usr", "sbin", program)
    if not os.path.exists(binary):
        downloads = os.path.join(peer_folder(), "debs-" + program)
        os.makedirs(downloads, exist_ok=True)
        # apt's own user has to be able to write the folder it downloads to.
        os.chmod(downloads, 0o777)
        subprocess.run(["apt-get", "download", "-q", *PEER_PACKAGES[program]], cwd=downloads, check=True,
                       stdout=subprocess.DEVNULL)
        for name in os.listdir(downloads):
            if name.endswith(".deb"):
                subprocess.run(["dpkg", "-x", os.path.join(downloads, name), root], check=True)
    # Postfix keeps its shared libraries in a folder of its own.
    folders = ("usr/lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu", f"usr/lib/{program}")
    libraries = ":".join(os.path.join(root, d) for d in folders)
    return binary, dict(os.environ, LD_LIBRARY_PATH=libraries), root


def over_unpacked_usr(program, command):
    """`command` run in a mount namespace of its own in which the peer's
    unpacked /usr lies over the system's: for a peer that finds its helpers,
    modules and configuration tool only at the paths compiled into it. The
    overlay is read-only and nothing outside the namespace sees it."""
    usr = os.path.join(unpacked_peer(program)[2], "usr")
    mount = f"mount -t overlay overlay -o lowerdir={usr}:/usr /usr"
    return ["unshare", "-m", "sh", "-c", mount + ' && exec "$@"', program, *command]


def bench_core():
    """The one core that the servers under comparison share (IXTA_BENCH_CORE, 0 unless set)."""
    return os.environ.get("IXTA_BENCH_CORE", "0")


def client_cores():
    """Cores for the load generators and origins: IXTA_BENCH_CLIENT_CORES, else every core but the bench core."""
    if os.environ.get("IXTA_BENCH_CLIENT_CORES"):
        return os.environ["IXTA_BENCH_CLIENT_CORES"]
    others = [str(n) for n in range(os.cpu_count() or 1) if str(n) != bench_core()]
    return ",".join(others) or bench_core()


def builds_from_client_cores(binary, before=None):
    """Binds this script to the client cores and answers the builds to
    compare: ("this", binary), and ("before", before) when given."""
    os.environ.setdefault("IXTA_BENCH_CLIENT_CORES", client_cores())
    os.sched_setaffinity(0, [int(core) for core in os.environ["IXTA_BENCH_CLIENT_CORES"].split(",")])
    builds = [("this", os.path.abspath(binary))]
    if before:
        builds.append(("before", os.path.abspath(before)))
    return builds


def pinned(command, cores=None):
    """The command run on the bench core (or the given cores) alone."""
    return ["taskset", "-c", cores or bench_core(), *command]


def print_rounds(rows, rounds):
    """Runs each row's measurements `rounds` times, ours and the peer's one after
    the other in every round, and prints each round's figures and their ratio.
    A row is (label, unit, measure ours, measure peer); a measure answers a number."""
    print(f"{'row':<44} {'round':>5} {'ours':>10} {'peer':>10} {'ratio':>6}")
    for number in range(1, rounds + 1):
        for label, unit, ours, peer in rows:
            mine, theirs = ours(), peer()
            ratio = f"{mine / theirs:.2f}" if theirs else "?"
            print(f"{label:<44} {number:>5} {mine:>10.1f} {theirs:>10.1f} {ratio:>6}  {unit}", flush=True)


def start_squid(folder, port, cores=None, refresh="0 20% 4320", access_log=False):
    """squid (unpacked) with a disk cache in `folder` (and the folders above it
    open to squid's user), on the given cores (all unless given). `refresh` is
    squid's freshness rule for every URL (min, percent, max): its default lets
    squid serve a copy unasked for a fifth of the copy's age, "0 0% 0" makes
    it ask the origin for every hit. With `access_log` it keeps its access log
    as Debian's configuration has it (through its log daemon, a child process
    on the same cores); otherwise it logs no requests."""
    binary, env, root = unpacked_peer("squid")
    cache = os.path.join(folder, "squid-cache")
    os.makedirs(cache, exist_ok=True)
    # squid refuses to run as root: its folder belongs to Debian's "proxy" user.
    os.chmod(folder, 0o755)
    shutil.chown(cache, "proxy", "proxy")
    conf = os.path.join(folder, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"http_port 127.0.0.1:{port}\nhttp_access allow all\ncache_dir ufs {cache} 200 16 256\n"
                f"maximum_object_size 2 MB\ncache_mem 8 MB\ncache_effective_user proxy\n"
                f"pid_filename {cache}/squid.pid\ncache_log {cache}/cache.log\n"
                + (f"access_log daemon:{cache}/access.log squid\nlogfile_daemon {root}/usr/lib/squid/log_file_daemon\n"
                   if access_log else "access_log none\n") +
                f"coredump_dir {folder}\nrefresh_pattern . {refresh}\nshutdown_lifetime 1 seconds\n"
                f"error_directory {root}/usr/share/squid/errors/en\n"
                f"icon_directory {root}/usr/share/squid/icons\nmime_table {root}/usr/share/squid/mime.conf\n"
                f"unlinkd_program {root}/usr/lib/squid/unlinkd\npinger_enable off\n")
    # A service name of its own keeps its shared memory apart from any other squid.
    command = [binary, "-n", f"ixtabench{os.getpid()}", "-N", "-f", conf]
    subprocess.run([*command, "-z"], capture_output=True, timeout=60, check=False, env=env)
    if cores:
        command = ["taskset", "-c", cores, *command]
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def pin_to_bench_core(pid):
    """Moves every thread of a running server onto the bench core."""
    subprocess.run(["taskset", "-a", "-p", "-c", bench_core(), str(pid)], check=True, stdout=subprocess.DEVNULL)


def print_ratios(label, ours, peer):
    """One line per round of interleaved runs, and the ratio ours/peer."""
    for index, (a, b) in enumerate(zip(ours, peer), 1):
        ratio = a / b if b else float("nan")
        print(f"{label:12} round {index}: Ixtad {a:>10.0f}  peer {b:>10.0f}  ratio {ratio:.2f}")


def interleaved_rounds(rounds, loads, measure):
    """Runs `measure(load, which)` for the peer and for the daemon, load by
    load, `rounds` times over, so that a change in the machine's load hits
    both alike; the order inside a pair alternates from round to round.
    Answers {load: [(peer, ours), ...]}."""
    figures = {load: [] for load in loads}
    for round_number in range(1, rounds + 1):
        for load in loads:
            got = {which: measure(load, which) for which in in_turn(("peer", "ours"), round_number)}
            figures[load].append((got["peer"], got["ours"]))
    return figures


def in_turn(items, round_number):
    """`items` in their order in odd rounds (counted from 1) and reversed in
    even ones: of the builds or servers timed one after the other in each
    round, each starts as often, so that neither always meets a machine the
    other has just warmed or loaded."""
    items = list(items)
    return items if round_number % 2 else items[::-1]


def traced(pids, work, summary, options=()):
    """Runs `work()` while "strace -f -c" (with `options`) counts the system
    calls of every thread of `pids` and of the processes they start, into the
    file `summary`; answers (strace's table, what `work` answered)."""
    tracer = subprocess.Popen(["strace", "-f", "-c", *options, "-o", summary, *(f"-p{pid}" for pid in pids)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)  # attached to every thread
    try:
        answer = work()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=60)
    with open(summary) as f:
        return f.read(), answer


def traced_syscalls(pids, work, summary):
    """`traced`, its table read: ({call: (calls, failed)}, what `work` answered)."""
    table, answer = traced(pids, work, summary)
    counts = {}
    for line in table.splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = (int(fields[3]), int(fields[4]) if len(fields) == 6 else 0)
    return counts, answer


def children(pid):
    """The processes that any thread of `pid` has started and not yet waited for."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(child) for child in f.read().split()]
        except OSError:
            pass  # a thread that has ended meanwhile
    return found


def cpu_seconds(pid, reaped=False):
    """User and system time of one process, in seconds; with `reaped`, that
    of the children it has waited for as well (a server's ended session
    processes)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(fields[i]) for i in ((11, 12, 13, 14) if reaped else (11, 12))) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    """User and system time of the programs this script has run and waited for, in seconds."""
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def tree_cpu_seconds(pid):
    """User and system time of a process and every live descendant (a
    server that forks a process per session), in seconds."""
    tasks, total = [pid], 0
    for task in tasks:
        try:
            with open(f"/proc/{task}/task/{task}/children") as f:
                tasks.extend(int(child) for child in f.read().split())
            with open(f"/proc/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def settle(pid, limit=10, quiet=0.003):
    """Waits until the server has done what the last requests or closes left
    it (log lines, closing), so that it does not count as the idle cost."""
    deadline = time.time() + limit
    last = cpu_seconds(pid)
    while time.time() < deadline:
        time.sleep(0.5)
        now = cpu_seconds(pid)
        if now - last < quiet:
            return
        last = now
