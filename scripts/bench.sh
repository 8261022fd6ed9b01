#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark: the Google Benchmark
# executables in build/bench, then the side-by-side scripts bench/*.sh
# (bench/pack.sh packs a folder of PACK_MIB MiB, default 1024: about 2 GiB
# of scratch space in /var/tmp and several minutes; bench/delta.sh makes
# four 30 MiB AppImages and their deltas: under 1 GiB and about 6 minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
for exe in build/bench/*_bench; do
  [[ -x $exe ]] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
for script in bench/*.sh; do
  [[ -f $script ]] || continue
  echo "== $(basename "$script")"
  bash "$script" build
done
