#!/usr/bin/env bash
# `quaystep pack` side by side with the tools a developer would otherwise
# use: the time to pack an AppImage against `zip -0 -q` of the same file (a
# stored entry, as pack writes it) plus `sha1sum` and `sha256sum` of the
# archive (target: at most 1.5 times), and the peak resident memory of both
# (target: under 64 MiB, whatever the image's size). pack also unpacks the
# image (unsquashfs) to read its manifest and look for private keys, which
# the reference does not. The AppImage is made by "quaystep appimage": our
# runtime followed by a squashfs image of a folder (bench/delta_bench_tool
# folder) of PACK_MIB MiB (default 1024): many small files, some of a few
# MiB and two large ones, a third of the bytes incompressible. The second release of the folder, a
# few files changed, is packed after the first, so that it makes a delta;
# its time and memory are printed too.
# Usage: bash bench/pack.sh BUILD_DIR   (PACK_MIB=N, ROUNDS=N: default 3;
# the median of the rounds is compared; the scratch space is in /var/tmp)
set -euo pipefail
build=${1:?usage: pack.sh BUILD_DIR}
tool=$build/bench/delta_bench_tool
quaystep=$build/tools/quaystep
runtime=$build/tools/quaystep-runtime
source "$(dirname "$0")/lib/require.sh"
require_built "$tool" "$quaystep" "$runtime"
require_commands zip sha1sum sha256sum /usr/bin/time mksquashfs unsquashfs
mib=${PACK_MIB:-1024}
rounds=${ROUNDS:-3}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

work=$(mktemp -d /var/tmp/quaystep-pack-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$tool" folder "$work/app1" "$mib" 1
"$tool" folder "$work/app2" "$mib" 2
files=$(find "$work/app1" -type f | wc -l)
# Each release's AppImage, carrying the installed manifest pack checks.
for release in 1 2; do
  mkdir -p "$work/app$release/usr/bin"
  "$quaystep" manifest --id App --version "$release.0.0" --channel stable \
    --out "$work/app$release/usr/bin/sq.version" >/dev/null
  ln -sfn usr/bin/app "$work/app$release/AppRun"
  mkdir -p "$work/image$release"
  "$quaystep" appimage --runtime "$runtime" "$work/app$release" "$work/image$release/App.AppImage" >/dev/null
done
# Runs a command under /usr/bin/time; prints "SECONDS KIB". Dirty pages of
# the previous step are written out first, so no command pays for another's.
measure() {
  sync
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}

pack_s=() pack_kib=() ref_s=() ref_kib=() delta_s=() delta_kib=()
for round in $(seq "$rounds"); do
  rm -rf "$work/releases" "$work/ref.zip"
  mkdir "$work/releases"
  read -r s kib < <(measure "$quaystep" pack --id App --version 1.0.0 --channel stable \
    --appimage "$work/image1/App.AppImage" --out "$work/releases")
  pack_s+=("$s") pack_kib+=("$kib")
  read -r s kib < <(measure "$quaystep" pack --id App --version 2.0.0 --channel stable \
    --appimage "$work/image2/App.AppImage" --out "$work/releases")
  delta_s+=("$s") delta_kib+=("$kib")
  [[ -f $work/releases/App-2.0.0-delta.nupkg ]] || { echo "quaystep pack made no delta" >&2; exit 1; }
  # The reference: the AppImage stored in a ZIP, then both digests of the archive.
  read -r zs zkib < <(cd "$work/image1" && measure zip -0 -q "$work/ref.zip" App.AppImage)
  read -r s1 k1 < <(measure sha1sum "$work/ref.zip")
  read -r s2 k2 < <(measure sha256sum "$work/ref.zip")
  ref_s+=("$(awk -v a="$zs" -v b="$s1" -v c="$s2" 'BEGIN { print a + b + c }')")
  ref_kib+=("$(printf '%s\n' "$zkib" "$k1" "$k2" | sort -n | tail -n1)")
  printf 'round %d: pack %s s (%s KiB), second release with delta %s s (%s KiB); zip -0 + sha1sum + sha256sum %s s\n' \
    "$round" "${pack_s[-1]}" "${pack_kib[-1]}" "${delta_s[-1]}" "${delta_kib[-1]}" "${ref_s[-1]}"
done

p=$(printf '%s\n' "${pack_s[@]}" | median) r=$(printf '%s\n' "${ref_s[@]}" | median)
d=$(printf '%s\n' "${delta_s[@]}" | median)
pk=$(printf '%s\n' "${pack_kib[@]}" | sort -n | tail -n1)
dk=$(printf '%s\n' "${delta_kib[@]}" | sort -n | tail -n1)
rk=$(printf '%s\n' "${ref_kib[@]}" | sort -n | tail -n1)
printf 'folder: %d MiB in %d files; AppImage %d bytes; package %d bytes (zip: %d); delta %d bytes; load %s\n' \
  "$mib" "$files" "$(stat -c %s "$work/image1/App.AppImage")" \
  "$(stat -c %s "$work/releases/App-1.0.0-full.nupkg")" \
  "$(stat -c %s "$work/ref.zip")" "$(stat -c %s "$work/releases/App-2.0.0-delta.nupkg")" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'pack time (median of %d): ours %.2f s, zip -0 + sha1sum + sha256sum %.2f s; ratio %.3f (target <= 1.5)\n' \
  "$rounds" "$p" "$r" "$(awk -v a="$p" -v b="$r" 'BEGIN { print a / b }')"
printf 'second release with its delta: %.2f s\n' "$d"
printf 'peak resident memory: pack %d KiB, second release %d KiB (target < 65536); zip/sha*sum %d KiB\n' \
  "$pk" "$dk" "$rk"
