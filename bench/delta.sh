#!/usr/bin/env bash
# Binary deltas side by side on a realistic pair: two squashfs images
# (mksquashfs) of an application tree of about 64 MiB, between which three
# files change in small places, one is added and one removed. Each image is
# packed as an AppImage release with `quaystep pack --appimage`, and the
# delta package between them is compared with:
#   - what zsync transfers for the same pair: the .zsync control file plus
#     every block of the new image that zsync cannot find in the old one
#     (zsync's own block matching with the old image as seed, "-i"; its
#     "Target N% complete" gives the share it still has to fetch);
#   - `zstd --patch-from` of the two images at the same level (19) and
#     window, the floor;
# the same pair is packed again under versioned file names
# (App-1.0.0-x86_64.AppImage, then App-2.0.0-…), whose delta should cost
# what the one-name delta costs (target: within 1 %);
# and the updater's "patch" (rebuilding the full package from the old one
# and the delta, digests checked, output flushed) is timed against
# `zstd -d --patch-from` of the images, plus the flush of its output, since
# "patch" writes durably. Usage: bash bench/delta.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: delta.sh BUILD_DIR}
tool=$build/bench/delta_bench_tool
quaystep=$build/tools/quaystep
source "$(dirname "$0")/lib/require.sh"
require_built "$tool" "$quaystep"
require_commands mksquashfs zstd zsync zsyncmake
rounds=${ROUNDS:-3}
lt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }

work=$(mktemp -d /var/tmp/quaystep-delta-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Fixed times and options, so the same tree always gives the same image.
for v in 1 2; do
  "$tool" tree "$work/tree$v" "$v"
  mksquashfs "$work/tree$v" "$work/App$v.AppImage" -noappend -quiet -no-xattrs -all-root \
    -mkfs-time 1577836800 -all-time 1577836800 -processors 2 >/dev/null
done
image1=$work/App1.AppImage image2=$work/App2.AppImage
size2=$(stat -c %s "$image2")
tree_mib=$(du -sm "$work/tree1" | cut -f1)

mkdir "$work/releases" "$work/in1" "$work/in2"
cp "$image1" "$work/in1/App-x86_64.AppImage"
cp "$image2" "$work/in2/App-x86_64.AppImage"
start=$(now)
"$quaystep" pack --id App --version 1.0.0 --channel stable --appimage "$work/in1/App-x86_64.AppImage" \
  --out "$work/releases" >/dev/null
"$quaystep" pack --id App --version 2.0.0 --channel stable --appimage "$work/in2/App-x86_64.AppImage" \
  --out "$work/releases" >/dev/null
pack_seconds=$(since "$start")
full1=$work/releases/App-1.0.0-full.nupkg full2=$work/releases/App-2.0.0-full.nupkg
delta=$work/releases/App-2.0.0-delta.nupkg
[[ -f $delta ]] || { echo "quaystep pack made no delta" >&2; exit 1; }
ours=$(stat -c %s "$delta")

# The same images under file names that carry the version.
mkdir "$work/releases-versioned" "$work/v1" "$work/v2"
cp "$image1" "$work/v1/App-1.0.0-x86_64.AppImage"
cp "$image2" "$work/v2/App-2.0.0-x86_64.AppImage"
"$quaystep" pack --id App --version 1.0.0 --channel stable \
  --appimage "$work/v1/App-1.0.0-x86_64.AppImage" --out "$work/releases-versioned" >/dev/null
"$quaystep" pack --id App --version 2.0.0 --channel stable \
  --appimage "$work/v2/App-2.0.0-x86_64.AppImage" --out "$work/releases-versioned" >"$work/versioned-pack"
versioned_delta=$work/releases-versioned/App-2.0.0-delta.nupkg
[[ -f $versioned_delta ]] || {
  echo "quaystep pack made no delta for versioned AppImage names:" >&2
  cat "$work/versioned-pack" >&2
  exit 1
}
versioned=$(stat -c %s "$versioned_delta")
"$tool" patch "$work/rebuilt-versioned.nupkg" "$work/releases-versioned/App-1.0.0-full.nupkg" \
  "$versioned_delta" >/dev/null
cmp -s "$work/rebuilt-versioned.nupkg" "$work/releases-versioned/App-2.0.0-full.nupkg" ||
  { echo "patch rebuilt a different package from the versioned-name delta" >&2; exit 1; }
rm -f "$work/rebuilt-versioned.nupkg"

# The floor: zstd's own patch between the images, same level, window and
# long-distance matching.
start=$(now)
zstd -q -f -19 --long=31 --patch-from="$image1" "$image2" -o "$work/floor.zst" 2>"$work/zstd-notes"
zstd_seconds=$(since "$start")
floor=$(stat -c %s "$work/floor.zst")

# zsync: control file plus the blocks it would still fetch.
(cd "$work" && zsyncmake -u "http://127.0.0.1:9/App2.AppImage" -o App2.zsync App2.AppImage)
control=$(stat -c %s "$work/App2.zsync")
complete=$(cd "$work" && zsync -q -i "$image1" -o "$work/zsync-out" App2.zsync 2>&1 </dev/null |
  sed -n 's/.*Target \([0-9.]*\)% complete.*/\1/p' | tail -n1 || true)
[[ -n $complete ]] || complete=$(cd "$work" && zsync -i "$image1" -o "$work/zsync-out" App2.zsync 2>&1 </dev/null |
  sed -n 's/.*Target \([0-9.]*\)% complete.*/\1/p' | tail -n1 || true)
[[ -n $complete ]] || { echo "zsync reported no block match" >&2; exit 1; }
zsync_bytes=$(awk -v s="$size2" -v c="$complete" -v k="$control" 'BEGIN { printf "%d", s * (100 - c) / 100 + k }')

# Patch times, best of the rounds, each on a cold output.
best_patch= best_unpatch= best_unpatch_sync=
for round in $(seq "$rounds"); do
  rm -f "$work/rebuilt.nupkg" "$work/unpatched"
  seconds=$("$tool" patch "$work/rebuilt.nupkg" "$full1" "$delta")
  cmp -s "$work/rebuilt.nupkg" "$full2" || { echo "patch rebuilt a different package" >&2; exit 1; }
  start=$(now)
  zstd -q -d -f --long=31 --patch-from="$image1" "$work/floor.zst" -o "$work/unpatched"
  plain=$(since "$start")
  sync "$work/unpatched"
  flushed=$(since "$start")
  cmp -s "$work/unpatched" "$image2" || { echo "zstd rebuilt a different image" >&2; exit 1; }
  printf 'round %d: patch %.3f s, zstd -d --patch-from %.3f s (%.3f s with the flush)\n' \
    "$round" "$seconds" "$plain" "$flushed"
  if [[ -z $best_patch ]] || lt "$seconds" "$best_patch"; then best_patch=$seconds; fi
  if [[ -z $best_unpatch ]] || lt "$plain" "$best_unpatch"; then best_unpatch=$plain; fi
  if [[ -z $best_unpatch_sync ]] || lt "$flushed" "$best_unpatch_sync"; then best_unpatch_sync=$flushed; fi
done

printf 'pair: two squashfs images of a %d MiB tree, new image %d bytes, load %s\n' \
  "$tree_mib" "$size2" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'delta size: ours %d bytes; zsync %d bytes (%.1f%% of blocks to fetch + %d control); zstd --patch-from %d bytes\n' \
  "$ours" "$zsync_bytes" "$(awk -v c="$complete" 'BEGIN { print 100 - c }')" "$control" "$floor"
printf 'delta with versioned AppImage names: %d bytes beside %d under one name; ratio %.4f (target <= 1.01)\n' \
  "$versioned" "$ours" "$(awk -v a="$versioned" -v b="$ours" 'BEGIN { print a / b }')"
printf 'delta vs zsync: ratio %.3f (target <= 0.5)\n' "$(awk -v a="$ours" -v b="$zsync_bytes" 'BEGIN { print a / b }')"
printf 'delta vs zstd --patch-from: ratio %.3f (target <= 1.1)\n' "$(awk -v a="$ours" -v b="$floor" 'BEGIN { print a / b }')"
printf 'patch: ours %.3f s, zstd -d --patch-from %.3f s + flush = %.3f s; ratio %.3f (target <= 1.2; %.3f without the flush)\n' \
  "$best_patch" "$best_unpatch" "$best_unpatch_sync" \
  "$(awk -v a="$best_patch" -v b="$best_unpatch_sync" 'BEGIN { print a / b }')" \
  "$(awk -v a="$best_patch" -v b="$best_unpatch" 'BEGIN { print a / b }')"
printf 'making the delta: quaystep pack of both releases %.1f s; zstd -19 --patch-from alone %.1f s\n' \
  "$pack_seconds" "$zstd_seconds"
