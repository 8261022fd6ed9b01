#!/usr/bin/env bash
# Times the update check through the library's exports, each round in a
# fresh process that loads the library and calls is_update_available
# (testing/dart_host plays the Dart side), against `curl` fetching the same
# feed from the same local server in the same round, and against two floors,
# each the engine's fetch and then, in a fresh process: a bare walk of the
# text with the engine's parser (every value visited, nothing read or
# checked beyond the parser's own index), or a bare parse into the JSON
# library's value tree (every string and number read). Prints per round the
# first call after loading, the best later call, each floor's first and
# best later, and curl's transfer time; then the ratios of the medians and
# the peak resident memory growth of a check, for the 10 MiB feed of 25,000
# assets (targets: first call <= 2x curl, later calls <= 1.5x, or within 10 %
# of the floor where that is higher; growth at most 3x the feed's size) and
# the feed of 150,000 deltas (the same growth target; its times are for
# comparison).
#
# The callers (the check, the floor and curl) run on one processor and the
# servers on another (CLIENT_CPU, default 0; SERVER_CPU, default the last),
# so that all three meet the same processor: processors of a virtual machine
# can differ by 2x. It also prints what fresh memory costs here, which is
# most of what sets a first call apart from later ones.
# Usage: bash bench/check.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check.sh BUILD_DIR}
helper=$build/bench/check_call
fetch=$build/bench/download_fetch
updatenix=$build/testing/updatenix/updatenix_standin
source "$(dirname "$0")/lib/require.sh"
require_built "$helper" "$fetch" "$updatenix"
rounds=${ROUNDS:-5}
calls=${CALLS:-12}
unset ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy

client=() server=()
if command -v taskset >/dev/null && (($(nproc) > 1)); then
  client=(taskset -c "${CLIENT_CPU:-0}") server=(taskset -c "${SERVER_CPU:-$(($(nproc) - 1))}")
  echo "callers on processor ${CLIENT_CPU:-0}, servers on processor ${SERVER_CPU:-$(($(nproc) - 1))}"
fi

work=$(mktemp -d /var/tmp/quaystep-check-bench.XXXXXX)
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work" /var/tmp/quaystep/App
}
trap cleanup EXIT

"$helper" setup "$work"
cp "$helper" "$work/root/usr/bin/check_call"
cp "$updatenix" "$work/root/usr/bin/UpdateNix"  # the locator wants it beside the app
: >"$work/app.AppImage"                           # and the AppImage it runs from

# One server per feed: download_fetch serves its file whatever the path.
serve() {  # FEED_FILE CONTROL_FD_VAR PORT_FILE
  mkfifo "$work/$2.control"
  "${server[@]}" "$fetch" serve "$1" <"$work/$2.control" >"$work/$2.port" &
  pids+=($!)
}
serve "$work/site/releases.stable.json" stable
exec 3>"$work/stable.control"
serve "$work/site/releases.deltas.json" deltas
exec 4>"$work/deltas.control"
for _ in $(seq 100); do [[ -s $work/stable.port && -s $work/deltas.port ]] && break; sleep 0.1; done

"${client[@]}" "$helper" pagecost

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }

for channel in stable deltas; do
  port=$(head -n1 "$work/$channel.port")
  base="http://127.0.0.1:$port"
  size=$(stat -c %s "$work/site/releases.$channel.json")
  for list in first later curl growth1 growth2 walk1 walk2 tree1 tree2; do : >"$work/$list"; done
  echo "feed releases.$channel.json: $size bytes"
  for round in $(seq "$rounds"); do
    read -r first growth1 best _median growth2 cpu1 cpu2 < <(
      cd "$work/root/usr/bin" && APPIMAGE=$work/app.AppImage "${client[@]}" ./check_call call "$base" "$channel" "$calls")
    read -r walk1 walk2 < <("${client[@]}" "$helper" floor "$base/releases.$channel.json" "$calls" walk)
    read -r tree1 tree2 < <("${client[@]}" "$helper" floor "$base/releases.$channel.json" "$calls" tree)
    curl_ms=$("${client[@]}" curl -q -s -o /dev/null --noproxy '*' -w '%{time_total}' \
      "$base/releases.$channel.json" | awk '{ printf "%.2f", $1 * 1000 }')
    printf '  round %d: first call %s ms (%s ms processor), best later call %s ms (%s ms processor), floors: walk %s / %s ms, tree %s / %s ms; curl %s ms; peak growth %s KiB first, %s KiB later\n' \
      "$round" "$first" "$cpu1" "$best" "$cpu2" "$walk1" "$walk2" "$tree1" "$tree2" "$curl_ms" "$growth1" "$growth2"
    echo "$first" >>"$work/first"; echo "$best" >>"$work/later"; echo "$curl_ms" >>"$work/curl"
    echo "$growth1" >>"$work/growth1"; echo "$growth2" >>"$work/growth2"
    echo "$walk1" >>"$work/walk1"; echo "$walk2" >>"$work/walk2"
    echo "$tree1" >>"$work/tree1"; echo "$tree2" >>"$work/tree2"
  done
  # Time targets are set for the large feed; the deltas feed is timed for
  # comparison. Memory targets hold for both.
  target() { [[ $channel == stable ]] && printf ' (target %s)' "$1"; return 0; }
  awk -v f="$(median <"$work/first")" -v l="$(median <"$work/later")" -v c="$(median <"$work/curl")" \
      -v w1="$(median <"$work/walk1")" -v w2="$(median <"$work/walk2")" \
      -v t1="$(median <"$work/tree1")" -v t2="$(median <"$work/tree2")" \
      -v tc1="$(target '<= 2.0')" -v tc2="$(target '<= 1.5')" -v tf="$(target '<= 1.1 where the floor is above the target')" 'BEGIN {
    printf "  medians: first call %.2f ms, later call %.2f ms; floors: walk %.2f / %.2f ms, tree %.2f / %.2f ms; curl %.2f ms\n", f, l, w1, w2, t1, t2, c
    printf "  first call / curl = %.2f%s; later call / curl = %.2f%s\n", f / c, tc1, l / c, tc2
    printf "  floor / curl: walk first %.2f, later %.2f; tree first %.2f, later %.2f\n", w1 / c, w2 / c, t1 / c, t2 / c
    printf "  call / floor: walk first %.2f, later %.2f; tree first %.2f, later %.2f%s\n", f / w1, l / w2, f / t1, l / t2, tf }'
  awk -v g1="$(range <"$work/growth1")" -v g2="$(range <"$work/growth2")" -v s="$size" 'BEGIN {
    printf "  peak memory growth of a check: first %s KiB, later %s KiB (target <= %d KiB, 3x the feed)\n", g1, g2, 3 * s / 1024 }'
done
