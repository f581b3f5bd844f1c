#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest; then
# builds the same suite under ASan and UBSan with clang (which adds the fuzz
# targets, a few seconds each) and runs it once more. The sanitizer tree is
# built while the first run goes on, since most end-to-end tests wait.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")" && pwd)"
source "$ROOT/tools/setup.sh"
install_missing_packages
# Read only by sanitized programs, also those the build runs to list their tests.
export_sanitizer_options
build_project "$ROOT/build"

sanitized_log="$ROOT/build-san.log"
build_sanitized "$ROOT/build-san" >"$sanitized_log" 2>&1 &
sanitized_build=$!

status=0
(cd "$ROOT/build" && ctest --output-on-failure -j "$(nproc)") || status=1

if ! wait "$sanitized_build"; then
  cat "$sanitized_log"
  echo "The sanitizer build failed."
  exit 1
fi
(cd "$ROOT/build-san" && ctest --output-on-failure -j "$(nproc)") || status=1
exit "$status"
