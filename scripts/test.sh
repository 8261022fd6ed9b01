#!/usr/bin/env bash
# Builds and runs the whole suite: a normal build, then an ASan+UBSan build
# (any sanitizer report fails the run), then a ThreadSanitizer build of the
# bridge tests alone (label "bridge"), whose worker threads and posting are
# where races would be, then every fuzz target for 30 s from its committed
# corpus (any finding fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

echo "== normal build"
run_suite build
echo "== ASan+UBSan build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan -DQUAYSTEP_SANITIZE=ON -DQUAYSTEP_BUILD_BENCH=OFF
echo "== ThreadSanitizer build (bridge tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAYSTEP_TSAN=ON \
  -DQUAYSTEP_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target bridge_tests bridge_so_tests api_e2e_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L bridge
echo "== fuzz targets, 30 s each"
FUZZ_SECONDS=30 scripts/fuzz.sh
