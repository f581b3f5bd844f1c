"""Runs the real Ixtad in a temporary working folder for end-to-end tests."""
import os
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import time
from unittest import mock

LOOPBACK = "127.0.0.1"
IXTA_INI = os.environ.get("IXTA_INI", "")
# How long a daemon may take to start, and to stop after Ctrl+C: generous for
# a sanitized build on a loaded two-core machine, and above the daemon's own
# bounds of a stop (the accepting worker's leave and the workers' ends, 20 s
# each). They only end a test that would otherwise hang.
START_TIMEOUT = 60.0
STOP_TIMEOUT = 90.0


# Ports handed out by free_port in this process. A port is free only until
# somebody binds it, and the system hands a port just let go out again (two
# calls in a row gave the same port in about 1 of 2,500 runs of five): two
# services of one daemon set up with the same port would meet only when it
# starts, and a client of the one would talk to the other.
_handed_out = set()


def free_port(kind=socket.SOCK_STREAM):
    """A port that is free for both TCP and UDP on loopback right now, and
    not handed out before in this process."""
    while True:
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind((LOOPBACK, 0))
            port = s.getsockname()[1]
        if port in _handed_out:
            continue
        other = socket.SOCK_DGRAM if kind == socket.SOCK_STREAM else socket.SOCK_STREAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind((LOOPBACK, port))
        except OSError:
            continue
        _handed_out.add(port)
        return port


def adapter_ini(ports, services, sections="", threads=4, address=LOOPBACK):
    """Ixta.ini of a daemon on the adapter `address` (127.0.0.1): `ports`
    ({key: port}) in [PORTNUMBERS], the adapter's `services` (keys such as
    "HttpServer") turned on, then the text of further `sections`."""
    lines = ["[SERVERADAPTER]", f"ServerIp={address}", f"NumberThreads={threads}", "", "[PORTNUMBERS]"]
    lines += [f"{key}={port}" for key, port in ports.items()]
    lines += ["", f"[{address}]"] + [f"{service}=1" for service in services]
    return "\n".join(lines) + "\n\n" + sections


def files_below(folder, relative_to=None):
    """Paths relative to `relative_to` (the folder itself unless given) and
    contents of every file below the folder."""
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, relative_to or folder)] = f.read()
    return found


def in_own_network_namespace():
    """True inside the namespace isolated.sh made: tests that add addresses,
    routes and interfaces, or take fixed ports, must never do so in the
    machine's own, which other test runs and the user share."""
    try:
        return os.readlink("/proc/1/ns/net") != os.readlink("/proc/self/ns/net")
    except OSError:
        return True  # init's namespace can't be read from a user namespace


def wait_until(predicate, timeout=15.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(step)
    return predicate()


class Daemon:
    """One Ixtad process in a folder of its own, with the given Ixta.ini."""

    def __init__(self, ini_text, files=None):
        self.folder = tempfile.mkdtemp(prefix="ixta-e2e-")
        os.mkdir(os.path.join(self.folder, "Logfiles"))
        self.binary = os.path.join(self.folder, "Ixtad")
        shutil.copy(os.environ["IXTAD"], self.binary)
        self.write("Ixta.ini", ini_text)
        for name, content in (files or {}).items():
            self.write(name, content)
        # What the daemon prints goes to a file outside its folder, never to a
        # pipe: a pipe nobody reads fills, and every thread that prints then
        # blocks (a stop among them).
        handle, self.console = tempfile.mkstemp(prefix="ixta-e2e-console-")
        os.close(handle)
        self.process = None

    def write(self, name, content):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(path, mode) as f:
            f.write(content)

    def start(self, *args, env=None):
        """Starts `Ixtad -d` and waits until it says it started; `env` adds to
        (or, with "", switches off) the environment."""
        starts = self.log().count("Server gestartet")
        self.launch(*args, env=env)
        if not wait_until(lambda: self.log().count("Server gestartet") > starts, START_TIMEOUT):
            raise AssertionError("daemon did not start; log:\n" + self.log() + "\noutput:\n" + self.output())

    def launch(self, *args, env=None):
        """Starts `Ixtad -d` without waiting for anything."""
        env = {**os.environ, "IXTA_LOCK_DIR": self.folder, **(env or {})}
        with open(self.console, "wb") as console:
            self.process = subprocess.Popen([self.binary, "-d", *args], cwd=self.folder, env=env,
                                            stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)

    def ini_text(self):
        """Ixta.ini as the daemon reads it, deciphered by `ixta-ini dump` under the daemon's lock."""
        dump = ixta_ini(self.folder, "dump", env={"IXTA_LOCK_DIR": self.folder})
        if dump.returncode != 0:
            raise AssertionError("ixta-ini dump failed: " + dump.stderr.decode("latin-1"))
        return dump.stdout.decode("latin-1")

    def log(self, name="Server.log"):
        try:
            with open(os.path.join(self.folder, "Logfiles", name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, name="Server.log", timeout=15.0):
        return wait_until(lambda: text in self.log(name), timeout)

    def stop(self, timeout=STOP_TIMEOUT):
        """Ctrl+C, as in the console; answers the exit code."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(2)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError(f"daemon did not stop within {timeout:.0f} s of Ctrl+C; its output ends:\n" +
                                     self.output()[-4000:])
        return self.process.returncode if self.process else None

    def output(self):
        """What the daemon of the last launch printed so far."""
        try:
            with open(self.console, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def close(self):
        try:
            self.stop()
        finally:
            if os.path.exists(self.console):
                os.unlink(self.console)
            shutil.rmtree(self.folder, ignore_errors=True)


def ixta_ini(folder, *args, env=None):
    """Runs `ixta-ini -C folder args`; `env` adds to the environment."""
    return subprocess.run([IXTA_INI, "-C", folder, *args], capture_output=True, env={**os.environ, **(env or {})})


def remote(port, command, sequence=0x1234, raw=None, timeout=3.0):
    """One remote-control request; answers the reply bytes, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(raw if raw is not None else struct.pack("!HB", sequence, command), (LOOPBACK, port))
        try:
            data, sender = s.recvfrom(2048)
        except socket.timeout:
            return None
        assert sender == (LOOPBACK, port), sender
        return data


def cpu_seconds(pid, ticks):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def start_with_descriptor_limit(daemon, limit, env=None):
    """Starts the daemon with `limit` descriptors, soft and hard, so that it
    can't raise them; it reads its limit at start, so a limit lowered from
    outside later is not seen. `env` as for Daemon.start."""
    popen = subprocess.Popen

    def limited(*args, **kwargs):
        return popen(*args, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)), **kwargs)

    with mock.patch("subprocess.Popen", limited):
        daemon.start(env=env)
