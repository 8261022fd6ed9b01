#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: checks what is installed first and runs apt-get update once,
# only when something is missing; prints nothing when nothing is.
# One line per step on the terminal; apt's own output goes to a log file,
# whose path is printed when a step fails.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev libzip-dev libexpat1-dev libsimdjson-dev
  libidn2-dev libicu-dev libcpp-httplib-dev libcmark-dev zlib1g-dev libzstd-dev ca-certificates openssl curl
  libgtk-3-dev xvfb xauth x11-utils openbox weston xdotool dbus dbus-x11
  clang libclang-rt-14-dev clang-19 libclang-rt-19-dev tinyproxy imagemagick binutils patchelf
  zstd squashfs-tools zsync zip nginx time
  libfuse3-dev fuse3 libsquashfuse-dev liblz4-dev liblzo2-dev liblzma-dev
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

log=$(mktemp "${TMPDIR:-/tmp}/quaystep-deps.XXXXXX")
# Runs one step with its output in the log: "deps: <what> ... ok" on one
# line, or the failure, the log's path and its last lines.
step() {
  local what=$1; shift
  printf 'deps: %s ... ' "$what"
  printf '\n== %s\n$ %s\n' "$what" "$*" >>"$log"
  if "$@" >>"$log" 2>&1 </dev/null; then
    echo ok
    return 0
  fi
  echo failed
  echo "deps: the whole output is in $log; its last lines:" >&2
  tail -n 15 "$log" | sed 's/^/    /' >&2
  exit 1
}

export DEBIAN_FRONTEND=noninteractive
count="${#missing[@]} package"
((${#missing[@]} == 1)) || count+=s
echo "deps: $count missing: ${missing[*]}"
step "updating the package lists" apt-get update
step "installing $count" \
  apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"
rm -f "$log"
