#!/usr/bin/env python3
"""Measures the mail jobs against the Debian peers a user would pick instead.

Usage: bench/mail_jobs_bench.py send build/server/Ixtad [messages]
send: 2,000 queued messages (about 2 KB each) go to smtp-sink (Debian package
"postfix") through the send job of Ixtad, started by "/ixta_mail" on its web
server, and through Postfix relaying to the same sink (its own configuration
and queue in a temporary folder; needs root). Prints messages/s from the start
until the sink has counted every message. There are no thresholds.
"""
import os
import pwd
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time
import urllib.request

from benchtools import free_port, stop, wait_for_port

MESSAGE = b"Subject: bench\r\n\r\n" + (b"y" * 70 + b"\r\n") * 28


# ---- send --------------------------------------------------------------------------------------

def start_sink(folder, port):
    """smtp-sink that counts messages: -c prints a running count we read back."""
    out = open(os.path.join(folder, "sink.out"), "w")
    sink = subprocess.Popen(["smtp-sink", "-c", "-u", "nobody", f"127.0.0.1:{port}", "256"], stdout=out,
                            stderr=subprocess.STDOUT)
    if not wait_for_port(port):
        raise SystemExit("smtp-sink did not start")
    return sink, out


def sink_count(folder):
    with open(os.path.join(folder, "sink.out")) as f:
        text = f.read()
    counts = [int(number) for number in re.findall(r"mesg=(\d+)", text)]
    return max(counts) if counts else 0


def wait_for_count(folder, count, timeout=240):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and sink_count(folder) < count:
        time.sleep(0.05)
    return sink_count(folder) >= count


def send_with_ixtad(binary, count):
    folder = tempfile.mkdtemp(prefix="ixta-sendbench-")
    try:
        sink_port, web_port = free_port(), free_port()
        sink, out = start_sink(folder, sink_port)
        mail = os.path.join(folder, "mail")
        os.makedirs(os.path.join(mail, "User1"))
        os.makedirs(os.path.join(folder, "Logfiles"))
        os.makedirs(os.path.join(folder, "www"))
        for number in range(1, count + 1):
            with open(os.path.join(mail, "Out_%05i.mai" % number), "wb") as f:
                f.write(b"X-MailFr-Ixta-Server: bench@ixta.test\r\nX-MailTo-Ixta-Server: sink@remote.example\r\n"
                        + MESSAGE)
        with open(os.path.join(folder, "Ixta.ini"), "w") as f:
            f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n[PORTNUMBERS]\nHttpPort={web_port}\n"
                    f"ConfigPort={free_port()}\n\n[127.0.0.1]\nHttpServer=1\n\n[HTTPSERVER]\nHttpBaseDir=www\n\n"
                    f"[MAILPARAMETER]\nMailBaseDir=mail\n\n[MAILUSER]\n"
                    f"User1=bench@ixta.test,bench,bench,Sink,1,0,,0,0,0,0\n\n[SMTPSERVER]\nSink=127.0.0.1:{sink_port},0\n")
        shutil.copy(binary, os.path.join(folder, "Ixtad"))
        daemon = subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder,
                                  env=dict(os.environ, IXTA_LOCK_DIR=folder), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            if not wait_for_port(web_port):
                raise SystemExit("Ixtad did not start")
            time.sleep(1)
            start = time.monotonic()
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{web_port}/ixta_mail", timeout=10).read()
            except OSError:
                pass
            done = wait_for_count(folder, count)
            elapsed = time.monotonic() - start
        finally:
            stop(daemon)
            stop(sink)
            out.close()
        return count / elapsed if done else None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def postfix_config(folder, smtp_port, sink_port):
    config, queue, data = (os.path.join(folder, name) for name in ("etc", "queue", "data"))
    for path in (config, queue, data):
        os.makedirs(path)
    shutil.chown(data, "postfix")
    with open(os.path.join(config, "main.cf"), "w") as f:
        f.write(f"""queue_directory = {queue}
data_directory = {data}
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
mail_owner = postfix
setgid_group = postdrop
myhostname = bench.localdomain
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:{sink_port}
smtp_tls_security_level = none
maillog_file = {folder}/postfix.log
compatibility_level = 3.6
default_destination_concurrency_limit = 20
""")
    with open("/etc/postfix/master.cf") as f:
        master = f.read().replace("\nsmtp      inet  n       -       y       -       -       smtpd",
                                  f"\n127.0.0.1:{smtp_port} inet n - n - - smtpd")
    master = "\n".join(line.replace(" y ", " n ", 1) if line and not line.startswith(("#", " ")) else line
                       for line in master.splitlines())
    master += "\npostlog   unix-dgram n  -       n       -       1       postlogd\n"
    with open(os.path.join(config, "master.cf"), "w") as f:
        f.write(master + "\n")
    return config


def send_with_postfix(count):
    if os.geteuid() != 0 or not shutil.which("postfix"):
        return None
    pwd.getpwnam("postfix")
    folder = tempfile.mkdtemp(prefix="postfix-sendbench-")
    os.chmod(folder, 0o755)
    sink_port, smtp_port = free_port(), free_port()
    sink, out = start_sink(folder, sink_port)
    config = postfix_config(folder, smtp_port, sink_port)
    try:
        subprocess.run(["postfix", "-c", config, "set-permissions"], capture_output=True)
        subprocess.run(["postfix", "-c", config, "start"], check=True, capture_output=True)
        if not wait_for_port(smtp_port):
            raise SystemExit("postfix did not start")
        # Queued first, as the send job's messages are, then released at once.
        subprocess.run(["postsuper", "-c", config, "-h", "ALL"], capture_output=True)
        with smtplib.SMTP("127.0.0.1", smtp_port, timeout=60) as client:
            for _ in range(count):
                client.sendmail("bench@bench.localdomain", ["sink@remote.example"], MESSAGE)
        subprocess.run(["postqueue", "-c", config, "-f"], capture_output=True)
        start = time.monotonic()
        done = wait_for_count(folder, count)
        elapsed = time.monotonic() - start
        return count / elapsed if done else None
    finally:
        subprocess.run(["postfix", "-c", config, "stop"], capture_output=True)
        stop(sink)
        out.close()
        shutil.rmtree(folder, ignore_errors=True)


def bench_send(binary, count):
    print(f"send: {count} queued messages of {len(MESSAGE)} bytes to smtp-sink")
    rate = send_with_ixtad(binary, count)
    print(f"  Ixtad send job: {rate:.0f} messages/s" if rate else "  Ixtad send job: did not finish")
    rate = send_with_postfix(count)
    print(f"  Postfix relay:  {rate:.0f} messages/s" if rate else "  Postfix relay:  not measured")


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("send",):
        raise SystemExit(__doc__)
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    if sys.argv[1] == "send":
        bench_send(sys.argv[2], count)


if __name__ == "__main__":
    main()
