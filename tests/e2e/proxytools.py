"""Origins and a master-proxy stub for the proxy's end-to-end tests, on
addresses routed to lo in the test's namespace."""
import socket
import ssl
import subprocess
import threading
import time

ORIGIN = "192.0.2.10"


def add_address(address):
    """Makes the address one that sockets may bind and reach in the test's
    namespace; False where that is not allowed. It is routed to lo as a local
    route, not given to an interface: the daemon never forwards to an
    address of its own machine, and to it this is another host."""
    shown = subprocess.run(["ip", "-4", "route", "show", "table", "local", "dev", "lo"], capture_output=True,
                           text=True).stdout
    if f"local {address} " in shown:
        return True
    return subprocess.run(["ip", "route", "add", "local", f"{address}/32", "dev", "lo"],
                          capture_output=True).returncode == 0


def add_own_address(address):
    """Gives lo the address itself: an address of this machine that is no adapter of the daemon's."""
    shown = subprocess.run(["ip", "-4", "addr", "show", "dev", "lo"], capture_output=True, text=True).stdout
    if f" {address}/" in shown:
        return True
    return subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], capture_output=True).returncode == 0


_CYCLE = bytes(range(251))


def pattern(size, seed=0):
    """Test bytes whose period (251) matches no buffer size."""
    start = seed % 251
    return (_CYCLE * ((size + start) // 251 + 1))[start:start + size]


def read_head(conn, buffered=b""):
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def read_exact(conn, size, buffered):
    data = buffered
    while len(data) < size:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data[:size], data[size:]


def read_chunked(conn, buffered):
    """The decoded body of a chunked message and the bytes after it."""
    data, body = buffered, b""
    while True:
        while b"\r\n" not in data:
            data += conn.recv(65536)
        line, data = data.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        if size == 0:
            while b"\r\n\r\n" not in b"\r\n" + data:
                data += conn.recv(65536)
            return body, (b"\r\n" + data).split(b"\r\n\r\n", 1)[1]
        chunk, data = read_exact(conn, size + 2, data)
        body += chunk[:size]


class Origin:
    """A small HTTP origin whose paths choose how it answers; keeps connections alive."""

    def __init__(self, address=ORIGIN, context=None):
        self.listener = socket.create_server((address, 0))
        self.port = self.listener.getsockname()[1]
        self.context = context
        self.requests = []
        self.connections = 0
        self.running = True
        threading.Thread(target=self.accept, daemon=True).start()

    def close(self):
        self.running = False
        self.listener.close()

    def accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            if self.context:
                try:
                    conn = self.context.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    conn.close()
                    continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        buffered = b""
        with conn:
            try:
                while True:
                    head, buffered = read_head(conn, buffered)
                    if head is None:
                        return
                    method, path = head.split(" ")[:2]
                    if header(head, "Expect") == "100-continue":
                        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                    if header(head, "Transfer-Encoding"):
                        body, buffered = read_chunked(conn, buffered)
                    else:
                        body, buffered = read_exact(conn, int(header(head, "Content-Length") or 0), buffered)
                    self.requests.append((head, body))
                    if not self.answer(conn, method, path, head, body):
                        return
            except (OSError, ValueError):
                return

    def answer(self, conn, method, path, head, body):
        """Sends the answer; False closes the connection."""
        def send(status, payload, extra=b""):
            data = b"HTTP/1.1 " + status + b"\r\nContent-Length: " + str(len(payload)).encode() + b"\r\n" + extra + b"\r\n"
            conn.sendall(data + (b"" if method == "HEAD" else payload))

        path = path.split("?")[0]
        if path.startswith("/data/"):
            send(b"200 OK", pattern(int(path[6:])))
        elif path == "/echo":
            send(b"200 OK", body)
        elif path == "/head":
            send(b"200 OK", head.encode("latin-1"))
        elif path == "/three":
            for piece in (b"HTTP/1.1 200 OK\r\nCont", b"ent-Length: 5\r\nX-Part: ", b"3\r\n\r\nhello"):
                conn.sendall(piece)
                time.sleep(0.1)
        elif path == "/chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"5\r\nhello\r\n7;x=y\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n")
        elif path == "/closehead":
            conn.sendall(b"HTTP/1.1 200 OK\r\nX-Partial: 1\r\n")
            return False
        elif path == "/nothing":
            return False
        elif path == "/toclose":
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nuntil the close")
            return False
        else:
            send(b"404 Not Found", b"missing")
        return True


class MasterProxy(Origin):
    """Answers every request itself, telling the URL and the login it was given."""

    def answer(self, conn, method, path, head, body):
        payload = f"master saw {method} {path} auth={header(head, 'Proxy-Authorization')}".encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(payload)).encode() + b"\r\n\r\n" + payload)
        return True


def connect(port, source=None):
    """A client of the daemon's port on loopback, from `source` when given."""
    s = socket.socket()
    s.settimeout(10)
    if source:
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def proxy_exchange(proxy_port, data, timeout=10.0, source=None):
    """Sends raw bytes to the proxy and reads until it closes or goes quiet."""
    with socket.socket() as s:
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect(("127.0.0.1", proxy_port))
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def half_closed_exchange(port, data, timeout=30.0, conn=None):
    """Sends raw bytes, ends its sending (SHUT_WR) and reads the answer to its end."""
    with conn or socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)
