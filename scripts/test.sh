#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole test suite twice from a fresh build: a normal build with
# warnings as errors, then under AddressSanitizer + UndefinedBehaviorSanitizer;
# then the reference documentation check and the fuzz targets.  The closing
# line counts passed, failed and skipped tests, and every skipped test is
# listed with its reason.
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
total_skipped=0
skip_reasons=()

# The reason a skipped test gave (ctest keeps every test's output in
# LastTest.log): its "SKIP: ..." line, the message after a GoogleTest
# "Skipped" line, else its last line of output.
skip_reason() {
  local log=$1 test=$2
  awk -v test="$test" '
    /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, "Test: ") + 6) == test {
      inside = 1; next
    }
    inside && /^<end of output>$/ { exit }
    inside && /^Output:$/ { out = 1; getline; next }
    inside && out && NF {
      if (gtest_next) { skip = $0; gtest_next = 0 }
      if ($0 ~ /: Skipped$/ && skip == "") gtest_next = 1
      if ($0 ~ /^SKIP: /) skip = $0
      last = $0
    }
    END {
      r = skip != "" ? skip : last
      sub(/^SKIP: */, "", r)
      print r == "" ? "no reason given" : r
    }
  ' "$log"
}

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
  # ctest counts a skipped test (exit code 77) among the passed ones there
  # and lists it under "The following tests did not run" as "NAME (Skipped)".
  local counts
  counts=$(sed -n 's/.* \([0-9][0-9]*\) tests failed out of \([0-9][0-9]*\).*/\1 \2/p' "$dir/ctest.log" | tail -n 1)
  local skipped=() test
  mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)$/\1/p' "$dir/ctest.log")
  for test in "${skipped[@]+"${skipped[@]}"}"; do
    skip_reasons+=("$name ${test%%  #*}: $(skip_reason "$dir/Testing/Temporary/LastTest.log" "$test")")
  done
  if [[ -n $counts ]]; then
    read -r f t <<<"$counts"
    total_failed=$((total_failed + f))
    total_skipped=$((total_skipped + ${#skipped[@]}))
    total_passed=$((total_passed + t - f - ${#skipped[@]}))
  else
    total_failed=$((total_failed + 1))
  fi
  # ctest shows a test's output only when it fails: print the interop
  # runners' case lines (one per case, then "N passed, N failed") here.
  local log
  for log in "$dir/interop/interop-selftest.log" "$dir/interop/interop-matrix.log" \
             "$dir/interop/interop-spdystream.log" "$dir/interop/interop-netty-get.log" \
             "$dir/interop/interop-netty-server.log"; do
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

# The HTML reference of the public header; any Doxygen warning (an
# undocumented public name among them) fails it.
echo "=== reference documentation ==="
if bash scripts/docs.sh build/test-docs; then
  total_passed=$((total_passed + 1))
else
  total_failed=$((total_failed + 1))
  status=1
fi

# Every fuzz target for a bounded time from its kept corpus (clang,
# libFuzzer, ASan + UBSan); any crash, leak, UB or hang fails the run.
echo "=== fuzz targets (${FUZZ_SECONDS:-30} s each) ==="
if FUZZ_BUILD_DIR=build/test-fuzz bash scripts/fuzz.sh; then
  total_passed=$((total_passed + 1))
else
  total_failed=$((total_failed + 1))
  status=1
fi

if ((${#skip_reasons[@]})); then
  echo "skipped:"
  printf '  %s\n' "${skip_reasons[@]}"
fi
# Both suites' ctest counts (each includes the end-to-end and interop
# runners), the documentation check and the fuzz stage, one each.
echo "suites: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit "$status"
