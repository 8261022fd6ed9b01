#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, in build-fuzz) and runs
# each one in turn for FUZZ_SECONDS (default 300), starting from a copy of
# its committed corpus in fuzz/corpus/<name>, so the committed files never
# change here. Any crash, leak, timeout or sanitizer report fails the run; the
# input that caused it is kept in build-fuzz/findings/<name>/.
#
#   scripts/fuzz.sh [name...]           run all targets, or the named ones
#   scripts/fuzz.sh --reseed [name...]  rebuild the committed corpus: the raw
#                                       seeds of fuzz/seeds.py, the current
#                                       corpus and what the last run found in
#                                       build-fuzz/work/<name>, minimised with
#                                       -merge=1
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-300}
cxx=${FUZZ_CXX:-clang++-19}
cc=${FUZZ_CC:-clang-19}

reseed=0
if [[ ${1:-} == --reseed ]]; then
  reseed=1
  shift
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DQUAYSTEP_FUZZ=ON \
  -DQUAYSTEP_BUILD_SHELL=OFF -DQUAYSTEP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets <"$build/fuzz/targets.txt"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Options every run shares: a dictionary when the target has one; 25 s for
# one input is a hang, not a slow path.
common_options() {
  local name=$1
  local options=(-timeout=25 -rss_limit_mb=2048 -print_final_stats=1)
  [[ -f fuzz/$name.dict ]] && options+=("-dict=fuzz/$name.dict")
  printf '%s\n' "${options[@]}"
}

if ((reseed)); then
  raw=$(mktemp -d)
  trap 'rm -rf "$raw"' EXIT
  python3 fuzz/seeds.py "$raw"
  for name in "${targets[@]}"; do
    mkdir -p "$raw/$name" "fuzz/corpus/$name" "$build/work/$name"
    fresh="$raw/$name.merged"
    mkdir -p "$fresh"
    mapfile -t options < <(common_options "$name")
    "$build/fuzz/fuzz_$name" -merge=1 "${options[@]}" "$fresh" "fuzz/corpus/$name" "$raw/$name" \
      "$build/work/$name" 2>"$raw/$name.log" || { tail -n 40 "$raw/$name.log"; exit 1; }
    # Reproducers of fixed findings stay, whatever coverage they add.
    find "fuzz/corpus/$name" -name 'regression-*' -exec cp {} "$fresh/" \;
    rm -rf "fuzz/corpus/$name"
    mv "$fresh" "fuzz/corpus/$name"
    echo "fuzz_$name: $(ls "fuzz/corpus/$name" | wc -l) inputs," \
      "$(cat "fuzz/corpus/$name"/* | wc -c) bytes"
  done
  exit 0
fi

failed=()
for name in "${targets[@]}"; do
  work="$build/work/$name"
  findings="$build/findings/$name"
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  if [[ -d fuzz/corpus/$name ]]; then cp -R "fuzz/corpus/$name/." "$work/"; fi
  mapfile -t options < <(common_options "$name")
  log="$build/findings/$name.log"
  echo "== fuzz_$name for ${seconds}s"
  if "$build/fuzz/fuzz_$name" "${options[@]}" -max_total_time="$seconds" \
       -artifact_prefix="$findings/" "$work" >"$log" 2>&1; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log")
    echo "fuzz_$name: ${runs:-?} runs, no findings"
  else
    tail -n 60 "$log"
    echo "fuzz_$name: FINDING (log $log, input in $findings/)"
    failed+=("$name")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
