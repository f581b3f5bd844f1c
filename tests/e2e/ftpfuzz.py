"""A session-level FTP fuzzer: random sessions made of the usual commands,
with odd arguments, pipelined or one at a time, each ended by a close at a
random point (mid-line, mid-transfer, with input unread). Sessions are
bounded in count and time and only ever reach the given loopback port."""
import random
import socket
import time

from ixta import LOOPBACK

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


def one_session(port, rng, user, password, source, timeout=5.0):
    """Connects, sends a random stretch of commands and closes somewhere."""
    with socket.create_connection((LOOPBACK, port), timeout=timeout, source_address=(source, 0)) as s:
        s.settimeout(0.2)
        lines = [random_line(rng, user, password) for _ in range(rng.randint(1, 12))]
        wire = b"".join(lines)
        if rng.random() < 0.3:
            wire = wire[:rng.randint(0, len(wire))]  # cut mid-line
        pipelined = rng.random() < 0.5
        for line in [wire] if pipelined else lines:
            try:
                s.sendall(line)
            except OSError:
                return
            if not pipelined and rng.random() < 0.5:
                try:
                    s.recv(4096)
                except OSError:
                    pass
        # Half the clients go without reading what was said to them.
        if rng.random() < 0.5:
            s.shutdown(socket.SHUT_WR)


def fuzz_sessions(port, seconds=20.0, sessions=400, seed=1, user="demo", password="secret"):
    """Runs random sessions until the count or the time is reached; answers how many ran."""
    rng = random.Random(seed)
    deadline = time.monotonic() + seconds
    ran = 0
    while ran < sessions and time.monotonic() < deadline:
        # Each session from an address of its own: the login guard, which
        # counts failures per address, must not end the run early.
        source = f"127.0.{1 + ran // 250}.{1 + ran % 250}"
        try:
            one_session(port, rng, user, password, source)
        except OSError:
            pass  # refused or reset: the server's right
        ran += 1
    return ran
