#!/usr/bin/env python3
"""DHCP rounds per second (DISCOVER/OFFER then REQUEST/ACK, a new client each
round) over a veth pair to a child network namespace, Ixtad against dnsmasq.

Usage: bench/dhcp_bench.py build/server/Ixtad [seconds [clients]]
With several clients (default 1) that many rounds run at once, as on a busy
network; a server may then answer them with one disk sync for several leases.
Runs in a network namespace of its own (unshare -rn); addresses come from
198.18.0.0/15. dnsmasq is the Debian package "dnsmasq-base". Both servers run
on one processor (IXTA_BENCH_CORE, else 0), in three interleaved rounds, each
with a fresh lease file; each round prints both rates and the ratio
Ixtad/dnsmasq. There are no thresholds.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from benchtools import bench_core, pin_to_bench_core, print_ratios  # noqa: E402
from dhcptools import CLIENT_IF, SERVER, SERVER_IF, ChildNetwork, packet, parse  # noqa: E402
from ixta import Daemon  # noqa: E402


def client(seconds, clients):
    """Inside the child namespace: `clients` clients at once, each a new one
    after its ACK, until the time is up; prints the rounds, the lost ones and
    the NAKs.
    A NAK (another client took the offered address first) starts the
    client's round again, as a real client does."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, CLIENT_IF.encode())
    s.bind(("0.0.0.0", 68))
    # Replies are read below IP, as DHCP clients do: a server may send them to
    # the offered address, which the client does not hold yet.
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    raw.bind((CLIENT_IF, 0x0800))
    raw.settimeout(0.1)
    rounds = lost = naks = 0
    waiting = {}  # xid -> (hardware address, message type sent, time sent)
    serial = 0

    def send(xid, mac, msg_type, options=()):
        waiting[xid] = (mac, msg_type, time.monotonic())
        s.sendto(packet(mac, msg_type, xid=xid, options=options), ("255.255.255.255", 67))

    def start():
        nonlocal serial
        serial += 1
        send(serial, struct.pack("!HI", 0x0200, serial), 1)

    for _ in range(clients):
        start()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            frame = raw.recv(2048)
        except socket.timeout:
            frame = None
        if frame:
            header = (frame[0] & 0x0F) * 4
            if frame[9] == 17 and struct.unpack("!H", frame[header + 2:header + 4])[0] == 68:
                reply = parse(frame[header + 8:])
                sent = waiting.get(reply["xid"])
                kind = reply["options"].get(53, b"\0")[0]
                if sent and sent[1] == 1 and kind == 2:
                    send(reply["xid"], sent[0], 3, [(50, socket.inet_aton(reply["yiaddr"])), (54, reply["options"][54])])
                elif sent and sent[1] == 3 and kind == 5:
                    del waiting[reply["xid"]]
                    rounds += 1
                    start()
                elif sent and sent[1] == 3 and kind == 6:
                    naks += 1
                    send(reply["xid"], sent[0], 1)
        now = time.monotonic()
        for xid, (mac, _, at) in list(waiting.items()):
            if now - at > 1.0:
                del waiting[xid]
                lost += 1
                start()
    print(rounds, lost, naks)


def measure(network, seconds, clients):
    result = subprocess.run(network.command(sys.executable, os.path.abspath(__file__), "--client", str(seconds),
                                            str(clients)),
                            capture_output=True, text=True, timeout=seconds + 30)
    rounds, lost, naks = map(int, result.stdout.split())
    return rounds / seconds, lost, naks


def measure_ixtad(network, seconds, clients):
    daemon = Daemon(f"""[SERVERADAPTER]
ServerIp={SERVER}
NumberThreads=8
[{SERVER}]
DhcpServer=1
DHCPSubnetmask=255.254.0.0
DHCPRange=1|198.18.1.1|198.19.255.250
DHCPLeaseTime=3600
""")
    daemon.start()
    pin_to_bench_core(daemon.process.pid)
    try:
        return measure(network, seconds, clients)
    finally:
        daemon.close()


def measure_dnsmasq(network, seconds, clients):
    folder = tempfile.mkdtemp(prefix="dnsmasq-bench-")
    masq = subprocess.Popen(["taskset", "-c", bench_core(), "dnsmasq", "-d", "-C", "/dev/null", "-u", "root",
                             "--pid-file=", "--port=0", f"--interface={SERVER_IF}", "--bind-interfaces",
                             "--dhcp-range=198.18.1.1,198.19.255.250,255.254.0.0,1h",
                             f"--dhcp-leasefile={folder}/leases", "--dhcp-authoritative", "--quiet-dhcp", "--no-ping",
                             # Its default of 1,000 leases would end every round past it in a NAK.
                             "--dhcp-lease-max=200000"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        return measure(network, seconds, clients)
    finally:
        masq.terminate()
        masq.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--client":
        client(float(sys.argv[2]), int(sys.argv[3]))
        return 0
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if os.environ.get("IXTA_BENCH_NS") != "1":
        env = dict(os.environ, IXTA_BENCH_NS="1")
        return subprocess.run(["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$@"', "bench",
                               sys.executable, *sys.argv], env=env).returncode
    if not shutil.which("dnsmasq"):
        print("dnsmasq is not installed (apt-get install dnsmasq-base)")
        return 2
    os.environ["IXTAD"] = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    network = ChildNetwork()
    # Each round is a new client with a made-up hardware address, which a
    # server may send its reply to at the link layer.
    network.run("ip link set %s promisc on" % CLIENT_IF)
    # A /15 on the server's side, so the range holds enough clients for dnsmasq too.
    subprocess.run(["ip", "addr", "del", SERVER + "/24", "dev", SERVER_IF], check=True)
    subprocess.run(["ip", "addr", "add", SERVER + "/15", "dev", SERVER_IF], check=True)
    try:
        ours, peer = [], []
        for _ in range(3):
            ours.append(measure_ixtad(network, seconds, clients))
            peer.append(measure_dnsmasq(network, seconds, clients))
        print(f"{'server':10} {'rounds/s':>10} {'lost':>6} {'NAKs':>6}")
        for a, b in zip(ours, peer):
            print(f"{'Ixtad':10} {a[0]:>10.0f} {a[1]:>6} {a[2]:>6}")
            print(f"{'dnsmasq':10} {b[0]:>10.0f} {b[1]:>6} {b[2]:>6}")
        print_ratios(f"DHCP {clients}x", [a[0] for a in ours], [b[0] for b in peer])
    finally:
        network.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
