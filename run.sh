#!/usr/bin/env bash
# Installs what is missing, builds, and starts Ixtad in the console on a copy of
# the sample working folder demo/ (unprivileged ports).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")" && pwd)"
source "$ROOT/tools/setup.sh"
install_missing_packages
# Only the user's programs: the daemon, the administration pages' library,
# the tray program and ixta-ini (test.sh builds the tests and benchmarks).
build_project "$ROOT/build" Ixtad admin_dll IxtaAdmin ixta-ini

# The daemon works in its own program folder: run it from a copy of demo/ so the
# checkout stays clean of logs and mail.
RUN_DIR="$ROOT/run"
mkdir -p "$RUN_DIR"
cp -rn "$ROOT/demo/." "$RUN_DIR/"
# TLS needs a certificate: a throw-away self-signed one for this machine.
if [ ! -f "$RUN_DIR/cert.pem" ]; then
  key="$(mktemp)" cert="$(mktemp)"
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$key" -out "$cert" 2>/dev/null
  cat "$cert" "$key" > "$RUN_DIR/cert.pem"
  chmod 600 "$RUN_DIR/cert.pem"
  rm -f "$key" "$cert"
fi
# The tray program beside the daemon, with its icons: run/IxtaAdmin.
if [ -x "$ROOT/build/tray/IxtaAdmin" ]; then
  cp "$ROOT/build/tray/IxtaAdmin" "$RUN_DIR/IxtaAdmin"
  cp -r "$ROOT/build/tray/icons" "$RUN_DIR/"
fi
# ixta-ini beside the daemon, where it finds "Ixta.ini" by default.
if [ -x "$ROOT/build/admin/ixta-ini" ]; then
  cp "$ROOT/build/admin/ixta-ini" "$RUN_DIR/ixta-ini"
fi
if [ -x "$ROOT/build/server/Ixtad" ]; then
  cp "$ROOT/build/server/Ixtad" "$RUN_DIR/Ixtad"
  # The administration pages' library, loaded from the program's "admin/" folder.
  if [ -f "$ROOT/build/admin/admin.dll" ]; then
    mkdir -p "$RUN_DIR/admin"
    cp "$ROOT/build/admin/admin.dll" "$RUN_DIR/admin/admin.dll"
  fi
  cd "$RUN_DIR"
  exec ./Ixtad -d
fi
echo "The daemon is not part of this build yet; once it is, this runs: $RUN_DIR/Ixtad -d"
