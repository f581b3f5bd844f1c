"""Requests of other clients put to the daemon while one client's long
command runs, and the proof that they were answered before that command's
answer: the order of events, never a count that a machine's speed changes.

The long command is sent first. Only once the daemon has taken it in (its
end of the connection holds no unread byte, as the kernel tells) do the
other clients ask: a daemon that runs the command in one step then holds
its only worker, and answers none of them before the command's answer. A
daemon that gives its worker back between slices finds them waiting at the
next slice's end. Several clients ask at once, each again as soon as its
answer came, so one waits at every slice's end whatever the speed of the
machine or of the test."""
import contextlib
import errno
import os
import select
import socket
import struct
import threading
import time

from dnstools import encode_name
from ixta import LOOPBACK

# Web and DNS clients that ask side by side.
CHANNELS = 4
# The longest a command and the requests beside it may take (a sanitized build on busy cores).
TIMEOUT = 600
# How often a command that only reads is asked while none of the requests
# beside it was answered first: a test process the machine held back for a
# whole command (two cores shared with compilers) asked too late, while a
# daemon that runs the command in one step answers none first in any try.
READ_ONLY_TRIES = 10


def unread_by_peer(sock):
    """The bytes sent on `sock` that the daemon's end has not read yet; None
    when that end is not in the connection table. Asked of the kernel for
    that one connection (sock_diag), as /proc/net/tcp walks every bucket of
    the connection table: some milliseconds, longer than a short command
    runs on a busy machine. /proc/net/tcp where sock_diag is not there."""
    try:
        return _unread_by_peer_diag(sock)
    except OSError:
        return _unread_by_peer_proc(sock)


NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 1
NLMSG_ERROR = 2
ANY_STATE = 0xFFFFFFFF
NO_COOKIE = 0xFFFFFFFF


def _unread_by_peer_diag(sock):
    """unread_by_peer by an inet_diag request for the daemon's end of `sock`.
    The kernel says "no such entry" also where it has no TCP sock_diag at
    all: then our own end is not found either, and /proc/net/tcp is read."""
    ours, theirs = sock.getsockname(), sock.getpeername()
    unread = _diag_receive_queue(sock.family, theirs, ours)
    if unread is None and _diag_receive_queue(sock.family, ours, theirs) is None:
        raise OSError(errno.ENOENT, "no sock_diag for TCP")
    return unread


def _diag_receive_queue(family, local, remote):
    """The unread bytes of the TCP connection from `local` to `remote`; None
    when there is none."""

    def address(host):
        return socket.inet_pton(family, host).ljust(16, b"\0")

    connection = (struct.pack("!HH16s16s", local[1], remote[1], address(local[0]), address(remote[0]))
                  + struct.pack("=III", 0, NO_COOKIE, NO_COOKIE))
    request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, ANY_STATE) + connection
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SOCK_DIAG) as diag:
        diag.send(struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 1, 0) + request)
        reply = diag.recv(65536)
    if struct.unpack_from("=H", reply, 4)[0] == NLMSG_ERROR:
        error = -struct.unpack_from("=i", reply, 16)[0]
        if error == errno.ENOENT:
            return None
        raise OSError(error, os.strerror(error))
    # inet_diag_msg: family, state, timer, retransmits, the connection (48 bytes), expires, rqueue
    return struct.unpack_from("=I", reply, 16 + 4 + 48 + 4)[0]


def _unread_by_peer_proc(sock):
    ours, theirs = sock.getsockname()[1], sock.getpeername()[1]
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            local, remote = (int(address.rsplit(":", 1)[1], 16) for address in fields[1:3])
            if local == theirs and remote == ours:
                return int(fields[4].split(":")[1], 16)
    return None


def wait_until_taken_in(sock, deadline):
    """Returns once the daemon has read everything sent on `sock`."""
    while unread_by_peer(sock) != 0:
        if time.monotonic() > deadline:
            raise AssertionError("the daemon never read the command")
        time.sleep(0.0002)


class WebChannel:
    """A kept web connection asking for the page again and again."""

    def __init__(self, port):
        self.port = port
        self.connect()

    def connect(self):
        self.sock = socket.create_connection((LOOPBACK, self.port), timeout=TIMEOUT)
        self.buffer = b""

    def ask(self):
        self.sock.sendall(b"GET /index.htm HTTP/1.1\r\nHost: intranet\r\n\r\n")

    def receive(self):
        """True once a whole answer came (the page as served); the next is then asked."""
        data = self.sock.recv(65536)
        if not data:
            # The daemon ended a kept connection: ask again on a new one.
            self.sock.close()
            self.connect()
            self.ask()
            return False
        self.buffer += data
        head, found, rest = self.buffer.partition(b"\r\n\r\n")
        if not found:
            return False
        length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), None)
        assert length is not None, head
        if len(rest) < length:
            return False
        assert head.startswith(b"HTTP/1.1 200") and rest[:length] == b"home\n", self.buffer[:300]
        self.buffer = rest[length:]
        self.ask()
        return True

    def close(self):
        self.sock.close()


class DnsChannel:
    """A DNS client asking for the local name again and again."""

    def __init__(self, port, first_ident):
        self.port = port
        self.ident = first_ident
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def ask(self):
        self.ident = (self.ident + 1) & 0xFFFF
        self.query = (struct.pack("!HHHHHH", self.ident, 0x0100, 1, 0, 0, 0) + encode_name("intranet")
                      + struct.pack("!HH", 1, 1))
        self.sock.sendto(self.query, (LOOPBACK, self.port))

    def receive(self):
        answer = self.sock.recv(512)
        if answer[:2] != self.query[:2]:
            return False  # a late answer to an earlier question
        assert socket.inet_aton("10.0.0.7") in answer, answer
        self.ask()
        return True

    def close(self):
        self.sock.close()


@contextlib.contextmanager
def promptly():
    """Runs the block at a real-time priority where the system allows it
    (root): on cores shared with compilers a test thread woken by the
    daemon's reading of the command would otherwise wait for its turn while
    a short command ends, and ask too late. The daemon's own scheduling is
    left as it is, so what the test proves of it stays the same."""
    try:
        policy, param = os.sched_getscheduler(0), os.sched_getparam(0)
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except (AttributeError, OSError):
        yield
        return
    try:
        yield
    finally:
        os.sched_setscheduler(0, policy, param)


def answered_beside(http_port, dns_port, sock, send, read, whole=False, meanwhile=None):
    with promptly():
        return _answered_beside(http_port, dns_port, sock, send, read, whole, meanwhile)


def _answered_beside(http_port, dns_port, sock, send, read, whole, meanwhile):
    """Sends a long command with `send()` on `sock`, puts web and DNS
    requests beside it once the daemon has taken it in (and runs
    `meanwhile()` then, in a thread of its own), and reads its answer with
    `read()`. Answers read()'s result and the count of those requests
    answered before the command's answer began to come (`whole`: before
    read() returned, for an answer that comes in parts while the command
    runs)."""
    channels = [WebChannel(http_port) for _ in range(CHANNELS)]
    channels += [DnsChannel(dns_port, 1000 * n) for n in range(CHANNELS)]
    outcome, other_outcome = [], []
    deadline = time.monotonic() + TIMEOUT
    try:
        send()
        if whole:
            reader = threading.Thread(target=lambda: outcome.append(_outcome(read)))
            reader.start()
        wait_until_taken_in(sock, deadline)
        if meanwhile:
            other = threading.Thread(target=lambda: other_outcome.append(_outcome(meanwhile)))
            other.start()
        for channel in channels:
            channel.ask()
        answered = 0
        by_socket = {channel.sock: channel for channel in channels}
        while True:
            assert time.monotonic() < deadline, "the command took too long"
            if whole and not reader.is_alive():
                break
            watched = list(by_socket) if whole else [sock, *by_socket]
            ready, _, _ = select.select(watched, [], [], 0.01 if whole else 1.0)
            # A request whose answer came with the command's counts as answered after it.
            if not whole and sock in ready:
                break
            for ready_sock in ready:
                channel = by_socket[ready_sock]
                if channel.receive():
                    answered += 1
                if channel.sock is not ready_sock:
                    by_socket = {channel.sock: channel for channel in channels}
        if not whole:
            outcome.append(_outcome(read))
        else:
            reader.join()
        if meanwhile:
            other.join()
    finally:
        for channel in channels:
            channel.close()
    for returned, value in other_outcome + outcome:
        if not returned:
            raise value
    return outcome[0][1], answered


def _outcome(call):
    try:
        return True, call()
    except Exception as error:  # raised again in the test's thread
        return False, error
