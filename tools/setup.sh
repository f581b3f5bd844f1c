# Shared by run.sh and test.sh: installs what is missing and builds.
# Sourced, not run; expects ROOT to be the checkout's top folder.

# What building and running the programs needs: the compiler and build tools,
# the libraries' development files (SQLite, OpenSSL, GTK and the indicator of
# the tray program), bison for the IMAP grammar, python3 for the tray icons,
# openssl for the demo's certificate, and the public suffix list by which the
# name look-ups tell a name's domain.
RUN_PACKAGES=(g++ cmake ninja-build pkg-config bison python3 openssl publicsuffix
              libsqlite3-dev libssl-dev libgtk-3-dev libayatana-appindicator3-dev)

# What the tests, the fuzz targets and the benchmarks add: GoogleTest and
# Google Benchmark, clang and libFuzzer, the clients and peers the end-to-end
# tests drive (Chromium, curl, swaks, lftp, dig ...) and those the benchmarks
# compare with.
TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang libfuzzer-14-dev
               sqlite3 curl dnsutils iproute2 xvfb xdotool trayer dbus python3-gi imagemagick lftp busybox
               sntp ntpsec-ntpdate tftp-hpa atftp ldap-utils apache2-utils wrk
               fetchmail procmail tinyproxy chromium chromium-driver
               python3-selenium swaks nmap isync offlineimap3 python3-pyftpdlib telnet tmux
               dnsmasq-base dnsperf)

# install_missing_packages [PACKAGE...]: the packages named (all of both
# lists when none are) that are not installed yet.
install_missing_packages() {
  local wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# build_project BUILD_DIR [TARGET...]: every target with the tests, or only
# the targets named, without them (which needs no test packages).
build_project() {
  local build_dir="$1"
  shift
  local targets=() testing=ON
  if [ $# -gt 0 ]; then
    targets=(--target "$@")
    testing=OFF
  fi
  cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING="$testing" >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
}

# The same project under AddressSanitizer and UndefinedBehaviorSanitizer,
# built with clang so that the fuzz targets of tests/fuzz/ come with it.
configure_sanitized() {
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DIXTA_SANITIZE=ON >/dev/null
}

build_sanitized() {
  configure_sanitized "$1"
  cmake --build "$1" -j "$(nproc)"
}

# What the sanitizers do on a finding: stop the program with a report.
export_sanitizer_options() {
  export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
  export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}
