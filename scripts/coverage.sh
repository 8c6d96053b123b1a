#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line and branch coverage of lib/ by the whole test suite.
#
#   scripts/coverage.sh            build (build/coverage), run ctest, print
#                                  the per-file table and the totals
#   COVERAGE_HTML=1 scripts/coverage.sh   also write build/coverage/html/index.html
#
# The build uses g++ with --coverage -O0 (the QUILEX_COVERAGE option); the
# figures come from gcovr over lib/ only.  Branches that the compiler adds
# for exception unwinding are not counted (the library is built without
# exceptions; only inlined standard-library code could add them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/coverage

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUILEX_COVERAGE=ON -DQUILEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
find "$build" -name '*.gcda' -delete
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 900 \
  || echo "warning: some tests failed; coverage is still reported" >&2

args=(--root "$root" --filter "$root/lib/" --object-directory "$build"
      --exclude-unreachable-branches --exclude-throw-branches)
echo "=== line and branch coverage of lib/ ==="
gcovr "${args[@]}" --branches --sort-percentage --print-summary \
  --txt "$build/branches.txt" >/dev/null
gcovr "${args[@]}" --sort-percentage --print-summary --txt "$build/lines.txt" \
  | tail -n 3
echo "--- per file: lines ---"
sed -n '4,$p' "$build/lines.txt" | head -n -3
echo "--- per file: branches ---"
sed -n '4,$p' "$build/branches.txt" | head -n -3
if [[ ${COVERAGE_HTML:-0} == 1 ]]; then
  mkdir -p "$build/html"
  gcovr "${args[@]}" --html-details "$build/html/index.html"
  echo "html report: $build/html/index.html"
fi
