"""Dot-ended replies as two kinds of client read them: one by the protocol (lines end in CR LF, a leading
dot is undone) and a lenient one that drops NULs and ends a line at CR, LF or CR LF. The server's end line
must be the first "." line for both, or the lenient one takes the rest for the reply to its next command."""
import re
import socket


def lenient_block(data):
    """The lines up to the first "." line as the lenient client finds them, and the bytes behind it."""
    text = data.replace(b"\0", b"")
    pos = 0
    lines = []
    for match in re.finditer(rb"\r\n|\r|\n", text):
        line = text[pos:match.start()]
        pos = match.end()
        if line == b".":
            return lines, text[pos:]
        lines.append(line[1:] if line.startswith(b".") else line)
    raise AssertionError(f"no end line in {data[:200]!r}")


def strict_block(data):
    """The lines up to the CR LF "." CR LF end as the protocol reads them, and the bytes behind it; None
    while the end has not come."""
    if data.startswith(b".\r\n"):
        return [], data[3:]
    end = data.find(b"\r\n.\r\n")
    if end < 0:
        return None
    lines = [line[1:] if line.startswith(b".") else line for line in data[:end].split(b"\r\n")]
    return lines, data[end + 5:]


def block_reply(sock, command, timeout=10.0):
    """Sends the command and reads its status line and dot-ended block: (status line, the block's bytes
    with its end line)."""
    sock.settimeout(timeout)
    sock.sendall(command)
    data = b""
    while True:
        head, _, rest = data.partition(b"\r\n")
        if _ and strict_block(rest) is not None:
            lines, after = strict_block(rest)
            return head, rest[:len(rest) - len(after)]
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            raise AssertionError(f"no whole reply to {command!r}: {data[-300:]!r}")
        if not piece:
            raise AssertionError(f"closed during the reply to {command!r}: {data[-300:]!r}")
        data += piece
