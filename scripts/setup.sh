#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need. Idempotent, non-interactive.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev nlohmann-json3-dev libexpected-dev
  libbrotli-dev libplist-dev libzstd-dev zstd
  libgtest-dev libgmock-dev libbenchmark-dev
  xdg-utils librsvg2-bin desktop-file-utils x11-utils
  xvfb xauth xdotool webkit2gtk-driver python3 python3-selenium python3-gi gir1.2-gtk-3.0
  # a session bus for the tests, and the accessibility bus on it through which a test reads a native dialog
  dbus-daemon at-spi2-core gir1.2-atspi-2.0
  nginx-light minisign openssl curl sudo time hyperfine libarchive-tools
  # real proxies for the proxy tests: HTTP with and without Basic credentials, and SOCKS5 (Dante)
  tinyproxy dante-server
  # the update benchmark's by-hand reference pipeline and its fixtures
  pigz perl
  # the fuzz targets (libFuzzer and the sanitizers come with clang's runtime)
  clang libclang-rt-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere (it often ships npm itself); take Debian's only when it is absent.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
