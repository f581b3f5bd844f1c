"""Origins and a master-proxy stub for the proxy's end-to-end tests, on
addresses routed to lo in the test's namespace."""
import base64
import socket
import ssl
import subprocess
import threading
import time

from ixta import adapter_ini, in_own_network_namespace

ORIGIN = "192.0.2.10"


def add_address(address):
    """Makes the address one that sockets may bind and reach in the test's
    namespace; False where that is not allowed, or where the test runs in the
    machine's own namespace. It is routed to lo as a local route, not given to
    an interface: the daemon never forwards to an address of its own machine,
    and to it this is another host."""
    if not in_own_network_namespace():
        return False
    shown = subprocess.run(["ip", "-4", "route", "show", "table", "local", "dev", "lo"], capture_output=True,
                           text=True).stdout
    if f"local {address} " in shown:
        return True
    return subprocess.run(["ip", "route", "add", "local", f"{address}/32", "dev", "lo"],
                          capture_output=True).returncode == 0


def add_own_address(address):
    """Gives lo the address itself: an address of this machine that is no
    adapter of the daemon's; False where that is not allowed, or where the
    test runs in the machine's own namespace."""
    if not in_own_network_namespace():
        return False
    shown = subprocess.run(["ip", "-4", "addr", "show", "dev", "lo"], capture_output=True, text=True).stdout
    if f" {address}/" in shown:
        return True
    return subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], capture_output=True).returncode == 0


def lend_own_address(owner, address):
    """add_own_address for a test or a test class (`owner`), whose cleanup
    takes the address away again; False where it can't be had."""
    if not add_own_address(address):
        return False
    cleanup = owner.addClassCleanup if isinstance(owner, type) else owner.addCleanup
    cleanup(subprocess.run, ["ip", "addr", "del", f"{address}/32", "dev", "lo"], capture_output=True)
    return True


def cache_ini(proxy, cache_dir, extra=""):
    """Ixta.ini for a proxy on 127.0.0.1 with its cache in `cache_dir` (files up to 1 MB)."""
    return adapter_ini({"ProxyServerPort": proxy}, ["ProxyServer"], f"""[PROXYSERVER]
AllowDisallow=1
UseCache=1
CacheDir={cache_dir}
MaxFileSizeInCache=1
{extra}
""")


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


# A body with empty CR LF lines, as HTML has them, behind heads whose lines
# end in a bare LF or both ways: each head ends at its first empty line.
MIXED_BODY = b"<html>\r\n\r\n<p>a page</p>\r\n\r\n</html>\r\n"
MIXED_HEADS = {
    "/bare-lf": b"HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: %d\n\n",
    "/lf-crlf": b"HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: %d\n\r\n",
    "/crlf-lf": b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\n",
}
# Answers with a zero byte in a field's name or value, or a CR that ends no
# line: lines ending in CR CR LF (whose head would run on to the body's first
# empty line), bare CR line ends, a CR inside a field.
MALFORMED_ANSWERS = {
    "/zero-name": b"HTTP/1.1 200 OK\r\nX-A\0B: 1\r\nContent-Length: 2\r\n\r\nok",
    "/zero-value": b"HTTP/1.1 200 OK\r\nX-A: 1\0<b>\r\nContent-Length: 2\r\n\r\nok",
    "/cr-cr-lf": b"HTTP/1.1 200 OK\r\r\nContent-Type: text/html\r\r\nContent-Length: %d\r\r\n\r\r\n" % len(MIXED_BODY)
                 + MIXED_BODY,
    "/bare-cr": b"HTTP/1.1 200 OK\rContent-Type: text/html\rContent-Length: %d\r\r" % len(MIXED_BODY) + MIXED_BODY,
    "/cr-in-field": b"HTTP/1.1 200 OK\r\nX-A: 1\rSet-Cookie: forged=1\r\nContent-Length: 2\r\n\r\nok",
}

# Chunked answers with a lone CR in a line of their framing, on a kept
# connection: a client that ends lines at a lone CR would end the body early
# and read what follows as the answer to its next request.
FORGED = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!"
LONE_CR_CHUNKS = {
    "/trailer-cr-cr-lf": b"5\r\nhello\r\n0\r\n\r\r\n" + FORGED,
    "/trailer-cr-in-field": b"5\r\nhello\r\n0\r\nX-T: a\rX-U: b\r\n\r\n",
    "/size-line-cr": b"5;a=b\rc\r\nhello\r\n0\r\n\r\n",
}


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
        state = {}
        with conn:
            try:
                while True:
                    head, buffered = read_head(conn, buffered)
                    if head is None:
                        return
                    keep, buffered = self.handle(conn, state, head, buffered)
                    if not keep:
                        return
            except (OSError, ValueError):
                return

    def handle(self, conn, state, head, buffered):
        """Reads the body behind one head and answers; whether the connection
        goes on, and the bytes read beyond the body. `state` is the
        connection's own."""
        method, path = head.split(" ")[:2]
        if header(head, "Expect") == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if header(head, "Transfer-Encoding"):
            body, buffered = read_chunked(conn, buffered)
        else:
            body, buffered = read_exact(conn, int(header(head, "Content-Length") or 0), buffered)
        self.requests.append((head, body))
        return self.answer(conn, method, path, head, body), buffered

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
        elif path in MIXED_HEADS:
            # Head and body in one piece, as a small answer comes.
            conn.sendall(MIXED_HEADS[path] % len(MIXED_BODY) + MIXED_BODY)
        elif path in MALFORMED_ANSWERS:
            conn.sendall(MALFORMED_ANSWERS[path])
        elif path in LONE_CR_CHUNKS:
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + LONE_CR_CHUNKS[path])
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


TOKEN = set("!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
LAST_MODIFIED = "Sun, 06 Nov 1994 08:49:37 GMT"


class BadRequest(Exception):
    """A request the origin refuses with 400 and a close."""


def parse_request_head(head):
    """Method, target and fields of a request head as RFC 9112 reads them:
    a field name is a token ending at the colon, the value is trimmed of
    blanks; a blank before the colon or a folded line is refused."""
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise BadRequest(lines[0])
    fields = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon or not name or not set(name) <= TOKEN:
            raise BadRequest(line)
        fields.append((name.lower(), value.strip(" \t")))
    return parts[0], parts[1], fields


def read_strict_chunked(conn, buffered):
    """A chunked body as RFC 9112 frames it (chunk sizes in hex, extensions
    after ';', the trailer to its empty line) and the bytes after it."""
    data, body = buffered, b""
    while True:
        while b"\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                raise BadRequest("cut chunk")
            data += more
        line, data = data.split(b"\r\n", 1)
        size_text = line.split(b";")[0]
        if not size_text or any(c not in b"0123456789abcdefABCDEF" for c in size_text):
            raise BadRequest(line)
        size = int(size_text, 16)
        if size == 0:
            while not (b"\r\n" + data).count(b"\r\n\r\n"):
                more = conn.recv(65536)
                if not more:
                    raise BadRequest("cut trailer")
                data += more
            return body, (b"\r\n" + data).split(b"\r\n\r\n", 1)[1]
        chunk, data = read_exact(conn, size + 2, data)
        if chunk[size:] != b"\r\n":
            raise BadRequest("chunk end")
        body += chunk[:size]


class StrictOrigin(Origin):
    """An origin that frames requests as RFC 9112 says and serves sites by
    their Host, as name-based servers do. Transfer-Encoding with chunked last
    wins over Content-Length (and, like many servers, it keeps the connection
    after such a request); differing lengths are refused. Every answer names
    the site, the path and the user it was made for, so a client tells its
    own answers from another's. A user is named by "Cookie: user=NAME", by
    Basic credentials, by "X-User: NAME", or by a login made earlier on the
    same connection (as servers that tie a login to the connection do). Paths:
      /login      binds the request's credentials to the connection;
      /whoami     the page, not to be stored;
      /setcookie  the page with "Set-Cookie : session=USER" (blank before the colon);
      /vary       the page with "Vary : X-User";
      /late-head, /late-204, /late-304  a HEAD answer, a 204 or a 304 whose
                  stray body is sent only once the next request on the
                  connection has come, ahead of its answer;
      /twice      the page with "Set-Cookie: session=USER", then a whole second
                  answer like it, sent as the /late-* bytes are;
      /old-chunked  the page in an HTTP/1.0 answer framed by chunks with
                  "Connection: keep-alive", the second answer behind it as /twice;
      anything else  the page, with a date that answers If-Modified-Since with 304."""

    def __init__(self, address=ORIGIN):
        self.lock = threading.Lock()
        super().__init__(address)

    def seen(self, path):
        """The requests for that path as they came, each a dict of its
        "head" and, when it could be read, its "fields" and "body"."""
        with self.lock:
            return [r for r in self.requests if r["target"].split("?")[0] == path]

    def handle(self, conn, state, head, buffered):
        record = {"head": head, "target": (head.split(" ") + ["", ""])[1]}
        with self.lock:
            self.requests.append(record)
        try:
            method, _, fields = parse_request_head(head)
            record["fields"] = dict(fields)
            record["body"], buffered = self.read_body(conn, fields, buffered)
        except BadRequest:
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return False, buffered
        if state.get("late"):
            conn.sendall(state.pop("late"))
        self.respond(conn, state, method, record["target"].split("?")[0], record["fields"])
        return True, buffered

    @staticmethod
    def read_body(conn, fields, buffered):
        codings = [c.strip().lower() for name, value in fields if name == "transfer-encoding"
                   for c in value.split(",") if c.strip()]
        if codings:
            if codings[-1] != "chunked":
                raise BadRequest("coding")
            return read_strict_chunked(conn, buffered)
        lengths = {v.strip() for name, value in fields if name == "content-length" for v in value.split(",")}
        if not lengths:
            return b"", buffered
        if len(lengths) != 1 or not next(iter(lengths)).isdigit():
            raise BadRequest("length")
        return read_exact(conn, int(next(iter(lengths))), buffered)

    @staticmethod
    def user_of(state, fields):
        if "x-user" in fields:
            return fields["x-user"]
        cookie = fields.get("cookie", "")
        if "user=" in cookie:
            return cookie.split("user=")[1].split(";")[0]
        scheme, _, credentials = fields.get("authorization", "").partition(" ")
        if scheme.lower() == "basic":
            return base64.b64decode(credentials).decode("latin-1").split(":")[0]
        return state.get("login") or "-"

    def respond(self, conn, state, method, path, fields):
        user = self.user_of(state, fields)
        site = fields.get("host", "-").split(":")[0].lower()
        page = f"site={site} path={path} user={user}\n".encode()
        extra = b"Last-Modified: " + LAST_MODIFIED.encode() + b"\r\n"
        if path == "/login":
            state["login"] = user
        if path in ("/login", "/whoami"):
            extra = b"Cache-Control: no-store\r\n"
        elif path == "/setcookie":
            extra += b"Set-Cookie : session=" + user.encode() + b"\r\n"
        elif path == "/vary":
            extra += b"Vary : X-User\r\n"
        elif path == "/late-204":
            conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
            state["late"] = b"stray bytes behind a 204 " + page
            return
        elif path == "/late-304":
            conn.sendall(b"HTTP/1.1 304 Not Modified\r\n\r\n")
            state["late"] = page
            return
        elif path in ("/twice", "/old-chunked"):
            cookie = b"Set-Cookie: session=" + user.encode() + b"\r\n"
            again = b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(page)).encode() + b"\r\n" + cookie + b"\r\n" + page
            if path == "/twice":
                conn.sendall(again)
            else:
                conn.sendall(b"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n" + cookie +
                             b"\r\n" + b"%x\r\n" % len(page) + page + b"\r\n0\r\n\r\n")
            state["late"] = again
            return
        elif fields.get("if-modified-since") == LAST_MODIFIED:
            conn.sendall(b"HTTP/1.1 304 Not Modified\r\n" + extra + b"\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(page)).encode() + b"\r\n" +
                     extra + b"\r\n" + (b"" if method == "HEAD" else page))
        if method == "HEAD" and path == "/late-head":
            state["late"] = page


def raw_request(method, url, *fields, body=b""):
    """A request as given: the fields are written exactly as they stand."""
    head = f"{method} {url} HTTP/1.1\r\n" + "".join(field + "\r\n" for field in fields) + "\r\n"
    return head.encode("latin-1") + body


class ProxyUser:
    """A client of the proxy on an address of its own."""

    def __init__(self, name, address, proxy_port):
        self.name = name
        self.address = address
        self.proxy_port = proxy_port

    def ask(self, *requests):
        """Sends the requests on one kept connection, each after the answer to
        the one before, and gives each answer as (status, head, body); the
        list ends early where the proxy closes. An answer that does not begin
        with a status line is given as status 0 with the bytes that came."""
        answers = []
        with socket.socket() as s:
            s.settimeout(30)
            s.bind((self.address, 0))
            s.connect(("127.0.0.1", self.proxy_port))
            buffered = b""
            for request in requests:
                s.sendall(request)
                head, buffered = read_head(s, buffered)
                if head is None:
                    break
                words = head.split(" ")
                if not head.startswith("HTTP/") or len(words) < 2 or not words[1].isdigit():
                    answers.append((0, head, buffered))
                    break
                status = int(words[1])
                length = header(head, "Content-Length")
                if request.startswith(b"HEAD ") or status in (204, 304) or status < 200:
                    body = b""
                elif (header(head, "Transfer-Encoding") or "").lower() == "chunked":
                    body, buffered = read_chunked(s, buffered)
                elif length is not None:
                    body, buffered = read_exact(s, int(length), buffered)
                else:
                    body, buffered = buffered + b"".join(iter(lambda: s.recv(65536), b"")), b""
                answers.append((status, head, body))
        return answers
