"""A news store fixture and a daemon serving it over NNTP and NNTPS, for the news tests."""
import hashlib
import os
import re
import socket
import struct
import tempfile
import warnings

from ftptools import Control
from ixta import LOOPBACK, Daemon, free_port
from webtools import self_signed

warnings.filterwarnings("ignore", category=DeprecationWarning)
import nntplib  # noqa: E402  (deprecated in 3.11, still the standard client)

USERS = {"alice": "secret", "bob": "pw"}


def article(number, subject, msgid, refs="", body=("line one", "line two"), group="local.open"):
    head = [f"From: tester{number}@ixta.test", f"Newsgroups: {group}", f"Subject: {subject}",
            "Date: Mon, 01 Jan 2024 10:00:00 GMT", f"Message-ID: {msgid}"]
    if refs:
        head.append(f"References: {refs}")
    return "\r\n".join(head + [""] + list(body) + ["."]) + "\r\n"


def overview_line(number, subject, msgid, refs, text):
    return f"{number}\t{subject}\ttester{number}@ixta.test\tMon, 01 Jan 2024 10:00:00 GMT\t{msgid}\t{refs}\t{len(text)}\t2\r\n"


def store_files():
    """Groups: local.open (ten articles; 3 expired), local.auth (auth.adb: alice), local.readonly, big
    (3,000 overview lines), and the imported up.stream."""
    files = {
        "News/Groups.adb": "# local groups\r\n"
                           "240101 000000 local.open Y N \"Open group\"\r\n"
                           "240315 120000 local.auth Y Y \"Members only\"\r\n"
                           "991231 235959 local.readonly N N\r\n"
                           "240101 000001 big Y N \"Many articles\"\r\n"
                           "240101 000001 local.copy Y N \"Second open group\"\r\n",
        "News/Import.adb": "240601 000000 up.stream Y N \"\"\r\n",
        "News/Users.adb": "".join(f"{u}:{hashlib.md5(p.encode()).hexdigest()}\r\n" for u, p in USERS.items()),
        "News/local.auth/auth.adb": "; members\r\nalice\r\n",
        "News/local.readonly/index.db": struct.pack("<QQQ", 0, 0, 0),
    }
    overview = ""
    for n in range(1, 11):
        if n == 3:
            continue  # expired
        msgid = f"<art{n}@ixta.test>"
        refs = "<art1@ixta.test>" if n in (2, 4) else ""
        text = article(n, f"subject {n}" + (" test" if n % 2 else ""), msgid, refs)
        files[f"News/local.open/{n}"] = text
        overview += overview_line(n, f"subject {n}" + (" test" if n % 2 else ""), msgid, refs, text)
    files["News/local.open/XOver.adb"] = overview
    files["News/local.open/index.db"] = struct.pack("<QQQ", 1, 10, 9)
    files["News/local.auth/1"] = article(1, "secret plans", "<auth1@ixta.test>", group="local.auth")
    files["News/local.auth/XOver.adb"] = overview_line(1, "secret plans", "<auth1@ixta.test>", "", "x")
    files["News/local.auth/index.db"] = struct.pack("<QQQ", 1, 1, 1)
    files["News/big/XOver.adb"] = "".join(overview_line(n, f"s{n}", f"<b{n}@x>", "", "x" * 100)
                                          for n in range(1, 3001))
    files["News/big/index.db"] = struct.pack("<QQQ", 1, 3000, 3000)
    files["News/local.copy/.keep"] = ""
    files["News/up.stream/.keep"] = ""
    return files


def news_daemon(test, extra=""):
    """A daemon with NNTP and NNTPS on free ports: (daemon, nntp port, nntps port, CA file)."""
    port, tls_port = free_port(), free_port()
    ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
NntpServerPort={port}
NntpsServerPort={tls_port}

[127.0.0.1]
NntpServer=1
NntpsServer=1

[NEWSSERVER]
NewsBaseDir=News
{extra}
"""
    folder = tempfile.mkdtemp(prefix="ixta-news-ca-")
    ca, pem = self_signed(folder)
    files = store_files()
    files["cert.pem"] = pem
    daemon = Daemon(ini.encode("latin-1"), {k: v.encode("latin-1") if isinstance(v, str) else v
                                             for k, v in files.items()})
    test.addClassCleanup(daemon.close)
    daemon.start()
    if not daemon.wait_for_log("SSL-Modul geladen."):
        raise AssertionError("TLS did not load:\n" + daemon.log())
    return daemon, port, tls_port, ca


class Raw(Control):
    """A raw NNTP connection that reads reply lines and multi-line blocks."""

    def __init__(self, port, source=LOOPBACK, timeout=10.0):
        super().__init__(port, source, timeout)
        self.greeting = self.line()

    def block(self):
        """The lines of a multi-line reply up to its "." line."""
        lines = []
        while (line := self.line()) != ".":
            lines.append(line)
        return lines

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1") + b"\r\n")

    def cmd(self, text):
        self.send(text)
        return self.line()

    def closed(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
        except (socket.timeout, ConnectionResetError):
            return False


def reply_code(text):
    return int(re.match(r"\d{3}", text).group(0))
