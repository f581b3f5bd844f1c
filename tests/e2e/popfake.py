"""A fake upstream POP3 server for the fetch job's tests and benchmark: holds
messages, commits deletions at QUIT, and can misbehave on request."""
import base64
import hashlib
import hmac
import socket
import threading


def stuff(message):
    """A message as RETR sends it: CRLF lines, stuffed dots, the end line."""
    lines = message.replace(b"\r\n", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n" for line in lines) + b".\r\n"


class FakePop3:
    def __init__(self, messages, user="joe", password="secret", host="127.0.0.1", port=0, uidl=True,
                 cut_retr=None, refuse_retr=None, refuse_rset=False, stall_retr=None, wire=(), lf_lines=False):
        self.messages = list(messages)
        self.ids = ["uid-%d" % i for i in range(1, len(self.messages) + 1)]
        self.user, self.password = user, password
        self.uidl = uidl
        self.cut_retr = cut_retr          # message number whose RETR stops halfway and closes
        self.refuse_retr = refuse_retr    # message number whose RETR gets -ERR
        self.refuse_rset = refuse_rset
        self.stall_retr = stall_retr      # message number whose RETR sends half, then waits
        self.wire = set(wire)             # message numbers whose text RETR sends as it stands, end line and all
        self.lf_lines = lf_lines          # every line it sends ends in LF alone
        self.commands = []
        self.sessions = 0
        self.lock = threading.Lock()
        self.listener = socket.create_server((host, port))
        self.port = self.listener.getsockname()[1]
        self.stalled = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(client,), daemon=True).start()

    def close(self):
        self.listener.close()

    def _live(self, deleted):
        return [n for n in range(1, len(self.messages) + 1) if n not in deleted and self.messages[n - 1] is not None]

    def _session(self, client):
        self.sessions += 1
        stamp = "<%d.%d@fake.test>" % (self.sessions, id(client))
        deleted = set()
        logged = False
        with client, client.makefile("rb") as reader:
            send = (lambda data: client.sendall(data.replace(b"\r\n", b"\n"))) if self.lf_lines else client.sendall
            send(("+OK fake ready " + stamp + "\r\n").encode())
            pending_user = None
            cram = None
            for raw in reader:
                line = raw.rstrip(b"\r\n").decode("latin-1")
                with self.lock:
                    self.commands.append(line)
                if cram is not None:
                    user, _, digest = base64.b64decode(line).decode().partition(" ")
                    expected = hmac.new(self.password.encode(), cram.encode(), hashlib.md5).hexdigest()
                    logged = user == self.user and digest == expected
                    send(b"+OK in\r\n" if logged else b"-ERR bad digest\r\n")
                    cram = None
                    continue
                verb, _, argument = line.partition(" ")
                verb = verb.upper()
                if verb == "USER":
                    pending_user = argument
                    send(b"+OK user\r\n")
                elif verb == "PASS":
                    logged = pending_user == self.user and argument == self.password
                    send(b"+OK in\r\n" if logged else b"-ERR wrong password\r\n")
                elif verb == "APOP":
                    user, _, digest = argument.partition(" ")
                    expected = hashlib.md5((stamp + self.password).encode()).hexdigest()
                    logged = user == self.user and digest == expected
                    send(b"+OK in\r\n" if logged else b"-ERR bad apop\r\n")
                elif verb == "AUTH" and argument.upper() == "CRAM-MD5":
                    cram = stamp
                    send(b"+ " + base64.b64encode(cram.encode()) + b"\r\n")
                elif verb == "QUIT":
                    if logged:
                        for n in deleted:
                            self.messages[n - 1] = None
                    send(b"+OK bye\r\n")
                    return
                elif not logged:
                    send(b"-ERR log in first\r\n")
                elif verb == "STAT":
                    live = self._live(deleted)
                    send(b"+OK %d %d\r\n" % (len(live), sum(len(self.messages[n - 1]) for n in live)))
                elif verb in ("LIST", "UIDL") and argument:
                    n = int(argument)
                    if n not in self._live(deleted) or (verb == "UIDL" and not self.uidl):
                        send(b"-ERR no such message\r\n")
                    elif verb == "LIST":
                        send(b"+OK %d %d\r\n" % (n, len(self.messages[n - 1])))
                    else:
                        send(b"+OK %d %s\r\n" % (n, self.ids[n - 1].encode()))
                elif verb == "LIST":
                    body = b"".join(b"%d %d\r\n" % (n, len(self.messages[n - 1])) for n in self._live(deleted))
                    send(b"+OK list\r\n" + body + b".\r\n")
                elif verb == "UIDL":
                    if not self.uidl:
                        send(b"-ERR no UIDL here\r\n")
                        continue
                    body = b"".join(b"%d %s\r\n" % (n, self.ids[n - 1].encode()) for n in self._live(deleted))
                    send(b"+OK ids\r\n" + body + b".\r\n")
                elif verb in ("RETR", "TOP"):
                    n = int(argument.split()[0])
                    if n == self.refuse_retr or n not in self._live(deleted):
                        send(b"-ERR no such message\r\n")
                        continue
                    data = self.messages[n - 1] if n in self.wire else stuff(self.messages[n - 1])
                    if verb == "TOP":
                        head = self.messages[n - 1].split(b"\r\n\r\n")[0] + b"\r\n\r\n"
                        data = stuff(head)
                    if verb == "RETR" and n in (self.cut_retr, self.stall_retr):
                        send(b"+OK message follows\r\n" + data[:len(data) // 2])
                        if n == self.stall_retr:
                            self.stalled.set()
                            threading.Event().wait(60)
                        return
                    send(b"+OK message follows\r\n" + data)
                elif verb == "DELE":
                    deleted.add(int(argument))
                    send(b"+OK deleted\r\n")
                elif verb == "RSET":
                    if self.refuse_rset:
                        send(b"-ERR cannot reset\r\n")
                        continue
                    deleted.clear()
                    send(b"+OK reset\r\n")
                else:
                    send(b"-ERR unknown\r\n")

    def remaining(self):
        return [m for m in self.messages if m is not None]


if __name__ == "__main__":
    # A demo upstream: "python3 tests/e2e/popfake.py 11100" serves three
    # messages to joe/secret until stopped.
    import sys
    import time
    demo = [b"From: a@upstream.test\r\nTo: demo@ixta.test\r\nSubject: fetched %d\r\n\r\nHello\r\n..dot\r\n" % n
            for n in range(1, 4)]
    server = FakePop3(demo, port=int(sys.argv[1]) if len(sys.argv) > 1 else 11100)
    print("fake POP3 upstream on 127.0.0.1:%d (joe/secret)" % server.port)
    while True:
        time.sleep(3600)
