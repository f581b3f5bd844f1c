"""A child network namespace joined to the test's own by a veth pair: a
client on another host of a network the daemon serves, whose link the test
can cut."""
import ctypes
import os
import socket
import subprocess
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _enter(namespace):
    if _libc.setns(namespace.fileno(), CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


class ChildNetwork:
    """A namespace holding the `client_if` end of a veth pair (with
    `client_address` when given); the other end is `server_if` here, with
    `server_address`/`prefix`."""

    def __init__(self, server_if, client_if, server_address, prefix=24, client_address=None):
        from ixta import in_own_network_namespace
        assert in_own_network_namespace(), "not in a network namespace of the test's own"
        self.server_if = server_if
        self.client_if = client_if
        subprocess.run(["ip", "link", "add", server_if, "type", "veth", "peer", "name", client_if], check=True)
        subprocess.run(["ip", "addr", "add", f"{server_address}/{prefix}", "dev", server_if], check=True)
        subprocess.run(["ip", "link", "set", server_if, "up"], check=True)
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "3600"])
        # Until unshare has made its namespace, the holder is still in ours and
        # moving the veth end to it would move nothing.
        own = os.readlink("/proc/self/ns/net")
        for _ in range(100):
            if os.readlink(f"/proc/{self.holder.pid}/ns/net") != own:
                break
            time.sleep(0.05)
        moved = False
        for _ in range(50):
            if subprocess.run(["ip", "link", "set", client_if, "netns", str(self.holder.pid)],
                              capture_output=True).returncode == 0:
                moved = True
                break
            time.sleep(0.05)
        assert moved, "could not move the veth end into the child namespace"
        if client_address:
            self.run(f"ip addr add {client_address}/{prefix} dev {client_if}")
        self.link(True)

    def command(self, *argv):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--", *argv]

    def run(self, shell, timeout=30):
        return subprocess.run(self.command("sh", "-c", shell), capture_output=True, text=True, timeout=timeout)

    def link(self, up):
        """Brings the child's end up, or takes it down: nothing the child's
        sockets send leaves it any more, and nothing reaches them, not even
        a reset."""
        state = "up" if up else "down"
        result = self.run(f"ip link set lo up && ip link set {self.client_if} {state}")
        assert result.returncode == 0, result.stderr

    def client_socket(self):
        """A TCP socket of the child namespace (it stays there once made)."""
        with open("/proc/thread-self/ns/net") as own, open(f"/proc/{self.holder.pid}/ns/net") as child:
            _enter(child)
            try:
                return socket.socket()
            finally:
                _enter(own)

    def close(self):
        self.holder.kill()
        self.holder.wait()
        subprocess.run(["ip", "link", "del", self.server_if], capture_output=True)
