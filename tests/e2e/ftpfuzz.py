"""A session-level FTP fuzzer: random sessions made of the usual commands,
with odd arguments, pipelined or one at a time, each ended by a close at a
random point (mid-line, mid-transfer, with input unread). Sessions are
bounded in count and time and only ever reach the given loopback port."""
import random
import socket
import time

from ixta import LOOPBACK

# Half-ended sockets kept open, well below the process's descriptor limit.
MAX_KEPT = 200

COMMANDS = ["USER", "PASS", "SYST", "FEAT", "PWD", "CWD", "CDUP", "TYPE", "MODE", "STRU", "PASV", "EPSV", "PORT",
            "EPRT", "LIST", "NLST", "RETR", "STOR", "APPE", "STOU", "REST", "RNFR", "RNTO", "DELE", "MKD", "RMD",
            "SIZE", "MDTM", "STAT", "NOOP", "ABOR", "HELP", "AUTH", "PBSZ", "PROT", "OPTS", "ALLO", "SITE", "QUIT"]
ARGUMENTS = ["", "demo", "secret", "/", "..", "../..", "a", "x" * 300, "I", "A", "TLS", "SSL", "0", "-1",
             "99999999999", "127,0,0,1,0,21", "|1|127.0.0.1|21|", "*", "%s%n", "\xff\xf4", "pub/../..", "UTF8 ON"]


def random_line(rng, user, password):
    command = rng.choice(COMMANDS)
    if rng.random() < 0.1:
        command = command.lower()
    # Mostly the right login, so sessions get past it to the data commands.
    argument = {"USER": user, "PASS": password}.get(command) if rng.random() < 0.8 else None
    if argument is None:
        argument = rng.choice(ARGUMENTS)
    line = command + (" " + argument if argument else "")
    return line.encode("latin-1") + rng.choice([b"\r\n", b"\r\n", b"\n", b"\r\r\n"])


def one_session(port, rng, user, password, source, kept, timeout=5.0):
    """Connects, sends a random stretch of commands and ends somewhere: a
    close, or an end of its sending side with the socket kept open, as a
    client does that waits for the server to close."""
    s = socket.create_connection((LOOPBACK, port), timeout=timeout, source_address=(source, 0))
    try:
        s.settimeout(0.2)
        # Most sessions log in first, so they get on to the data commands.
        login = [f"USER {user}\r\n".encode(), f"PASS {password}\r\n".encode()] if rng.random() < 0.8 else []
        lines = login + [random_line(rng, user, password) for _ in range(rng.randint(1, 12))]
        wire = b"".join(lines)
        if rng.random() < 0.3:
            wire = wire[:rng.randint(0, len(wire))]  # cut mid-line
        pipelined = rng.random() < 0.5
        for line in [wire] if pipelined else lines:
            s.sendall(line)
            if not pipelined and rng.random() < 0.5:
                try:
                    s.recv(4096)
                except OSError:
                    pass
        # Half the clients go without reading what was said to them.
        if rng.random() < 0.5:
            s.shutdown(socket.SHUT_WR)
            if len(kept) < MAX_KEPT:
                kept.append(s)
                s = None
    finally:
        if s:
            s.close()


def fuzz_sessions(port, seconds=20.0, sessions=400, seed=1, user="demo", password="secret", kept=None):
    """Runs random sessions until the count or the time is reached; answers
    how many ran. Sockets whose sending side ended are put in kept (at most
    MAX_KEPT; the caller closes them): the daemon's side of each must close."""
    rng = random.Random(seed)
    kept = [] if kept is None else kept
    deadline = time.monotonic() + seconds
    ran = 0
    while ran < sessions and time.monotonic() < deadline:
        # Each session from an address of its own: the login guard, which
        # counts failures per address, must not end the run early.
        source = f"127.0.{1 + ran // 250}.{1 + ran % 250}"
        try:
            one_session(port, rng, user, password, source, kept)
        except OSError:
            pass  # refused or reset: the server's right
        ran += 1
    return ran
