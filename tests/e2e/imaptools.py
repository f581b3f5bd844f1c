"""Raw IMAP client pieces for the tests: a line reader that takes literals
whole, and a parser of IMAP response syntax (lists, quoted strings with
escapes, literals, atoms and NIL)."""
import re
import socket
import ssl

from ixta import LOOPBACK, Daemon, free_port


def imap_daemon(users, files, password, more=""):
    """A started daemon serving IMAP for `users` (mail names) with `files`
    added to its folder and `more` at the end of its Ixta.ini; answers the
    daemon and its port."""
    port = free_port()
    entries = "".join(f"User{n}={name}@ixta.test,{name},{password},,1,0,,0,0,0,0\n"
                      for n, name in enumerate(users, 1))
    ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ImapServerPort={port}

[127.0.0.1]
ImapServer=1

[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
{entries}{more}"""
    daemon = Daemon(ini, {"Settings.ini": "[IMAPFLAGS]\r\n", **files})
    daemon.start()
    return daemon, port


def ok(answer):
    """The data of an imaplib answer that must be OK."""
    status, data = answer
    if status != "OK":
        raise AssertionError(f"{status} {data}")
    return data


def insecure_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class Raw:
    """A raw connection that reads whole lines, literals included."""

    def __init__(self, port, tls=False, receive_buffer=None):
        """`receive_buffer` bounds the bytes the kernel takes in ahead of the reader."""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(20)
        self.sock.connect((LOOPBACK, port))
        if tls:
            self.sock = insecure_context().wrap_socket(self.sock)
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed; had " + repr(self.buffer[:200]))
        self.buffer += data

    def raw_line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def line(self):
        return self.raw_line().decode("latin-1")

    def response(self):
        """One response line with its literals, as bytes."""
        text = self.raw_line()
        while True:
            m = re.search(rb"\{(\d+)\}$", text)
            if not m:
                return text
            size = int(m.group(1))
            while len(self.buffer) < size:
                self._fill()
            text += b"\r\n" + self.buffer[:size]
            self.buffer = self.buffer[size:]
            text += self.raw_line()

    def until(self, tag):
        """Lines up to and including the tagged one."""
        lines = []
        while True:
            lines.append(self.line())
            if lines[-1].startswith(tag + " "):
                return lines

    def responses(self, tag):
        """Responses (bytes, literals included) up to and including the tagged one."""
        lines = []
        while True:
            lines.append(self.response())
            if lines[-1].startswith(tag.encode() + b" "):
                return lines

    def send(self, data):
        self.sock.sendall(data)

    def command(self, tag, text):
        self.send(tag.encode() + b" " + text.encode() + b"\r\n")
        return self.responses(tag)

    def login(self, password):
        quoted = password.replace("\\", "\\\\").replace('"', '\\"')
        self.send(f'L LOGIN demo "{quoted}"\r\n'.encode())
        return self.until("L")[-1]

    def close(self):
        self.sock.close()


class SyntaxFault(Exception):
    pass


def parse(data):
    """IMAP response syntax into Python values: lists, bytes (strings),
    None (NIL), str (atoms and numbers). Raises SyntaxFault on anything a
    strict client would refuse."""
    pos = 0

    def value():
        nonlocal pos
        if pos >= len(data):
            raise SyntaxFault("ends early")
        c = data[pos:pos + 1]
        if c == b"(":
            pos += 1
            items = []
            while True:
                if data[pos:pos + 1] == b")":
                    pos += 1
                    return items
                # Body parts of a multipart follow each other without a blank.
                if items and not (isinstance(items[-1], list) and data[pos:pos + 1] == b"("):
                    if data[pos:pos + 1] != b" ":
                        raise SyntaxFault(f"no blank at {pos}: {data[pos - 20:pos + 20]!r}")
                    pos += 1
                    if data[pos:pos + 1] == b")":
                        raise SyntaxFault(f"blank before ) at {pos}")
                items.append(value())
        if c == b'"':
            pos += 1
            out = b""
            while True:
                ch = data[pos:pos + 1]
                if ch == b"":
                    raise SyntaxFault("open string")
                if ch in (b"\r", b"\n") or ch[0] >= 0x80:
                    raise SyntaxFault("CR, LF or 8-bit byte in a quoted string")
                pos += 1
                if ch == b"\\":
                    ch = data[pos:pos + 1]
                    if ch not in (b"\\", b'"'):
                        raise SyntaxFault("bad escape")
                    pos += 1
                elif ch == b'"':
                    return out
                out += ch
        if c == b"{":
            end = data.index(b"}\r\n", pos)
            size = int(data[pos + 1:end])
            pos = end + 3 + size
            return data[end + 3:pos]
        m = re.compile(rb"[^ ()\"{}\r\n\[\]]+(\[[^\]]*\](<\d+>)?)?").match(data, pos)
        if not m:
            raise SyntaxFault(f"unexpected {data[pos:pos + 20]!r}")
        pos = m.end()
        text = m.group(0).decode("latin-1")
        return None if text == "NIL" else text

    result = value()
    if pos != len(data):
        raise SyntaxFault(f"trailing {data[pos:pos + 30]!r}")
    return result


def fetch_items(response):
    """'* n FETCH (...)' as (n, {item name: value})."""
    m = re.match(rb"\* (\d+) FETCH ", response)
    if not m:
        raise SyntaxFault(f"not a FETCH response: {response[:60]!r}")
    items = parse(response[m.end():])
    return int(m.group(1)), dict(zip(items[0::2], items[1::2]))
