#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates the kept seed corpora (fuzz/corpus/<target>/) from frames and
# streams the library itself packs.  Run after a wire-format change and
# commit the result; keep the seeds few and small.  The corpora of the
# programs' parsers (http1, proxy_protocol) are written by hand and left as
# they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILEX_BUILD_FUZZ=ON \
  -DQUILEX_BUILD_TESTS=OFF -DQUILEX_BUILD_BENCH=OFF \
  -DQUILEX_BUILD_PROGRAMS=OFF >/dev/null
cmake --build "$build" --target fuzz_make_corpus
generated="frame_control gzip header_block npn request_path session_recv session_pair"
for t in $generated; do rm -rf "fuzz/corpus/$t"; done
"$build/fuzz/fuzz_make_corpus" fuzz/corpus
find fuzz/corpus -type f | wc -l | xargs echo "seeds written:"
