#!/usr/bin/env bash
# Installs what is missing, builds, and starts Ixtad in the console on a copy of
# the sample working folder demo/ (unprivileged ports).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")" && pwd)"
source "$ROOT/tools/setup.sh"
# What building and running need; the tests' packages are test.sh's to install.
install_missing_packages "${RUN_PACKAGES[@]}"
# Only the user's programs: the daemon, the administration pages' library,
# the tray program and ixta-ini (test.sh builds the tests and benchmarks).
build_project "$ROOT/build" Ixtad admin_dll IxtaAdmin ixta-ini

# The daemon works in its own program folder: run it from a copy of demo/ so the
# checkout stays clean of logs and mail.
RUN_DIR="$ROOT/run"

# The process (if any) whose program is $RUN_DIR/Ixtad, also when that file
# has been replaced since it started.
running_copy() {
  local exe program
  program="$(readlink -f "$RUN_DIR")/Ixtad"
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      "$program" | "$program (deleted)")
        basename "$(dirname "$exe")"
        return ;;
    esac
  done
}
pid="$(running_copy)"
if [ -n "$pid" ]; then
  echo "run.sh: Ixtad already runs from $RUN_DIR (process $pid) and holds the demo's ports." >&2
  echo "Stop it first (Ctrl+C in its console, or: kill $pid)." >&2
  exit 1
fi

# A program in use (the tray program, say) can't be overwritten in place:
# each is copied beside it and renamed over it.
install_file() {
  cp "$1" "$2.new"
  mv -f "$2.new" "$2"
}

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
  install_file "$ROOT/build/tray/IxtaAdmin" "$RUN_DIR/IxtaAdmin"
  cp -r "$ROOT/build/tray/icons" "$RUN_DIR/"
fi
# ixta-ini beside the daemon, where it finds "Ixta.ini" by default.
if [ -x "$ROOT/build/admin/ixta-ini" ]; then
  install_file "$ROOT/build/admin/ixta-ini" "$RUN_DIR/ixta-ini"
fi
if [ -x "$ROOT/build/server/Ixtad" ]; then
  install_file "$ROOT/build/server/Ixtad" "$RUN_DIR/Ixtad"
  # The administration pages' library, loaded from the program's "admin/" folder.
  if [ -f "$ROOT/build/admin/admin.dll" ]; then
    mkdir -p "$RUN_DIR/admin"
    install_file "$ROOT/build/admin/admin.dll" "$RUN_DIR/admin/admin.dll"
  fi
  cd "$RUN_DIR"
  exec ./Ixtad -d
fi
echo "The daemon is not part of this build yet; once it is, this runs: $RUN_DIR/Ixtad -d"
