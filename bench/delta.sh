#!/usr/bin/env bash
# The update from one release of a Flutter desktop application to the next,
# as an AppImage of about 30 MiB (bench/flutter_appdir.h), in three
# scenarios: a small fix (a few bytes of the app's code, a line of a JSON
# asset), a new engine (a tenth of its library's pages) and new assets
# (5 MiB). Each release is made as a publisher would: `quaystep appimage`
# of the AppDir under a versioned name (App-1.0.0-x86_64.AppImage, then
# App-1.1.0-…), then `quaystep pack`. The delta package pack writes ("ours")
# is compared with:
#   - image-level: the delta with the AppImage patched as bytes (zstd
#     patch-from of the whole image), as pack made it before it patched
#     inside the squashfs image;
#   - zsync: every byte nginx sends while zsync, seeded with the old image,
#     fetches the new one over HTTP: the .zsync control file and the ranges
#     it still needs, headers and multipart framing included;
#   - `zstd -19 --long=31 --patch-from` of the two images, the floor of a
#     patch of the image's bytes;
#   - the full package, and for "assets" the new files alone, tar then
#     zstd -19: what any scheme must at least send.
# Goals: small-fix and engine: ours <= 0.5 x zsync; assets: ours <= 1.1 x
# the new content compressed; every scenario: ours <= image-level and the
# second pack's peak RSS <= 4 x the image. The updater's "patch" must
# rebuild the new full package byte for byte.
# Usage: bash bench/delta.sh BUILD_DIR [SCENARIO...]   (default: small-fix
# engine assets; scratch space in /var/tmp, under 1 GiB; needs nginx for zsync)
set -euo pipefail
build=${1:?usage: delta.sh BUILD_DIR [small-fix|engine|assets ...]}
shift
scenarios=("$@")
(( ${#scenarios[@]} > 0 )) || scenarios=(small-fix engine assets)
for s in "${scenarios[@]}"; do
  [[ $s == small-fix || $s == engine || $s == assets ]] || { echo "unknown scenario $s" >&2; exit 2; }
done
tool=$build/bench/delta_bench_tool
quaystep=$build/tools/quaystep
runtime=$build/tools/quaystep-runtime
source "$(dirname "$0")/lib/require.sh"
require_built "$tool" "$quaystep" "$runtime"
require_commands mksquashfs unsquashfs zstd zsync zsyncmake nginx tar cmp python3 /usr/bin/time
seed=1

work=$(mktemp -d /var/tmp/quaystep-delta-bench.XXXXXX)
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a command under /usr/bin/time, its output kept in $work/last.out;
# prints "SECONDS KIB". Dirty pages of earlier steps are written out first,
# so no command pays for another's.
measure() {
  sync
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/last.out" 2>&1 ||
    { cat "$work/last.out" >&2; exit 1; }
  tail -n1 "$work/time"
}
size_of() { stat -c %s "$1"; }
# Bytes as KiB below a MiB, MiB above.
human() { awk -v b="$1" 'BEGIN { if (b < 1048576) printf "%.1f KiB", b / 1024; else printf "%.2f MiB", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# "met" when A <= LIMIT x B.
verdict() { awk -v a="$1" -v b="$2" -v l="$3" 'BEGIN { print (a <= l * b ? "met" : "NOT met") }'; }

# An AppDir for the scenario, with the installed manifest of VERSION, made
# into DIR/App-VERSION-x86_64.AppImage.
make_release() {
  local dir=$1 scenario=$2 version=$3
  "$tool" flutter "$dir/app" "$scenario" "$seed"
  "$quaystep" manifest --id App --version "$version" --channel stable \
    --out "$dir/app/usr/bin/sq.version" >/dev/null
  "$quaystep" appimage --runtime "$runtime" "$dir/app" "$dir/App-$version-x86_64.AppImage" >/dev/null
}

# nginx over $work/www, for zsync: it serves several ranges in one response.
start_nginx() {
  mkdir -p "$work/nginx/tmp" "$work/www"
  nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local p=$work/nginx
  cat >"$p/nginx.conf" <<EOF
$( [[ $EUID -eq 0 ]] && echo "user root;" )
daemon off;
worker_processes 1;
pid $p/nginx.pid;
error_log $p/error.log;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  log_format sent '\$uri \$status \$bytes_sent';
  access_log $p/access.log sent;
  client_body_temp_path $p/tmp;
  proxy_temp_path $p/tmp;
  fastcgi_temp_path $p/tmp;
  uwsgi_temp_path $p/tmp;
  scgi_temp_path $p/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
EOF
  nginx -p "$p/" -e "$p/error.log" -c "$p/nginx.conf" &
  nginx_pid=$!
  local tries
  for tries in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nginx does not listen on port $nginx_port" >&2
  cat "$p/error.log" >&2
  exit 1
}

# zsync of NEW seeded with OLD over HTTP; sets zsync_bytes (all nginx sent
# for it) and zsync_fetched (zsync's own count of the ranges' bytes).
run_zsync() {
  local name=$1 old=$2 new=$3
  mkdir -p "$work/www/$name" "$work/$name/zsync"
  cp "$new" "$work/www/$name/new.AppImage"
  (cd "$work/www/$name" && zsyncmake -u new.AppImage -o new.zsync new.AppImage)
  (cd "$work/$name/zsync" &&
    zsync -i "$old" -o new.AppImage "http://127.0.0.1:$nginx_port/$name/new.zsync" </dev/null \
      >zsync.out 2>&1) || { tr '\r' '\n' <"$work/$name/zsync/zsync.out" >&2; exit 1; }
  cmp -s "$work/$name/zsync/new.AppImage" "$new" || { echo "zsync rebuilt another image" >&2; exit 1; }
  zsync_fetched=$(tr '\r' '\n' <"$work/$name/zsync/zsync.out" | sed -n 's/.*fetched \([0-9]*\).*/\1/p' | tail -n1)
  zsync_bytes=$(awk -v prefix="/$name/" 'index($1, prefix) == 1 { sum += $3 } END { print sum + 0 }' \
    "$work/nginx/access.log")
  rm -rf "$work/$name/zsync" "$work/www/$name"
}

# What "assets" adds, alone: its new files, tar then zstd -19.
new_content_size() {
  local old=$1 new=$2
  comm -13 <(cd "$old" && find . -type f | sort) <(cd "$new" && find . -type f | sort) >"$work/new-files"
  tar -C "$new" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - -T "$work/new-files" |
    zstd -q -19 -c | wc -c
}

start_nginx
echo "== base release 1.0.0"
mkdir -p "$work/base/releases"
make_release "$work/base" base 1.0.0
old_image=$work/base/App-1.0.0-x86_64.AppImage
"$quaystep" pack --id App --version 1.0.0 --channel stable --appimage "$old_image" \
  --out "$work/base/releases" >/dev/null
full1=$work/base/releases/App-1.0.0-full.nupkg
printf 'base: AppDir %s in %d files, AppImage %s\n' "$(du -sh "$work/base/app" | cut -f1)" \
  "$(find "$work/base/app" -type f | wc -l)" "$(human "$(size_of "$old_image")")"

rows=()
for s in "${scenarios[@]}"; do
  echo "== $s: release 1.1.0"
  dir=$work/$s
  make_release "$dir" "$s" 1.1.0
  new_image=$dir/App-1.1.0-x86_64.AppImage
  image_size=$(size_of "$new_image")
  cp -a "$work/base/releases" "$dir/releases"
  read -r pack_s pack_kib < <(measure "$quaystep" pack --id App --version 1.1.0 --channel stable \
    --appimage "$new_image" --out "$dir/releases")
  note=$(sed -n 's/.*patched as bytes, not inside its image: //p' "$work/last.out")
  full2=$dir/releases/App-1.1.0-full.nupkg delta=$dir/releases/App-1.1.0-delta.nupkg
  [[ -f $delta ]] || { echo "quaystep pack made no delta:" >&2; cat "$work/last.out" >&2; exit 1; }
  ours=$(size_of "$delta") full=$(size_of "$full2")

  read -r patch_s patch_kib < <(measure "$tool" patch "$dir/rebuilt.nupkg" "$full1" "$delta")
  cmp -s "$dir/rebuilt.nupkg" "$full2" || { echo "patch rebuilt a different package" >&2; exit 1; }
  rm -f "$dir/rebuilt.nupkg"

  read -r level_s _ < <(measure "$tool" delta "$full1" "$full2" "$dir/image-level.nupkg" --image-level)
  image_level=$(size_of "$dir/image-level.nupkg")
  level_stats=$(cat "$work/last.out")
  # Rebuilding costs more than a patch of the image's bytes: the blocks are
  # compressed again. Both rebuilds and zstd's own are timed.
  read -r level_patch_s _ < <(measure "$tool" patch "$dir/rebuilt.nupkg" "$full1" "$dir/image-level.nupkg")
  rm -f "$dir/rebuilt.nupkg"

  zstd -q -f -19 --long=31 --patch-from="$old_image" "$new_image" -o "$dir/floor.zst" 2>"$dir/zstd-notes"
  floor=$(size_of "$dir/floor.zst")
  read -r unzstd_s _ < <(measure zstd -q -d -f --long=31 --patch-from="$old_image" "$dir/floor.zst" \
    -o "$dir/unpatched")
  rm -f "$dir/unpatched"

  run_zsync "$s" "$old_image" "$new_image"

  printf '%s: new image %s; pack %s s, peak %s KiB; patch %s s, peak %s KiB (image-level delta %s s, zstd -d --patch-from %s s)\n' \
    "$s" "$(human "$image_size")" "$pack_s" "$pack_kib" "$patch_s" "$patch_kib" "$level_patch_s" "$unzstd_s"
  printf '  ours %d B (image patched: %s); image-level %d B in %s s (%s)\n' "$ours" \
    "${note:-yes}" "$image_level" "$level_s" "$level_stats"
  printf '  zsync %d B sent by nginx (zsync fetched %s B of ranges); zstd patch-from %d B; full %d B\n' \
    "$zsync_bytes" "${zsync_fetched:-?}" "$floor" "$full"

  goals=()
  if [[ $s == assets ]]; then
    added=$(new_content_size "$work/base/app" "$dir/app")
    printf '  new content compressed (tar | zstd -19): %d B\n' "$added"
    goals+=("$(ratio "$ours" "$added") x new content $(verdict "$ours" "$added" 1.1)")
  else
    goals+=("$(ratio "$ours" "$zsync_bytes") x zsync $(verdict "$ours" "$zsync_bytes" 0.5)")
  fi
  goals+=("$(ratio "$ours" "$image_level") x image-level $(verdict "$ours" "$image_level" 1)")
  pack_bytes=$((pack_kib * 1024))
  goals+=("pack RSS $(ratio "$pack_bytes" "$image_size") x image $(verdict "$pack_bytes" "$image_size" 4)")
  ratios=$(IFS=';'; echo "${goals[*]}" | sed 's/;/; /g')
  printf '  goals: %s\n' "$ratios"
  rows+=("| $s | $(human "$ours") | $(human "$image_level") | $(human "$zsync_bytes") | $(human "$floor") \
| $(human "$full") | $ratios | $pack_s s / $((pack_kib / 1024)) MiB | $patch_s s / $((patch_kib / 1024)) MiB \
(image-level $level_patch_s s, zstd -d $unzstd_s s) |")
  rm -rf "$dir/app" "$dir/floor.zst" "$dir/zstd-notes" "$dir/image-level.nupkg"
done

printf '\nload %s\n\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "| scenario | ours | image-level | zsync | zstd patch-from | full | ratios | pack s/MiB | patch s/MiB |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
