#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole-exchange tests (test_exchange) under valgrind memcheck, on
# demand.  Fails on any memory error or leak (definite, indirect or possible).
#
#   scripts/valgrind.sh                    test_exchange
#   VALGRIND_TESTS="test_exchange test_alloc_failure" scripts/valgrind.sh
#
# A plain (unsanitised) RelWithDebInfo build in build/valgrind is used:
# valgrind and AddressSanitizer cannot be combined.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/valgrind
tests=${VALGRIND_TESTS:-test_exchange}

# DWARF 4: the valgrind of Debian 12 does not read every DWARF 5 form.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-gdwarf-4 -DCMAKE_CXX_FLAGS=-gdwarf-4 \
  -DQUILEX_BUILD_BENCH=OFF -DQUILEX_BUILD_PROGRAMS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $tests

status=0
for t in $tests; do
  echo "=== valgrind: $t ==="
  start=$(date +%s)
  if ! valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite,indirect,possible \
        --errors-for-leak-kinds=definite,indirect,possible \
        --track-origins=yes --quiet \
        "$build/tests/$t" --gtest_brief=1; then
    echo "FAILED under valgrind: $t"
    status=1
  fi
  echo "$t: $(( $(date +%s) - start )) s under valgrind"
done
exit $status
