#!/usr/bin/env python3
"""The mail jobs against the Debian tools a user would pick instead.

  mail_jobs_bench.py fetch [COUNT]  the fetch job and fetchmail (--mda to
                                    files) take COUNT messages (2,000) from
                                    one fake POP3 upstream; messages/s.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from popfake import FakePop3  # noqa: E402
from benchtools import free_port, wait_for_port  # noqa: E402

BODY = b"".join(b"line %04d of a message body of moderate length\r\n" % i for i in range(40))


def upstream(count):
    return FakePop3([b"From: s@up.test\r\nTo: demo@ixta.test\r\nSubject: %d\r\n\r\n" % n + BODY
                     for n in range(count)])


def fetch_with_ixtad(count, binary):
    server = upstream(count)
    folder = tempfile.mkdtemp(prefix="ixta-bench-")
    try:
        http = free_port()
        os.makedirs(os.path.join(folder, "mail", "User1"))
        os.makedirs(os.path.join(folder, "Logfiles"))
        with open(os.path.join(folder, "Ixta.ini"), "w") as f:
            f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=4\n[PORTNUMBERS]\nHttpPort={http}\n"
                    f"[127.0.0.1]\nHttpServer=1\n[MAILPARAMETER]\nMailBaseDir=mail\nRootUser=demo@ixta.test\n"
                    f"[MAILUSER]\nUser1=demo@ixta.test,demo,demo,,1,0,,0,0,0,0\n"
                    f"[POP3SERVERS]\nA=127.0.0.1:{server.port},joe,secret,-1,User1,1,0,0,0\n")
        shutil.copy(binary, os.path.join(folder, "Ixtad"))
        daemon = subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env={**os.environ, "IXTA_LOCK_DIR": folder})
        try:
            wait_for_port(http)
            box = os.path.join(folder, "mail", "User1")
            start = time.monotonic()
            urllib.request.urlopen(f"http://127.0.0.1:{http}/ixta_mail", timeout=10).read()
            while sum(n.endswith(".mai") for n in os.listdir(box)) < count:
                time.sleep(0.05)
            return count / (time.monotonic() - start)
        finally:
            daemon.terminate()
            daemon.wait()
    finally:
        server.close()
        shutil.rmtree(folder, ignore_errors=True)


def fetch_with_fetchmail(count):
    if not shutil.which("fetchmail"):
        return None
    server = upstream(count)
    folder = tempfile.mkdtemp(prefix="fetchmail-bench-")
    try:
        rc = os.path.join(folder, "fetchmailrc")
        with open(rc, "w") as f:
            f.write(f"poll 127.0.0.1 port {server.port} proto pop3 user joe password secret "
                    f"no sslcertck mda \"/bin/sh -c 'cat > {folder}/m.$$'\"\n")
        os.chmod(rc, 0o600)
        start = time.monotonic()
        subprocess.run(["fetchmail", "-f", rc, "-N", "--nosyslog", "-s", "--fetchall", "--nokeep"],
                       env={**os.environ, "HOME": folder}, check=False)
        return count / (time.monotonic() - start)
    finally:
        server.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) < 2 or sys.argv[1] != "fetch":
        print(__doc__)
        return 2
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    binary = os.environ.get("IXTAD", os.path.join(HERE, "..", "build", "server", "Ixtad"))
    print(f"fetch {count} messages: Ixtad {fetch_with_ixtad(count, binary):.0f} msg/s")
    rate = fetch_with_fetchmail(count)
    print(f"fetch {count} messages: fetchmail --mda {rate:.0f} msg/s" if rate else "fetchmail not installed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
