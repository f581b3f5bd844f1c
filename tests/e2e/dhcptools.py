"""DHCP for end-to-end tests: a child network namespace joined to this one
by a veth pair, messages, and a raw client that runs inside the child.

Run as a program (inside the child namespace) it is that client:
    dhcptools.py INTERFACE WAIT HEX...
sends each hexadecimal datagram to 255.255.255.255:67 through the interface
and prints, one per line, the hexadecimal replies that came within WAIT s."""
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

import childnetwork

SERVER = "198.18.0.1"
SERVER_IF = "dh0"
CLIENT_IF = "dh1"
MAGIC = 0x63825363


class ChildNetwork(childnetwork.ChildNetwork):
    """A network namespace with one end of a veth pair; the other end is
    SERVER_IF here, with SERVER/24."""

    def __init__(self):
        super().__init__(SERVER_IF, CLIENT_IF, SERVER)

    @classmethod
    def made_or_skipped(cls):
        """A ChildNetwork; a skip of the test class where none can be made."""
        try:
            return cls()
        except (subprocess.CalledProcessError, AssertionError) as error:
            raise unittest.SkipTest("no network namespace of our own to make a veth pair in: %s" % error)

    def exchange(self, packets, wait=2.0):
        """Sends the datagrams from the child's port 68; answers the replies."""
        result = subprocess.run(self.command(sys.executable, os.path.abspath(__file__), CLIENT_IF, str(wait),
                                             *[p.hex() for p in packets]),
                                capture_output=True, text=True, timeout=30)
        assert result.returncode == 0, result.stderr
        return [parse(bytes.fromhex(line)) for line in result.stdout.split()]


def packet(mac, msg_type, xid=0x1234, options=(), hlen=6, op=1, ciaddr="0.0.0.0", chaddr=None,
           sname=b"", file=b"", flags=0x8000, end=True):
    """A BOOTP request with option 53 first, then `options` as (code, bytes)."""
    chaddr = chaddr if chaddr is not None else mac
    head = struct.pack("!BBBBIHH4s4s4s4s16s64s128sI", op, 1, hlen, 0, xid, 0, flags, socket.inet_aton(ciaddr),
                       b"\0" * 4, b"\0" * 4, b"\0" * 4, chaddr.ljust(16, b"\0")[:16], sname.ljust(64, b"\0"),
                       file.ljust(128, b"\0"), MAGIC)
    body = b""
    if msg_type:
        body += bytes([53, 1, msg_type])
    for code, value in options:
        body += bytes([code, len(value)]) + value
    if end:
        body += b"\xff"
    return (head + body).ljust(300, b"\0")


def parse(data):
    """The reply's fields and options (code -> bytes)."""
    fields = struct.unpack("!BBBBIHH4s4s4s4s16s64s128sI", data[:240])
    reply = {"op": fields[0], "xid": fields[4], "ciaddr": socket.inet_ntoa(fields[7]),
             "yiaddr": socket.inet_ntoa(fields[8]), "siaddr": socket.inet_ntoa(fields[9]),
             "giaddr": socket.inet_ntoa(fields[10]), "chaddr": fields[11], "length": len(data),
             "options": {}, "order": []}
    pos = 240
    while pos < len(data) and data[pos] != 255:
        if data[pos] == 0:
            pos += 1
            continue
        code, length = data[pos], data[pos + 1]
        reply["options"][code] = data[pos + 2:pos + 2 + length]
        reply["order"].append(code)
        pos += 2 + length
    reply["end"] = pos
    return reply


def main():
    interface, wait, packets = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
    s.bind(("0.0.0.0", 68))
    for p in packets:
        s.sendto(bytes.fromhex(p), ("255.255.255.255", 67))
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, _ = s.recvfrom(2048)
        except socket.timeout:
            break
        print(data.hex(), flush=True)


if __name__ == "__main__":
    main()
