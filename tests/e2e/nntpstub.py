"""A scripted upstream NNTP server for the news job tests: answers each command from a script and
records what the job sent, so a test can play a hostile or failing server."""
import socket
import socketserver
import ssl
import threading
import time

from ixta import LOOPBACK


class Script:
    """What the stub answers. `replies` maps a command's first word (upper case) or its whole line to bytes,
    or to a callable taking (session, line) and answering bytes, None to close the connection, or "" for
    silence. Unknown commands get 500."""

    def __init__(self, replies=None, greeting=b"200 stub ready\r\n"):
        self.greeting = greeting
        self.replies = {"MODE": b"200 reader\r\n", "QUIT": b"205 bye\r\n",
                        "LIST": b"215 format\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\n"
                                b"Bytes:\r\nLines:\r\n.\r\n"}
        self.replies.update(replies or {})


class Session:
    def __init__(self, stub, sock):
        self.stub = stub
        self.sock = sock
        self.pending = b""

    def line(self):
        while b"\n" not in self.pending:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def read_article(self):
        """The lines of a posted article up to its "." line (kept as sent)."""
        lines = []
        while (line := self.line()) is not None:
            lines.append(line)
            if line == ".":
                break
        return lines


class Stub:
    """One stub on a free loopback port; with `tls` (a PEM with certificate and key) TLS from the first byte."""

    def __init__(self, script, tls=None):
        self.script = script
        self.commands = []
        self.articles = []
        self.lock = threading.Lock()
        self.listener = socket.create_server((LOOPBACK, 0))
        self.port = self.listener.getsockname()[1]
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(tls)
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.closed = True
        self.listener.close()

    def sent(self):
        with self.lock:
            return list(self.commands)

    def wait_for(self, command, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(c.startswith(command) for c in self.sent()):
                return True
            time.sleep(0.05)
        return False

    def _serve(self):
        while not self.closed:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(sock,), daemon=True).start()

    def _session(self, sock):
        try:
            if self.context:
                sock = self.context.wrap_socket(sock, server_side=True)
            sock.settimeout(30)
            session = Session(self, sock)
            sock.sendall(self.script.greeting)
            while (line := session.line()) is not None:
                with self.lock:
                    self.commands.append(line)
                word = line.split(" ", 1)[0].upper()
                answer = self.script.replies.get(line, self.script.replies.get(word, b"500 unknown\r\n"))
                if callable(answer):
                    answer = answer(session, line)
                if answer is None:
                    break
                if answer:
                    sock.sendall(answer)
                if word == "QUIT":
                    break
        except (OSError, ssl.SSLError):
            pass
        finally:
            sock.close()


def post_handler(post_reply, article_reply):
    """A POST handler: `post_reply`, then (after 340) the article is read and `article_reply` sent."""
    def handle(session, line):
        session.sock.sendall(post_reply)
        if not post_reply.startswith(b"340"):
            return ""
        lines = session.read_article()
        with session.stub.lock:
            session.stub.articles.append(lines)
        return article_reply
    return handle
