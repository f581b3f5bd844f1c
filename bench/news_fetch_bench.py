#!/usr/bin/env python3
"""Measures the news fetch job: the time to fetch 5,000 articles of one group from a local upstream.

Usage: bench/news_fetch_bench.py build/server/Ixtad [articles]
A first Ixtad serves the group over NNTP on loopback; a second imports it ([IMPORTNEWSGROUP] with the whole
group as its budget) and is asked to fetch through "/ixta_news"; the time runs until its "index.db" names
the last article. suck (Debian package "suck", installed here when missing) then pulls the same group
from the same upstream into a folder of its own, one file per article. Prints seconds and articles/s for
both; there are no thresholds.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

from benchtools import LOOPBACK, free_port, stop, wait_for_port
from nntp_bench import GROUP, fill_store, start_ixtad


def start_importer(binary, folder, upstream_port, articles):
    http = free_port()
    news = os.path.join(folder, "News")
    os.makedirs(os.path.join(news, GROUP))
    with open(os.path.join(news, "Import.adb"), "w") as f:
        f.write(f"240101 000000 {GROUP} Y N \"bench\"\r\n")
    with open(os.path.join(folder, "Ixta.ini"), "w") as f:
        f.write(f"[SERVERADAPTER]\nServerIp=127.0.0.1\nNumberThreads=8\n\n[PORTNUMBERS]\nHttpPort={http}\n"
                f"ConfigPort={free_port()}\n\n[127.0.0.1]\nHttpServer=1\n\n[NEWSSERVER]\nNewsBaseDir=News\n"
                f"MaxArtikel=-1\n\n[IMPORTNEWSGROUP]\n{GROUP}=127.0.0.1:{upstream_port},,,0,{articles}\n")
    os.makedirs(os.path.join(folder, "Logfiles"), exist_ok=True)
    shutil.copy(binary, os.path.join(folder, "Ixtad"))
    process = subprocess.Popen([os.path.join(folder, "Ixtad"), "-d"], cwd=folder,
                               env=dict(os.environ, IXTA_LOCK_DIR=folder), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    return process, http


def last_stored(folder):
    try:
        with open(os.path.join(folder, "News", GROUP, "index.db"), "rb") as f:
            return struct.unpack("<QQQ", f.read())[1]
    except (OSError, struct.error):
        return 0


def time_ixtad(binary, upstream_port, articles):
    folder = tempfile.mkdtemp(prefix="news-fetch-bench-")
    process, http = start_importer(binary, folder, upstream_port, articles)
    try:
        wait_for_port(http)
        started = time.monotonic()
        urllib.request.urlopen(f"http://{LOOPBACK}:{http}/ixta_news", timeout=10).read()
        while last_stored(folder) < articles:
            if time.monotonic() - started > 600:
                raise SystemExit("Ixtad did not fetch the group in 600 s")
            time.sleep(0.02)
        return time.monotonic() - started
    finally:
        stop(process)
        shutil.rmtree(folder, ignore_errors=True)


def time_suck(upstream_port, articles):
    if not shutil.which("suck"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "suck"], check=True, stdout=subprocess.DEVNULL)
    folder = tempfile.mkdtemp(prefix="news-fetch-suck-")
    try:
        for name in ("msgs", "tmp", "data"):
            os.makedirs(os.path.join(folder, name))
        with open(os.path.join(folder, "sucknewsrc"), "w") as f:
            f.write(f"{GROUP} 0\n")
        started = time.monotonic()
        subprocess.run(["suck", LOOPBACK, "-N", str(upstream_port), "-m", "-dm", "msgs", "-dt", "tmp", "-dd", ".",
                        "-q", "-c"], cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - started
        got = len(os.listdir(os.path.join(folder, "msgs")))
        if got < articles:
            print(f"suck fetched {got} of {articles} articles")
        return elapsed
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    articles = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    folder = tempfile.mkdtemp(prefix="news-fetch-upstream-")
    upstream = None
    try:
        fill_store(folder, articles)
        port = free_port()
        upstream = start_ixtad(binary, folder, port)
        wait_for_port(port)
        for name, measure in (("Ixtad", time_ixtad), ("suck", lambda _, p, a: time_suck(p, a))):
            seconds = measure(binary, port, articles)
            print(f"{name:6s} {articles} articles: {seconds:7.2f} s, {articles / seconds:8.0f} articles/s", flush=True)
    finally:
        stop(upstream)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
