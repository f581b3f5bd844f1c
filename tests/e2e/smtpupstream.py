"""A scriptable SMTP server on loopback standing in for an upstream smarthost."""
import base64
import hashlib
import hmac
import socket
import ssl
import threading

from ixta import wait_until


class FakeSmtp:
    """Answers like a smarthost: a greeting of two lines, EHLO with `capabilities`, AUTH CRAM-MD5, LOGIN and PLAIN
    against one user, STARTTLS with `tls_pem`, and per recipient a list of replies taken one per RCPT (then 250).
    Each session is kept: its commands (passwords hidden), whether TLS was on, the user that logged in and the
    messages received (unstuffed, and as they came with their end line)."""

    def __init__(self, capabilities=("SIZE 1000000",), user=None, password=None, rcpt=None, tls_pem=None,
                 mail_reply="250 sender ok"):
        self.capabilities = list(capabilities)
        self.user, self.password = user, password
        self.rcpt = {k: list(v) for k, v in (rcpt or {}).items()}
        self.mail_reply = mail_reply
        self.tls = None
        if tls_pem:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(tls_pem)
        self.sessions = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def messages(self):
        with self.lock:
            return [(s["from"], rcpts, data) for s in self.sessions for rcpts, data in s["messages"]]

    def wait_messages(self, count, timeout=20.0):
        return wait_until(lambda: len(self.messages()) >= count, timeout)

    def _accept(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            session = {"commands": [], "messages": [], "raw": [], "tls": False, "user": None, "from": None}
            with self.lock:
                self.sessions.append(session)
            threading.Thread(target=self._serve, args=(peer, session), daemon=True).start()

    def _serve(self, peer, session):
        peer.settimeout(30)
        reader = peer.makefile("rb")

        def send(text):
            peer.sendall(text.encode() + b"\r\n")

        def line():
            data = reader.readline(4096)
            if not data:
                raise EOFError
            return data.rstrip(b"\r\n").decode("latin-1")

        try:
            send("220-fake.smarthost.test greets you\r\n220 ready")
            recipients = []
            while True:
                command = line()
                verb = command.split(" ")[0].upper()
                session["commands"].append(command if verb != "AUTH" else " ".join(command.split(" ")[:2]))
                if verb == "EHLO":
                    caps = list(self.capabilities)
                    if self.tls and not session["tls"]:
                        caps.append("STARTTLS")
                    lines = ["fake.smarthost.test"] + caps
                    send("\r\n".join(f"250-{c}" for c in lines[:-1]) + (f"\r\n250 {lines[-1]}"))
                elif verb == "HELO":
                    send("250 fake.smarthost.test")
                elif verb == "STARTTLS" and self.tls and not session["tls"]:
                    send("220 go ahead")
                    peer = self.tls.wrap_socket(peer, server_side=True)
                    reader = peer.makefile("rb")
                    session["tls"] = True
                elif verb == "AUTH":
                    self._auth(command, send, line, session)
                elif verb == "MAIL":
                    session["from"] = command[10:].strip("<>")
                    recipients = []
                    send(self.mail_reply)
                elif verb == "RCPT":
                    address = command[8:].strip("<>")
                    with self.lock:
                        replies = self.rcpt.get(address, [])
                        reply = replies.pop(0) if replies else "250 recipient ok"
                    if reply.startswith("250"):
                        recipients.append(address)
                    send(reply)
                elif verb == "DATA":
                    send("354 go ahead")
                    data = b""
                    while not data.endswith(b"\r\n.\r\n") and data != b".\r\n":
                        chunk = reader.readline(1 << 20)
                        if not chunk:
                            raise EOFError
                        data += chunk
                    body = data[:-3]
                    lines = [l[1:] if l.startswith(b".") else l for l in body.split(b"\r\n")]
                    with self.lock:
                        session["messages"].append((recipients, b"\r\n".join(lines)))
                        session["raw"].append(data)
                    send("250 queued")
                elif verb == "QUIT":
                    send("221 bye")
                    return
                else:
                    send("250 ok")
        except (EOFError, OSError, ssl.SSLError):
            pass
        finally:
            peer.close()

    def _auth(self, command, send, line, session):
        parts = command.split(" ")
        mechanism = parts[1].upper() if len(parts) > 1 else ""
        ok = False
        if mechanism == "CRAM-MD5":
            challenge = b"<12345.678@fake.smarthost.test>"
            send("334 " + base64.b64encode(challenge).decode())
            user, digest = base64.b64decode(line()).decode().split(" ")
            expected = hmac.new(self.password.encode(), challenge, hashlib.md5).hexdigest()
            ok = user == self.user and digest == expected
        elif mechanism == "LOGIN":
            send("334 " + base64.b64encode(b"Username:").decode())
            user = base64.b64decode(line()).decode()
            send("334 " + base64.b64encode(b"Password:").decode())
            ok = user == self.user and base64.b64decode(line()).decode() == self.password
        elif mechanism == "PLAIN" and len(parts) > 2:
            ok = base64.b64decode(parts[2]) == b"\0" + self.user.encode() + b"\0" + self.password.encode()
        if ok:
            session["user"] = self.user
            session["mechanism"] = mechanism
            send("235 authenticated")
        else:
            send("535 authentication failed")
