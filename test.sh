#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")" && pwd)"
source "$ROOT/tools/setup.sh"
install_missing_packages
build_project "$ROOT/build"
cd "$ROOT/build"
ctest --output-on-failure -j "$(nproc)"
