"""Helpers shared by the end-to-end tests of the web server and what runs inside it."""
import os
import socket
import ssl
import subprocess
import tempfile

from ixta import LOOPBACK, adapter_ini, free_port

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
# "secret" as the user files hold it: the lower-case hex MD5 digest.
SECRET_DIGEST = "5ebe2294ecd0e0f08eab7690d2a6ee69"


def demo_messages():
    """The message pages of demo/, as files for a Daemon."""
    folder = os.path.join(DEMO, "Messages")
    files = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            files["Messages/" + name] = f.read()
    return files


def web_ini(port, extra=""):
    """Ixta.ini of a daemon that serves "www" on 127.0.0.1 at `port`, with `extra` sections."""
    return adapter_ini({"HttpPort": port, "ConfigPort": free_port()}, ["HttpServer"], f"""[HTTPSERVER]
HttpBaseDir=www
{extra}""", threads=2)


def curl(*args, timeout=10):
    return subprocess.run(["curl", "-s", "--max-time", str(timeout), *args], capture_output=True, check=False).stdout


def send_and_read(s, data):
    """Sends the bytes at once and reads until the server closes or goes quiet."""
    s.sendall(data)
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ssl.SSLError):
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def raw_request(port, data, timeout=10.0):
    with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
        return send_and_read(s, data)


def self_signed(folder):
    """A certificate for localhost and 127.0.0.1 made for this run: (certificate file, chain and key in one PEM text)."""
    key, crt = os.path.join(folder, "key.pem"), os.path.join(folder, "crt.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "1", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key,
                    "-out", crt], check=True, capture_output=True)
    with open(crt) as c, open(key) as k:
        return crt, c.read() + k.read()


def self_signed_pem():
    """A certificate and its key in one PEM text, made for this run only."""
    with tempfile.TemporaryDirectory() as folder:
        return self_signed(folder)[1]


def client_hello():
    """The first flight of a TLS client, as bytes to send by hand."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()
