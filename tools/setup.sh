# Shared by run.sh and test.sh: installs what is missing and builds.
# Sourced, not run; expects ROOT to be the checkout's top folder.

PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev
          libsqlite3-dev sqlite3 libssl-dev openssl python3 curl dnsutils iproute2
          libgtk-3-dev libayatana-appindicator3-dev xvfb xdotool trayer dbus
          python3-gi imagemagick lftp busybox libbenchmark-dev
          sntp ntpsec-ntpdate tftp-hpa atftp ldap-utils apache2-utils wrk bison
          fetchmail tinyproxy clang libfuzzer-14-dev chromium chromium-driver
          python3-selenium swaks nmap isync offlineimap3 python3-pyftpdlib telnet tmux
          dnsmasq-base dnsperf)

install_missing_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# build_project BUILD_DIR [TARGET...]: every target, or only those named.
build_project() {
  local build_dir="$1"
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
