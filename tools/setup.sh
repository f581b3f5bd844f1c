# Shared by run.sh and test.sh: installs what is missing and builds.
# Sourced, not run; expects ROOT to be the checkout's top folder.

PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev
          libsqlite3-dev sqlite3 libssl-dev openssl python3 curl dnsutils iproute2
          libgtk-3-dev libayatana-appindicator3-dev xvfb xdotool trayer dbus
          python3-gi imagemagick lftp busybox libbenchmark-dev
          sntp ntpsec-ntpdate tftp-hpa atftp ldap-utils apache2-utils wrk swaks nmap
          fetchmail tinyproxy)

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

build_project() {
  local build_dir="$1"
  cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j "$(nproc)"
}
