#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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

total_passed=0
total_failed=0

run_suite() {
  local name=$1; shift
  local dir="build/test-$name"
  echo "=== $name build ==="
  rm -rf "$dir"
  # (Called in an || list, where set -e does not apply: check each step.)
  if ! cmake -S . -B "$dir" -G Ninja -DQUILEX_WERROR=ON "$@" >/dev/null ||
     ! cmake --build "$dir" -j "$jobs"; then
    echo "FAILED: $name build"
    total_failed=$((total_failed + 1))
    return 1
  fi
  echo "=== $name tests ==="
  local rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 \
    2>&1 | tee "$dir/ctest.log" || rc=$?
  # "N% tests passed, F tests failed out of T" -> totals for the last line.
  local counts
  counts=$(sed -n 's/.* \([0-9][0-9]*\) tests failed out of \([0-9][0-9]*\).*/\1 \2/p' "$dir/ctest.log" | tail -n 1)
  if [[ -n $counts ]]; then
    read -r f t <<<"$counts"
    total_failed=$((total_failed + f))
    total_passed=$((total_passed + t - f))
  else
    total_failed=$((total_failed + 1))
  fi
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

status=0
run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILEX_SANITIZE=ON -DQUILEX_BUILD_BENCH=OFF || status=1

# Every fuzz target for a bounded time from its kept corpus (clang,
# libFuzzer, ASan + UBSan); any crash, leak, UB or hang fails the run.
echo "=== fuzz targets (${FUZZ_SECONDS:-30} s each) ==="
if FUZZ_BUILD_DIR=build/test-fuzz bash scripts/fuzz.sh; then
  total_passed=$((total_passed + 1))
else
  total_failed=$((total_failed + 1))
  status=1
fi

# Both suites' ctest counts (each includes the end-to-end and interop
# runners) and the fuzz stage as one.
echo "suites: $total_passed passed, $total_failed failed"
exit "$status"
