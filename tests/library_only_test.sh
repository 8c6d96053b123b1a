#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packager's build: the library alone, on a machine where GoogleTest,
# Google Benchmark, OpenSSL and libevent are not found (find_package is
# told to find none of them).  It must configure, build and install the
# headers, both libraries, the pkg-config file and the CMake package, and
# nothing else.
#   library_only_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUILEX_BUILD_TESTS=OFF -DQUILEX_BUILD_BENCH=OFF -DQUILEX_BUILD_PROGRAMS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j 2 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
fail=0
for f in include/quilex/quilex.h include/quilex/quilex.hpp lib/libquilex.a \
         lib/pkgconfig/quilex.pc lib/cmake/quilex/quilexConfig.cmake; do
  # lib may be lib64 or lib/<triplet> on some systems.
  if [[ ! -e $work/prefix/$f ]] &&
     ! find "$work/prefix" -path "*/${f#lib/}" | grep -q .; then
    echo "missing from the install: $f"; fail=1
  fi
done
if ! find "$work/prefix" -name 'libquilex.so.*' | grep -q .; then
  echo "missing from the install: libquilex.so"; fail=1
fi
if [[ -d $work/prefix/bin ]] && [[ -n $(ls -A "$work/prefix/bin") ]]; then
  echo "programs installed although QUILEX_BUILD_PROGRAMS=OFF:"; ls "$work/prefix/bin"; fail=1
fi
if grep -qi 'gtest\|benchmark' "$work/build/build.ninja"; then
  echo "the library-only build refers to GoogleTest or Benchmark"; fail=1
fi
exit "$fail"
