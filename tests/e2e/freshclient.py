"""A client that comes fresh to the daemon: each page on a new connection
and each DNS question on a new socket, from an address of its own
(127.0.0.2), which the daemon's other clients of a test or benchmark do
not use."""
import socket
import struct

from dnstools import encode_name
from ixta import LOOPBACK

FRESH_ADDRESS = "127.0.0.2"


def fetch_page(port, path, timeout=60):
    """The whole answer to a GET of `path`, its connection closed by the daemon."""
    with socket.socket() as s:
        s.settimeout(timeout)
        s.bind((FRESH_ADDRESS, 0))
        s.connect((LOOPBACK, port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: intranet\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def ask_address(port, name, address, ident, timeout=60):
    """True when the daemon answers the question for `name`'s address with `address`."""
    query = struct.pack("!HHHHHH", ident & 0xFFFF, 0x0100, 1, 0, 0, 0) + encode_name(name) + struct.pack("!HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.bind((FRESH_ADDRESS, 0))
        s.sendto(query, (LOOPBACK, port))
        answer = s.recv(512)
    return answer[:2] == query[:2] and socket.inet_aton(address) in answer
