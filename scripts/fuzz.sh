#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs each
# one for a bounded time from its kept corpus (fuzz/corpus/<name>) with the
# SPDY token dictionary (fuzz/spdy.dict).  Fails on any crash, leak,
# undefined behaviour, timeout or out-of-memory; the offending input is left
# in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh                      every target, 30 s each
#   FUZZ_SECONDS=600 scripts/fuzz.sh     longer runs (locally: hours are fine)
#   FUZZ_TARGETS="fuzz_gzip" scripts/fuzz.sh   only some targets
#   FUZZ_JOBS=8 scripts/fuzz.sh          parallel fuzzing processes per target
#   FUZZ_TIMEOUT=N                       seconds one input may take (30)
#   FUZZ_PARALLEL=N                      targets run at once (default: CPUs, at most 4)
#
# New inputs found during a run go to build/fuzz/corpus-work/<name>, never
# into the repository; to refresh the kept seeds run fuzz/make_corpus.sh.
# Replaying one input: build/fuzz/fuzz/<target> <file>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${FUZZ_SECONDS:-30}
# One input runs in milliseconds; the generous limit keeps a loaded machine
# from reporting a slow run as a hang while a real hang is still caught.
timeout=${FUZZ_TIMEOUT:-30}
jobs=${FUZZ_JOBS:-1}
build=${FUZZ_BUILD_DIR:-build/fuzz}
all_targets="fuzz_npn fuzz_gzip fuzz_frame_control fuzz_header_block"
all_targets+=" fuzz_session_recv fuzz_session_pair fuzz_request_path fuzz_proxy_protocol"
all_targets+=" fuzz_http1"
targets=${FUZZ_TARGETS:-$all_targets}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILEX_WERROR=ON \
  -DQUILEX_BUILD_FUZZ=ON -DQUILEX_BUILD_TESTS=OFF -DQUILEX_BUILD_BENCH=OFF \
  -DQUILEX_BUILD_PROGRAMS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

build=$(cd "$build" && pwd)
dict="$root/fuzz/spdy.dict"
mkdir -p "$build/artifacts"
parallel=()
if ((jobs > 1)); then
  parallel=(-jobs="$jobs" -workers="$jobs")
fi
# Targets run side by side, up to FUZZ_PARALLEL at a time (default: one per
# CPU, at most 4): each has its time to itself on a core, so the stage takes
# a fraction of the sum of their times.
parallel_targets=${FUZZ_PARALLEL:-$(nproc)}
((parallel_targets > 4)) && parallel_targets=4
((parallel_targets < 1)) && parallel_targets=1

run_target() {
  local t=$1 name=${1#fuzz_}
  local seeds="$root/fuzz/corpus/$name"
  local work="$build/corpus-work/$name"
  local rundir="$build/artifacts/$name.run"
  mkdir -p "$work" "$seeds" "$rundir"
  rm -f "$rundir"/fuzz-*.log "$build/artifacts/$name.rc"
  # The scratch directory comes first: libFuzzer adds new inputs to it.
  # Run from a directory of the target's own: parallel jobs write
  # fuzz-N.log there.
  if (cd "$rundir" && "$build/fuzz/$t" -max_total_time="$seconds" \
      -timeout="$timeout" -rss_limit_mb=2048 -max_len=65536 -dict="$dict" \
      "${parallel[@]+"${parallel[@]}"}" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" \
      "$work" "$seeds") >"$build/artifacts/$name.log" 2>&1; then
    echo 0 >"$build/artifacts/$name.rc"
  else
    echo $? >"$build/artifacts/$name.rc"
  fi
}

running=0
for t in $targets; do
  run_target "$t" &
  running=$((running + 1))
  if ((running >= parallel_targets)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

status=0
for t in $targets; do
  name=${t#fuzz_}
  echo "=== $t: ${seconds}s ==="
  if [[ "$(cat "$build/artifacts/$name.rc" 2>/dev/null)" != 0 ]]; then
    echo "FAILED: $t (log: $build/artifacts/$name.log)"
    tail -n 40 "$build/artifacts/$name.log" "$build/artifacts/$name.run"/fuzz-*.log 2>/dev/null |
      tail -n 60
    status=1
  else
    grep -h -E '^stat::(number_of_executed_units|peak_rss_mb)' \
      "$build/artifacts/$name.log" "$build/artifacts/$name.run"/fuzz-*.log 2>/dev/null || true
  fi
done
exit $status
