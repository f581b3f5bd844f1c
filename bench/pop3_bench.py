#!/usr/bin/env python3
"""Compares reading whole mailboxes over POP3 from Ixtad and from Dovecot.

Usage: bench/pop3_bench.py build/server/Ixtad [clients] [messages]
Each of N clients (8 unless given) logs in with poplib to a mailbox of its
own holding 1,000 messages of about 10 KB (unless given), sends LIST, RETR
for every message and QUIT, all clients at once. The same messages are served
by Ixtad and by a Dovecot instance (Debian package "dovecot-pop3d", installed
for the benchmark only) that the script starts with its own configuration on
another loopback port. Prints logins/s and MB/s; there are no thresholds.
"""
import os
import poplib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from benchtools import LOOPBACK, free_port, stop, wait_for_port  # noqa: E402


def message(number):
    body = "".join(f"line {line} of message {number} with some text to fill it\r\n" for line in range(160))
    return (f"Subject: message {number}\r\nX-UIDL-IXTA-SERVER: {number}.1@Ixta-Server\r\n\r\n{body}").encode()


def write_messages(folder, count):
    """One copy of the messages; the mailboxes link to it."""
    os.makedirs(folder)
    for number in range(1, count + 1):
        with open(os.path.join(folder, f"In_{number:05d}.mai"), "wb") as f:
            f.write(message(number))


def start_ixtad(binary, folder, port, clients, source):
    users = "\n".join(f"User{n}=u{n}@bench.test,u{n},pw,,1,0,,0,0,0,0" for n in range(clients))
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n[PORTNUMBERS]\nPopServerPort={port}\n"
                f"ConfigPort={free_port()}\n\n[127.0.0.1]\nPopServer=1\n\n[MAILPARAMETER]\nMailBaseDir=mail\n\n"
                f"[MAILUSER]\n{users}\n")
    for n in range(clients):
        box = os.path.join(folder, "mail", f"User{n}")
        os.makedirs(box)
        for name in os.listdir(source):
            os.link(os.path.join(source, name), os.path.join(box, name))
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    env = dict(os.environ, IXTA_LOCK_DIR=folder)
    return subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"],
                            cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_dovecot(folder, port, clients, source):
    dovecot = shutil.which("dovecot") or "/usr/sbin/dovecot"
    if not os.path.exists(dovecot):
        return None
    # Mail is read under an unprivileged account: Dovecot refuses root.
    uid, gid = (65534, 65534) if os.getuid() == 0 else (os.getuid(), os.getgid())
    with open(os.path.join(folder, "users"), "w") as f:
        for n in range(clients):
            f.write(f"u{n}:{{PLAIN}}pw:{uid}:{gid}::{folder}/home/u{n}\n")
    for n in range(clients):
        new = os.path.join(folder, "home", f"u{n}", "Maildir", "new")
        os.makedirs(new)
        os.makedirs(os.path.join(os.path.dirname(new), "cur"))
        os.makedirs(os.path.join(os.path.dirname(new), "tmp"))
        for name in os.listdir(source):
            os.link(os.path.join(source, name), os.path.join(new, name))
    for root, folders, files in os.walk(os.path.join(folder, "home")):
        for name in [root] + [os.path.join(root, f) for f in folders + files]:
            os.chown(name, uid, gid)
    config = os.path.join(folder, "dovecot.conf")
    with open(config, "w") as f:
        f.write(f"""base_dir = {folder}/run
state_dir = {folder}/state
log_path = {folder}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:~/Maildir
passdb {{
  driver = passwd-file
  args = {folder}/users
}}
userdb {{
  driver = passwd-file
  args = {folder}/users
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
}}
""")
    return subprocess.Popen([dovecot, "-F", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_mailbox(port, user, totals, failures):
    try:
        client = poplib.POP3(LOOPBACK, port, timeout=60)
        client.user(user)
        client.pass_("pw")
        count = len(client.list()[1])
        size = 0
        for number in range(1, count + 1):
            size += sum(len(line) + 2 for line in client.retr(number)[1])
        client.quit()
        totals.append((count, size))
    except (OSError, poplib.error_proto) as error:
        failures.append(f"{user}: {error}")


def measure(name, port, clients):
    if not wait_for_port(port):
        print(f"{name}: did not start")
        return
    totals, failures = [], []
    threads = [threading.Thread(target=read_mailbox, args=(port, f"u{n}", totals, failures)) for n in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    messages = sum(count for count, _ in totals)
    megabytes = sum(size for _, size in totals) / 1e6
    print(f"{name:8} {clients} clients: {len(totals) / seconds:8.2f} logins/s  {megabytes / seconds:8.1f} MB/s  "
          f"{messages} messages in {seconds:.2f} s" + (f"  failures: {failures[:3]}" if failures else ""))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    folder = tempfile.mkdtemp(prefix="pop3-bench-")
    # Dovecot's authentication runs under an account of its own.
    os.chmod(folder, 0o755)
    try:
        source = os.path.join(folder, "messages")
        write_messages(source, count)
        ixta_folder = os.path.join(folder, "ixtad")
        os.makedirs(ixta_folder)
        port = free_port()
        server = start_ixtad(binary, ixta_folder, port, clients, source)
        try:
            measure("Ixtad", port, clients)
        finally:
            stop(server)
        dovecot_folder = os.path.join(folder, "dovecot")
        os.makedirs(dovecot_folder)
        port = free_port()
        server = start_dovecot(dovecot_folder, port, clients, source)
        if server is None:
            print("Dovecot: not installed (apt-get install dovecot-pop3d)")
            return
        try:
            measure("Dovecot", port, clients)
        finally:
            stop(server)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
