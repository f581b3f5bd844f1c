"""DNS helpers for end-to-end tests: wire-format messages, a stub upstream
server that answers from a table, a daemon resolving through such a stub,
and dig."""
import os
import socket
import struct
import subprocess
import tempfile
import threading
from unittest import mock

from ixta import in_own_network_namespace


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def decode_name(data, pos):
    labels = []
    while data[pos]:
        if data[pos] >= 0xC0:
            pointer = ((data[pos] & 0x3F) << 8) | data[pos + 1]
            return ".".join(labels + [decode_name(data, pointer)[0]]).strip("."), pos + 2
        labels.append(data[pos + 1:pos + 1 + data[pos]].decode("latin-1"))
        pos += 1 + data[pos]
    return ".".join(labels), pos + 1


def parse_query(data):
    """(identifier, name, type) of a query."""
    ident = struct.unpack("!H", data[:2])[0]
    name, pos = decode_name(data, 12)
    qtype = struct.unpack("!H", data[pos:pos + 2])[0]
    return ident, name, qtype


def question(query):
    """The name a query asks for, in lower case without a final dot, and its type."""
    _, name, qtype = parse_query(query)
    return name.lower().rstrip("."), qtype


def record(name, rtype, rdata, ttl=300):
    return encode_name(name) + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


def a_data(address):
    return socket.inet_aton(address)


def response(query, answers=(), authority=(), additional=(), rcode=0, ident=None, question=None):
    """An answer to `query` (its bytes) with the given records."""
    qident, qname, qtype = parse_query(query)
    if question:
        qname, qtype = question
    header = struct.pack("!HBBHHHH", qident if ident is None else ident, 0x81, 0x80 | rcode, 1,
                         len(answers), len(authority), len(additional))
    return header + encode_name(qname) + struct.pack("!HH", qtype, 1) + b"".join(answers) + \
        b"".join(authority) + b"".join(additional)


def can_serve_port_53():
    """Upstream stubs need port 53 on 127.0.0.x: the test's own namespace."""
    if not in_own_network_namespace():
        return False
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.2", 53))
        return True
    except OSError:
        return False


def start_with_resolver(daemon, resolv_conf):
    """Starts the daemon in a mount namespace where `resolv_conf` is its /etc/resolv.conf."""
    popen = subprocess.Popen

    def resolving(command, *args, **kwargs):
        wrapped = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv_conf,
                   *command]
        return popen(wrapped, *args, **kwargs)

    with mock.patch("subprocess.Popen", resolving):
        daemon.start()


def can_mount():
    return subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind /dev/null /dev/null"],
                          capture_output=True).returncode == 0


class StubServer:
    """A UDP name server on (address, 53): `handler(query, sender, sock)` answers
    the bytes to send back, or None; every query is kept in `queries`."""

    def __init__(self, address, handler, port=53):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.sock.settimeout(0.2)
        self.handler = handler
        self.queries = []
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries.append((parse_query(data), sender))
            answer = self.handler(data, sender, self.sock)
            if answer:
                self.sock.sendto(answer, sender)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class StubResolver:
    """A StubServer on `address` and a resolv.conf of its own that points at
    it with `options` ("timeout:1 attempts:1"): a daemon started by `start`
    resolves through the stub alone."""

    def __init__(self, address, handler, options):
        self.server = StubServer(address, handler)
        handle, self.resolv_conf = tempfile.mkstemp(prefix="ixta-e2e-resolv-")
        os.write(handle, f"nameserver {address}\noptions {options}\n".encode())
        os.close(handle)

    @property
    def queries(self):
        return self.server.queries

    def start(self, daemon):
        start_with_resolver(daemon, self.resolv_conf)

    def close(self):
        self.server.close()
        os.unlink(self.resolv_conf)


class StubResolvedDaemon:
    """For a test class whose set-up makes `origin` (an origin server), `dns`
    (a StubResolver) and `daemon` (started by `dns.start`): they end after
    its tests, the daemon first."""

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.dns.close()
        cls.origin.close()


def read_framed(conn):
    """One length-prefixed message of a DNS stream; None once it has ended.
    Reads exactly its bytes, so a message that follows stays for the next call."""
    head = read_exactly(conn, 2)
    return None if head is None else read_exactly(conn, struct.unpack("!H", head)[0])


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def framed(message):
    return struct.pack("!H", len(message)) + message


class TcpStubServer:
    """A TCP name server on (address, 53): `handler(query)` answers the bytes
    to send back; every query's (identifier, name, type) is kept in `queries`."""

    def __init__(self, address, handler, port=53):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(8)
        self.handler = handler
        self.queries = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                while (query := read_framed(conn)) is not None:
                    self.queries.append(parse_query(query))
                    conn.sendall(framed(self.handler(query)))

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()


def dig(port, name, qtype="A", *options, server="127.0.0.1"):
    """dig's full output for one query to the daemon."""
    result = subprocess.run(["dig", "@" + server, "-p", str(port), name, qtype, "+tries=1", "+time=2", *options],
                            capture_output=True, text=True, timeout=30)
    return result.stdout


def dig_short(port, name, qtype="A", *options, server="127.0.0.1"):
    return dig(port, name, qtype, "+short", *options, server=server).split()
