#!/usr/bin/env bash
# Downloads one 1 GiB file from a local server with the engine's file
# download and with `curl -o`, alternately, and prints the best times, their
# ratio (target: at most 1.1) and the engine's peak memory growth during the
# download (target: under 4 MiB). Usage: bash bench/download.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: download.sh BUILD_DIR}
fetch=$build/bench/download_fetch
[[ -x $fetch ]] || { echo "missing $fetch (build with benchmarks on)" >&2; exit 1; }
rounds=${ROUNDS:-3}
unset ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy
lt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

work=$(mktemp -d /var/tmp/quaystep-dl-bench.XXXXXX)
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n $server_pid ]] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/package.bin"
mkfifo "$work/control"
"$fetch" serve "$work/package.bin" <"$work/control" >"$work/port" &
server_pid=$!
exec 3>"$work/control"  # the server runs until this closes
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
url="http://127.0.0.1:$port/package.bin"
expected=$(sha256sum <"$work/package.bin" | cut -d' ' -f1)

best_ours= best_curl= growth_max=0
for round in $(seq "$rounds"); do
  read -r seconds growth < <("$fetch" fetch "$url" "$work/ours.bin")
  [[ $(sha256sum <"$work/ours.bin" | cut -d' ' -f1) == "$expected" ]] || { echo "engine download corrupt" >&2; exit 1; }
  rm -f "$work/ours.bin"
  start=$(date +%s.%N)
  curl -q -s -o "$work/curl.bin" --noproxy '*' "$url"
  end=$(date +%s.%N)
  rm -f "$work/curl.bin"
  curl_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  printf 'round %d: engine %.3f s (peak growth %d KiB), curl %.3f s\n' "$round" "$seconds" "$growth" "$curl_seconds"
  if [[ -z $best_ours ]] || lt "$seconds" "$best_ours"; then best_ours=$seconds; fi
  if [[ -z $best_curl ]] || lt "$curl_seconds" "$best_curl"; then best_curl=$curl_seconds; fi
  (( growth > growth_max )) && growth_max=$growth
done

ratio=$(awk -v a="$best_ours" -v b="$best_curl" 'BEGIN { print a / b }')
printf 'download 1 GiB: engine %.3f s, curl -o %.3f s, ratio %.3f (target <= 1.1)\n' "$best_ours" "$best_curl" "$ratio"
printf 'engine peak memory growth: %d KiB (target < 4096 KiB)\n' "$growth_max"
