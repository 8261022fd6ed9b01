#!/usr/bin/env bash
# Digest of a 1 GiB file: calculate_sha1_sha256 (one pass, both digests)
# against the reference tool computing SHA-1 and SHA-256 in two runs, side
# by side on the same warm file, best of three rounds each. Targets: ratio
# <= 1.05, peak memory growth across the call < 1 MiB.
#   usage: bash bench/digest.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: digest.sh BUILD_DIR}
tool=$build/bench/digest_tool
[[ -x $tool ]] || { echo "digest: $tool not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/payload
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # warm the page cache

now() { date +%s%N; }
best_ours=0 best_ref=0 growth=0
for round in 1 2 3; do
  t0=$(now)
  read -r sha1 sha256 _ round_growth < <("$tool" "$file")
  t1=$(now)
  ref1=$(openssl dgst -sha1 -r "$file" | cut -d' ' -f1)
  ref256=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  t2=$(now)
  if [[ ${sha1,,} != "$ref1" || ${sha256,,} != "$ref256" ]]; then
    echo "digest: MISMATCH with the reference tool" >&2
    exit 1
  fi
  ours=$((t1 - t0)) ref=$((t2 - t1))
  awk -v r="$round" -v o="$ours" -v f="$ref" \
    'BEGIN { printf "round %d: ours %.3f s, reference (sha1 + sha256) %.3f s\n", r, o / 1e9, f / 1e9 }'
  ((best_ours == 0 || ours < best_ours)) && best_ours=$ours
  ((best_ref == 0 || ref < best_ref)) && best_ref=$ref
  ((round_growth > growth)) && growth=$round_growth
done

awk -v o="$best_ours" -v f="$best_ref" 'BEGIN {
  printf "digest: best ours %.3f s, best reference %.3f s, ratio %.3f (target <= 1.05)\n",
         o / 1e9, f / 1e9, o / f }'
printf 'digest: peak memory growth %d KiB (target < 1024 KiB)\n' "$growth"
