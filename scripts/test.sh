#!/usr/bin/env bash
# Runs the whole test suite twice from a fresh build: a normal build with
# warnings as errors, then under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

# The interoperability peers are node programs with a committed lock file.
if [[ -f interop/package-lock.json ]]; then
  (cd interop && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run_suite() {
  local name=$1; shift
  local dir="build/test-$name"
  echo "=== $name build ==="
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja -DQUILEX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests ==="
  local rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 || rc=$?
  # ctest shows a test's output only when it fails: print the interop
  # runners' case lines (one per case, then "N passed, N failed") here.
  local log
  for log in "$dir/interop/interop-selftest.log" "$dir/interop/interop-matrix.log"; do
    if [[ -s $log ]]; then
      echo "=== $name interop: $(basename "$log" .log) ==="
      cat "$log"
    fi
  done
  return "$rc"
}

run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILEX_SANITIZE=ON -DQUILEX_BUILD_BENCH=OFF

# Every fuzz target for a bounded time from its kept corpus (clang,
# libFuzzer, ASan + UBSan); any crash, leak, UB or hang fails the run.
echo "=== fuzz targets (${FUZZ_SECONDS:-30} s each) ==="
FUZZ_BUILD_DIR=build/test-fuzz bash scripts/fuzz.sh
