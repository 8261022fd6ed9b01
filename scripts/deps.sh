#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: checks what is installed first and runs apt-get update once,
# only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev libzip-dev libexpat1-dev libsimdjson-dev
  libidn2-dev libicu-dev libcpp-httplib-dev zlib1g-dev libzstd-dev ca-certificates openssl curl
  libgtk-3-dev xvfb xauth x11-utils openbox weston xdotool dbus dbus-x11
  clang libclang-rt-14-dev clang-19 libclang-rt-19-dev tinyproxy imagemagick binutils
  zstd squashfs-tools zsync
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
