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

# Runs one tree's tests; a tree's failures are said again at the very end,
# since a log read from its tail would show only the last tree's.
failed_trees=()
run_tree_tests() {
  local tree="$1"
  rm -f "$tree/Testing/Temporary/LastTestsFailed.log"
  (cd "$tree" && ctest --output-on-failure -j "$(nproc)") || failed_trees+=("$tree")
}

# Each failed test's own output, from the tree's log of the run.
say_failures_again() {
  local tree
  for tree in "${failed_trees[@]}"; do
    echo
    echo "Tests that failed in $tree:"
    [[ -f "$tree/Testing/Temporary/LastTestsFailed.log" ]] || { echo "(ctest wrote no list)"; continue; }
    cut -d: -f2 "$tree/Testing/Temporary/LastTestsFailed.log" | while read -r name; do
      echo "---- $name (its output's last 60 lines)"
      awk -v name="$name" '
        / Testing: / && $NF == name { inside = 1; lines = 0 }
        inside { kept[lines++ % 60] = $0 }
        inside && /^Test (Failed|Passed)/ { inside = 0 }
        END { start = lines > 60 ? lines - 60 : 0; for (i = start; i < lines; i++) print kept[i % 60] }
      ' "$tree/Testing/Temporary/LastTest.log"
    done
  done
  # A full disk fails tests and builds far from its cause; say how much room there was.
  echo
  echo "Free space where the trees and the tests write:"
  df -h "$ROOT" "${TMPDIR:-/tmp}"
}

run_tree_tests "$ROOT/build"

if ! wait "$sanitized_build"; then
  cat "$sanitized_log"
  say_failures_again
  echo "The sanitizer build failed."
  exit 1
fi
run_tree_tests "$ROOT/build-san"
if ((${#failed_trees[@]})); then
  say_failures_again
  exit 1
fi
