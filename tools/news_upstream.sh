#!/usr/bin/env bash
# Starts a second Ixtad in the console as the upstream news server of the
# demo: NNTP on 127.0.0.1:11119 with the group "ixta.upstream" (two articles,
# open for posting), in the folder run-upstream/. With ./run.sh running too,
# "http://127.0.0.1:8080/ixta_news" fills the demo's copy of the group, and a
# post to it on port 1119 arrives here.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BINARY="$ROOT/build/server/Ixtad"
[ -x "$BINARY" ] || { echo "Build first (./run.sh or tools/setup.sh)."; exit 1; }
DIR="$ROOT/run-upstream"
mkdir -p "$DIR/Logfiles"
if [ ! -d "$DIR/News" ]; then
  python3 - "$DIR/News" <<'PY'
import os, struct, sys
news = sys.argv[1]
group = os.path.join(news, "ixta.upstream")
os.makedirs(group)
with open(os.path.join(news, "Groups.adb"), "w", newline="") as f:
    f.write('260101 120000 ixta.upstream Y N "Upstream group of the demo"\r\n')
overview = ""
for n, subject in ((1, "Hello from upstream"), (2, "Second upstream article")):
    text = (f"From: Upstream <up@ixta.test>\r\nNewsgroups: ixta.upstream\r\nSubject: {subject}\r\n"
            f"Date: Thu, 01 Jan 2026 12:0{n}:00 GMT\r\nMessage-ID: <up.{n}@ixta.test>\r\n\r\n"
            f"Article {n} of the upstream server.\r\n.\r\n")
    with open(os.path.join(group, str(n)), "w", newline="") as f:
        f.write(text)
    overview += (f"{n}\t{subject}\tUpstream <up@ixta.test>\tThu, 01 Jan 2026 12:0{n}:00 GMT\t"
                 f"<up.{n}@ixta.test>\t\t{len(text)}\t1\r\n")
with open(os.path.join(group, "XOver.adb"), "w", newline="") as f:
    f.write(overview)
with open(os.path.join(group, "index.db"), "wb") as f:
    f.write(struct.pack("<QQQ", 1, 2, 2))
PY
fi
cat > "$DIR/Ixta.ini" <<'INI'
[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[PORTNUMBERS]
ConfigPort=12506
NntpServerPort=11119

[127.0.0.1]
NntpServer=1

[NEWSSERVER]
NewsBaseDir=News
INI
# The TLS libraries load only with a certificate: a throw-away one.
if [ ! -f "$DIR/cert.pem" ]; then
  key="$(mktemp)" cert="$(mktemp)"
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=localhost" -keyout "$key" -out "$cert" 2>/dev/null
  cat "$cert" "$key" > "$DIR/cert.pem"
  chmod 600 "$DIR/cert.pem"
  rm -f "$key" "$cert"
fi
cp "$BINARY" "$DIR/Ixtad"
cd "$DIR"
IXTA_LOCK_DIR="$DIR" exec ./Ixtad -d
