#!/usr/bin/env bash
# Downloads one 1 GiB file from a local server three ways, alternately: with
# the engine's file download, through the library's exports
# (check_and_download_updates_with_progress in a fresh process: the check of
# a one-release feed, the download and the verification of both digests),
# and with `curl -o`, which is timed alone and, for the exports, together
# with `openssl dgst -sha1` and `-sha256` of the file. Prints the best times,
# their ratios (targets: the engine's download at most 1.1x curl; through
# the exports no slower than before, 0.89x curl plus the digests) and the
# peak memory growth during each download (target: under 4 MiB).
# Usage: bash bench/download.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: download.sh BUILD_DIR}
fetch=$build/bench/download_fetch
helper=$build/bench/check_call
updatenix=$build/testing/updatenix/updatenix_standin
source "$(dirname "$0")/lib/require.sh"
require_built "$fetch" "$helper" "$updatenix"
rounds=${ROUNDS:-3}
unset ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy
lt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }

work=$(mktemp -d /var/tmp/quaystep-dl-bench.XXXXXX)
packages=/var/tmp/quaystep/App  # where the installed app's packages go
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n $server_pid ]] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work" "$packages"
}
trap cleanup EXIT

# A package the engine keeps: the one stored AppImage entry the updater asks for.
python3 - "$work/package.bin" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("App.nuspec", "<package><metadata><id>App</id><version>99.0.0</version></metadata></package>")
    with z.open("lib/app/App.AppImage", "w", force_zip64=True) as entry:
        for _ in range(1024):
            entry.write(os.urandom(1 << 20))
PY
size=$(stat -c %s "$work/package.bin")
# An installed app (as bench/check.sh sets it up) and a feed whose one
# release, newer than it, is the file.
"$helper" setup "$work"
cp "$helper" "$work/root/usr/bin/check_call"
cp "$updatenix" "$work/root/usr/bin/UpdateNix"
: >"$work/app.AppImage"
sha1=$(openssl dgst -sha1 -r "$work/package.bin" | cut -d' ' -f1)
sha256=$(openssl dgst -sha256 -r "$work/package.bin" | cut -d' ' -f1)
printf '{"Assets":[{"PackageId":"App","Version":"99.0.0","Type":"Full","FileName":"App-99.0.0-full.nupkg","SHA1":"%s","SHA256":"%s","Size":%d}]}' \
  "$sha1" "$sha256" "$size" >"$work/site/releases.download.json"

mkfifo "$work/control"
"$fetch" serve "$work/package.bin" "$work/site/releases.download.json" <"$work/control" >"$work/port" &
server_pid=$!
exec 3>"$work/control"  # the server runs until this closes
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
base="http://127.0.0.1:$port"
url="$base/package.bin"
expected=$sha256

best_ours= best_api= best_curl= best_reference= growth_max=0 api_growth_max=0
for round in $(seq "$rounds"); do
  read -r seconds growth < <("$fetch" fetch "$url" "$work/ours.bin")
  [[ $(openssl dgst -sha256 -r "$work/ours.bin" | cut -d' ' -f1) == "$expected" ]] || { echo "engine download corrupt" >&2; exit 1; }
  rm -f "$work/ours.bin"

  rm -rf "$packages"
  read -r api_seconds api_growth < <(
    cd "$work/root/usr/bin" && APPIMAGE=$work/app.AppImage ./check_call download "$base" download)
  [[ -n $(find "$packages" -name 'App-99.0.0-full.nupkg' -size "${size}c") ]] || { echo "no package after the download through the exports" >&2; exit 1; }
  rm -rf "$packages"

  start=$(now)
  curl -q -s -o "$work/curl.bin" --noproxy '*' "$url"
  curl_seconds=$(since "$start")
  openssl dgst -sha1 "$work/curl.bin" >/dev/null
  openssl dgst -sha256 "$work/curl.bin" >/dev/null
  reference_seconds=$(since "$start")
  rm -f "$work/curl.bin"

  printf 'round %d: engine %.3f s (peak growth %d KiB), through the exports %.3f s (peak growth %d KiB), curl %.3f s, curl + digests %.3f s\n' \
    "$round" "$seconds" "$growth" "$api_seconds" "$api_growth" "$curl_seconds" "$reference_seconds"
  if [[ -z $best_ours ]] || lt "$seconds" "$best_ours"; then best_ours=$seconds; fi
  if [[ -z $best_api ]] || lt "$api_seconds" "$best_api"; then best_api=$api_seconds; fi
  if [[ -z $best_curl ]] || lt "$curl_seconds" "$best_curl"; then best_curl=$curl_seconds; fi
  if [[ -z $best_reference ]] || lt "$reference_seconds" "$best_reference"; then best_reference=$reference_seconds; fi
  (( growth > growth_max )) && growth_max=$growth
  (( api_growth > api_growth_max )) && api_growth_max=$api_growth
done

awk -v a="$best_ours" -v b="$best_curl" 'BEGIN {
  printf "download 1 GiB: engine %.3f s, curl -o %.3f s, ratio %.3f (target <= 1.1)\n", a, b, a / b }'
awk -v a="$best_api" -v b="$best_reference" 'BEGIN {
  printf "check and download through the exports, digests verified: %.3f s, curl -o + openssl sha1 + sha256 %.3f s, ratio %.3f (before: 0.89)\n", a, b, a / b }'
printf 'peak memory growth: engine download %d KiB, through the exports %d KiB (target < 4096 KiB)\n' "$growth_max" "$api_growth_max"
