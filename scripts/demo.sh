#!/usr/bin/env bash
# A complete, real update cycle on this machine, loopback only:
#   1. an application 1.0.0 installed as a real AppImage,
#      Lumivale-1.0.0-x86_64.AppImage: our runtime (quaystep-runtime)
#      followed by a squashfs image of its application folder (usr/bin
#      holding the application, UpdateNix and sq.version), made by
#      "quaystep appimage". It runs mounted through FUSE where this machine
#      allows it (root and a /dev/fuse a trial image mounts through), else
#      extract-and-run (APPIMAGE_EXTRACT_AND_RUN=1); the demo says which and
#      why;
#   2. releases 1.1.0 and 1.2.0 (full and delta), each carrying the new
#      AppImage file, made, signed and served by the developer tool
#      "quaystep" (every release ships the public key in
#      usr/bin/quaystep-keys.pub, so the install takes signed feeds only; a
#      tampered feed is refused before anything is downloaded, and a copy of
#      the releases shows a key rotation: signed with the old and a new key,
#      then with the new key alone);
#   3. the application, playing the Dart side through the library's exports,
#      updates itself to 1.1.0 (full package) and the real updater UpdateNix,
#      started from the AppImage (its mount goes away when the application
#      ends), replaces the AppImage file in place, under the name the user
#      started, and restarts it; then to 1.2.0 (delta way, UpdateNix
#      rebuilding the full package);
#   4. lumivale under Xvfb, driven through its peer socket: window, "attach",
#      screenshot.
# Exit status 0 only when every step did what it should. Expects a build in
# $DEMO_BUILD_DIR (default: build); "make demo" builds it first.
set -uo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)
build=${DEMO_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root_dir/$build ;; esac

if [[ -t 1 ]]; then
  export DEMO_COLOR=1
  c_ok=$'\e[32m' c_fail=$'\e[31m' c_head=$'\e[1;36m' c_dim=$'\e[2m' c_off=$'\e[0m'
else
  export DEMO_COLOR=0
  c_ok='' c_fail='' c_head='' c_dim='' c_off=''
fi

now_ms() { date +%s%3N; }
demo_start=$(now_ms)
failures=0
section_start=0

section() {
  section_start=$(now_ms)
  printf '\n%s== %s%s\n' "$c_head" "$1" "$c_off"
}
# ok|fail, text: one line with the time since the section began.
result() {
  local elapsed=$(( $(now_ms) - section_start ))
  if [[ $1 == ok ]]; then
    printf '    %sok  %s %s %s(%d ms)%s\n' "$c_ok" "$c_off" "$2" "$c_dim" "$elapsed" "$c_off"
  else
    printf '    %sFAIL%s %s %s(%d ms)%s\n' "$c_fail" "$c_off" "$2" "$c_dim" "$elapsed" "$c_off"
    failures=$((failures + 1))
  fi
}
note() { printf '      %s%s%s\n' "$c_dim" "$1" "$c_off"; }
# Runs a command, showing its output dimmed; status of the command.
run_quiet() {
  local out status
  out=$("$@" 2>&1)
  status=$?
  [[ -n $out ]] && while IFS= read -r line; do note "$line"; done <<<"$out"
  return $status
}

tool=$build/tools/quaystep
demo_app=$build/tools/demo/quaystep-demo-app
demo_shell=$build/tools/demo/quaystep-demo-shell
updatenix=$build/updater/UpdateNix
runtime=$build/tools/quaystep-runtime
library=$build/bridge/libquaystep_flutter.so
lumivale=$(find "$build/shell" -maxdepth 2 -type f -name lumivale -perm -u+x 2>/dev/null | head -n1)
for f in "$tool" "$runtime" "$demo_app" "$updatenix" "$library"; do
  if [[ ! -x $f && ! -f $f ]]; then
    printf '%sdemo: %s is missing; run "make demo" (or make build) first%s\n' "$c_fail" "$f" "$c_off" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/quaystep-demo.XXXXXX)
app_id=LumivaleDemo
packages=/var/tmp/quaystep/$app_id
server_pid='' xvfb_pid=''
cleanup() {
  # A mount the runtime could not take down (it was killed, say).
  local mount
  for mount in "$work"/tmp/.mount_*; do
    mountpoint -q "$mount" 2>/dev/null && umount -l "$mount" 2>/dev/null
  done
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work" "/var/tmp/quaystep/$app_id"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$packages"

printf '%sQuaystep demo%s  (work folder %s)\n' "$c_head" "$c_off" "$work"

# ---------------------------------------------------------------------------
section "1. install application 1.0.0"
# The file the user downloaded and starts: it keeps its name through the
# updates, which replace its contents in place.
appimage=$work/Lumivale-1.0.0-x86_64.AppImage
mkdir -p "$work/releases"

# The AppImage of one version: its application folder (the program, the
# library, the updater and the installed manifest; AppRun a link to the
# program), made by "quaystep appimage" with our runtime in front. Written
# to $2.
make_appimage() {
  local version=$1 out=$2 dir=$work/appdir-$1
  mkdir -p "$dir/usr/bin" "$dir/usr/lib" "$(dirname "$out")"
  strip -o "$dir/usr/bin/quaystep-demo-app" "$demo_app" 2>/dev/null ||
    cp "$demo_app" "$dir/usr/bin/quaystep-demo-app"
  strip -o "$dir/usr/bin/UpdateNix" "$updatenix" 2>/dev/null || cp "$updatenix" "$dir/usr/bin/UpdateNix"
  cp "$library" "$dir/usr/lib/libquaystep_flutter.so"
  cp "$work/keys/release.pub" "$dir/usr/bin/quaystep-keys.pub"
  ln -sfn usr/bin/quaystep-demo-app "$dir/AppRun"
  cat >"$dir/usr/bin/sq.version" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<package><metadata><id>$app_id</id><version>$version</version><channel>stable</channel></metadata></package>
EOF
  "$tool" appimage --runtime "$runtime" "$dir" "$out" >/dev/null
}
# What "quaystep pack" is given for one version: its AppImage, which the
# package carries as lib/app/Lumivale.AppImage (stored). pack reads the
# image inside it: its sq.version must name that version.
pack_source() {
  local file=$work/release-$1/Lumivale.AppImage
  make_appimage "$1" "$file" || return 1
  printf '%s\n%s' --appimage "$file"
}
notes_file() {
  printf '%s\n' "$2" >"$work/notes-$1.md"
  printf '%s' "$work/notes-$1.md"
}
same_file() { cmp -s "$1" "$2"; }
size_of() { stat -c %s "$1"; }

mkdir -p "$work/keys"
if run_quiet "$tool" keygen --out "$work/keys/release"; then
  result ok "release signing key made (quaystep keygen)"
else
  result fail "quaystep keygen failed"
fi
sign=(--sign "$work/keys/release" --expires-in 7)
if make_appimage 1.0.0 "$appimage"; then
  result ok "1.0.0 installed: a real AppImage (quaystep appimage), $(size_of "$appimage") bytes"
  note "$appimage: our runtime, then the squashfs image of usr/bin/quaystep-demo-app, UpdateNix, sq.version"
else
  result fail "could not make the 1.0.0 AppImage"
fi

# The way the AppImage runs here: through FUSE where this process may mount
# (root, a /dev/fuse, and a trial image that mounts), else extracted.
# Mount points and extractions go below $work/tmp.
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
fuse_trial() {
  local dir=$work/trial
  [[ $(id -u) == 0 ]] || { echo "not root (mounting as another user is not tried here)"; return 1; }
  [[ -c /dev/fuse ]] || { echo "there is no /dev/fuse"; return 1; }
  mkdir -p "$dir/app/usr/bin"
  printf '#!/bin/sh\nexit 0\n' >"$dir/app/AppRun"
  chmod 755 "$dir/app/AppRun"
  cp "$work/appdir-1.0.0/usr/bin/sq.version" "$dir/app/usr/bin/sq.version"
  local out
  if ! out=$("$tool" appimage --runtime "$runtime" "$dir/app" "$dir/trial.AppImage" 2>&1); then
    echo "the trial image could not be made: $out"
    return 1
  fi
  if ! out=$(timeout 30 "$dir/trial.AppImage" 2>&1 </dev/null); then
    echo "a trial mount failed: ${out%%$'\n'*}"
    return 1
  fi
}
if why_not=$(fuse_trial); then
  run_way="through FUSE"
  appdir_prefix=$work/tmp/.mount_
  result ok "the AppImage runs through FUSE: root, /dev/fuse, and a trial image mounted"
else
  run_way="extract-and-run"
  appdir_prefix=$work/tmp/.extract_
  export APPIMAGE_EXTRACT_AND_RUN=1
  result ok "the AppImage runs extract-and-run (APPIMAGE_EXTRACT_AND_RUN=1): $why_not"
fi

# ---------------------------------------------------------------------------
section "2. publish 1.1.0 and serve the releases"
mapfile -t source_1_1_0 < <(pack_source 1.1.0)
if run_quiet "$tool" pack --id "$app_id" --version 1.1.0 --channel stable \
     "${source_1_1_0[@]}" --out "$work/releases" "${sign[@]}" \
     --notes "$(notes_file 1.1.0 $'Faster start-up.\n- fixes the window size on first start')"; then
  result ok "1.1.0 packed (full) and its feed signed"
else
  result fail "quaystep pack 1.1.0 failed"
fi
"$tool" serve "$work/releases" --port 0 >"$work/serve.log" 2>&1 &
server_pid=$!
url=''
for _ in $(seq 1 500); do  # the first line names the URL; bounded to 5 s
  url=$(sed -n 's/^serving .* on \(http:[^ ]*\)$/\1/p' "$work/serve.log" 2>/dev/null)
  [[ -n $url ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.01
done
if [[ -n $url ]]; then
  result ok "quaystep serve: $url"
else
  result fail "quaystep serve did not start: $(cat "$work/serve.log")"
fi
if run_quiet "$tool" inspect "$work/releases/releases.stable.json" --keys "$work/keys/release.pub"; then
  result ok "feed is clean and its signature valid (quaystep inspect)"
else
  result fail "quaystep inspect found problems in the feed"
fi
# One byte of the served feed changed: the install's check refuses it, and
# asks the server for nothing but the feed and its signature. The installed
# application folder is the one packed into the 1.0.0 AppImage.
feed=$work/releases/releases.stable.json
cp "$feed" "$work/feed.signed"
sed -i '0,/"1.1.0"/s//"1.1.1"/' "$feed"
serve_lines_before=$(wc -l <"$work/serve.log")
if ! out=$("$tool" check --url "$url" --root "$work/appdir-1.0.0" 2>&1) &&
   [[ $out == *"Release feed rejected: its signature by key "*" does not match its contents"* ]] &&
   ! tail -n +"$((serve_lines_before + 1))" "$work/serve.log" | grep -q '\.nupkg'; then
  result ok "a tampered feed is refused before anything is downloaded"
  note "$out"
else
  result fail "the tampered feed was not refused: $out"
fi
cp "$work/feed.signed" "$feed"

# Key rotation, on a copy of the releases: the feed signed with the old and a
# new key, which installs trusting either key accept; then with the new key
# alone, which sign refuses until told (--new-key), and which installs that
# trust only the old key refuse. inspect --keys judges as such an install
# would: exit 0 accepted, 3 refused.
rotation=$work/rotation
cp -r "$work/releases" "$rotation"
old_key=$work/keys/release new_key=$work/keys/release-next
judged_by() { "$tool" inspect "$rotation/releases.stable.json" --keys "$1" >/dev/null 2>&1; echo $?; }
if run_quiet "$tool" keygen --out "$new_key" &&
   cat "$old_key.pub" "$new_key.pub" >"$work/keys/both.pub" &&
   run_quiet "$tool" sign "$rotation" --channel stable --key "$old_key" --key "$new_key" --expires-in 7 &&
   [[ $(wc -l <"$rotation/releases.stable.json.sig") == 2 &&
      $(judged_by "$old_key.pub") == 0 && $(judged_by "$new_key.pub") == 0 ]]; then
  result ok "key rotation, step 1: signed with the old and the new key; installs trusting either accept it"
else
  result fail "the feed signed with both keys is not accepted by installs of either key"
fi
cp "$rotation/releases.stable.json.sig" "$work/sig.both"
if ! out=$("$tool" sign "$rotation" --channel stable --key "$new_key" --expires-in 7 2>&1) &&
   same_file "$rotation/releases.stable.json.sig" "$work/sig.both"; then
  result ok "signing with the new key alone is refused without --new-key"
  note "${out%%$'\n'*}"
else
  result fail "signing with the new key alone was not refused: $out"
fi
if run_quiet "$tool" sign "$rotation" --channel stable --key "$new_key" --expires-in 7 --new-key &&
   [[ $(judged_by "$old_key.pub") == 3 && $(judged_by "$work/keys/both.pub") == 0 &&
      $(judged_by "$new_key.pub") == 0 ]]; then
  result ok "key rotation, step 2: the new key alone (--new-key); installs trusting only the old key refuse it"
else
  result fail "after the rotation the installs do not judge the feed as they should"
fi

# ---------------------------------------------------------------------------
export DEMO_URL=$url QUAYSTEP_BACKTRACE=0 DEMO_REPORT=$work/report.log
updater_log=$packages/packages/UpdateNix.log

# Whether the report's `$1` line shows the application folder the chosen
# way gave: the runtime's mount point or its extraction.
ran_from_image() {
  grep -q "^ok $1: started: APPDIR $appdir_prefix" "$DEMO_REPORT"
}

# One start of the application; returns once the restarted one has ended too
# (they share this pipe), or after 90 s.
run_cycle() {
  local version=$1 way=$2
  : >"$DEMO_REPORT"
  DEMO_EXPECT_VERSION=$version DEMO_EXPECT_WAY=$way timeout 90 "$appimage" | timeout 90 cat
  if grep -q '^fail ' "$DEMO_REPORT"; then
    result fail "a step of the application failed"
  elif ! ran_from_image "app"; then
    result fail "the application did not run $run_way: $(grep ' app: started' "$DEMO_REPORT")"
  elif ! ran_from_image "restarted app"; then
    result fail "the restarted application did not run $run_way: $(grep 'restarted app: started' "$DEMO_REPORT")"
  elif ! grep -q "^ok restarted app: current_version: $version\$" "$DEMO_REPORT"; then
    result fail "the application did not come back at $version"
  elif ! same_file "$appimage" "$work/release-$version/Lumivale.AppImage"; then
    result fail "the AppImage file is not release $version's"
  else
    result ok "UpdateNix replaced $(basename "$appimage") in place with release $version's and restarted it; it reports $version"
    note "both starts ran $run_way: $(sed -n 's/^ok restarted app: started: APPDIR //p' "$DEMO_REPORT")"
  fi
  [[ -f $updater_log ]] && grep -E 'private copy|apply|installed|started|ended|error' "$updater_log" | tail -n 5 |
    while IFS= read -r line; do note "UpdateNix.log: ${line#* }"; done
}

section "3. update cycle 1: 1.0.0 -> 1.1.0 through the library's API"
run_cycle 1.1.0 full

# ---------------------------------------------------------------------------
section "4. update cycle 2: publish 1.2.0, update by delta"
mapfile -t source_1_2_0 < <(pack_source 1.2.0)
if run_quiet "$tool" pack --id "$app_id" --version 1.2.0 --channel stable \
     "${source_1_2_0[@]}" --out "$work/releases" "${sign[@]}" \
     --notes "$(notes_file 1.2.0 'Smaller updates: this one came as a delta.')" &&
   [[ -f $work/releases/$app_id-1.2.0-delta.nupkg ]]; then
  result ok "1.2.0 packed (full and delta from 1.1.0)"
else
  result fail "quaystep pack 1.2.0 made no delta"
fi
if "$tool" check --help >/dev/null 2>&1 && run_quiet "$tool" check --url "$url" --root "$work/appdir-1.1.0"; then
  result ok "quaystep check agrees"
fi
: >"$work/serve.log.cycle2"
serve_lines_before=$(wc -l <"$work/serve.log")
run_cycle 1.2.0 delta
tail -n +"$((serve_lines_before + 1))" "$work/serve.log" >"$work/serve.log.cycle2"
if grep -q " GET /$app_id-1.2.0-delta.nupkg 200" "$work/serve.log.cycle2" &&
   ! grep -q " GET /$app_id-1.2.0-full.nupkg" "$work/serve.log.cycle2"; then
  delta_size=$(stat -c %s "$work/releases/$app_id-1.2.0-delta.nupkg")
  full_size=$(stat -c %s "$work/releases/$app_id-1.2.0-full.nupkg")
  result ok "took the delta way: fetched the delta ($delta_size bytes), not the full package ($full_size bytes); UpdateNix patched and applied"
else
  result fail "did not take the delta way"
  while IFS= read -r line; do note "server: $line"; done <"$work/serve.log.cycle2"
fi

# ---------------------------------------------------------------------------
section "5. lumivale under Xvfb, driven through the peer socket"
if [[ -z $lumivale || ! -x $demo_shell ]]; then
  result fail "lumivale or the demo's shell driver was not built"
else
  if [[ -z ${DISPLAY:-} ]]; then
    display_number=$(( 90 + RANDOM % 400 ))
    while [[ -e /tmp/.X11-unix/X$display_number || -e /tmp/.X$display_number-lock ]]; do
      display_number=$((display_number + 1))
    done
    # -displayfd tells when the server is ready, without guessing.
    Xvfb ":$display_number" -screen 0 1440x900x24 -nolisten tcp -displayfd 1 \
      >"$work/xvfb.ready" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 1 1000); do  # bounded to 10 s
      [[ -s $work/xvfb.ready ]] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.01
    done
    export DISPLAY=:$display_number
    if [[ -s $work/xvfb.ready ]]; then
      result ok "Xvfb started on $DISPLAY"
    else
      result fail "Xvfb did not start: $(tail -n 3 "$work/xvfb.log")"
    fi
  fi
  : >"$DEMO_REPORT"
  shot_dir=${DEMO_SCREENSHOT_DIR:-/tmp}
  screenshot=$shot_dir/lumivale-demo-$(date +%Y%m%d-%H%M%S).png
  mkdir -p "$work/peer"
  if timeout 60 "$demo_shell" "$lumivale" "$work/peer/screenshot.png" &&
     cp "$work/peer/screenshot.png" "$screenshot"; then
    result ok "window opened, attach returned the zone; screenshot saved: $screenshot"
  else
    result fail "the lumivale step failed"
  fi
fi

# ---------------------------------------------------------------------------
total=$(( $(now_ms) - demo_start ))
printf '\n'
if ((failures == 0)); then
  printf '%sdemo passed%s: every step did what it should (%d.%03d s)\n' \
    "$c_ok" "$c_off" $((total / 1000)) $((total % 1000))
  exit 0
fi
printf '%sdemo failed%s: %d step(s) did not do what they should (%d.%03d s)\n' \
  "$c_fail" "$c_off" "$failures" $((total / 1000)) $((total % 1000))
exit 1
