#!/usr/bin/env bash
# Runs one fuzz target of tests/fuzz/ for longer than the test suite does:
#   bench/fuzz.sh TARGET SECONDS     e.g. bench/fuzz.sh HttpHead 600
# Builds the sanitizer tree (build-san/) when needed. New inputs go to
# build-san/tests/fuzz/work/TARGET, a crash's input to build-san/tests/fuzz/crashes/;
# keep a crash's input in tests/fuzz/corpus/TARGET/ once it is mended.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS   (targets: the *Fuzz.cpp names in tests/fuzz/)" >&2
  exit 2
fi
target="$1" seconds="$2"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/tools/setup.sh"
install_missing_packages
configure_sanitized "$ROOT/build-san"
cmake --build "$ROOT/build-san" -j "$(nproc)" --target "${target}Fuzz"
fuzz="$ROOT/build-san/tests/fuzz"
mkdir -p "$fuzz/work/$target" "$fuzz/crashes"
export_sanitizer_options
exec "$fuzz/${target}Fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$fuzz/crashes/$target-" "$fuzz/work/$target" "$ROOT/tests/fuzz/corpus/$target"
