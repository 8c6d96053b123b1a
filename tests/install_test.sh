#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a scratch prefix, then builds a C consumer
# against it twice: through pkg-config and through find_package(quilex).
set -euo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work/consumer"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cat > "$work/consumer/main.c" <<'C'
#include <quilex/quilex.h>
#include <stdio.h>
#include <string.h>
int main(void) {
  printf("quilex %s\n", quilex_version());
  if (strcmp(quilex_strerror(QUILEX_ERR_NO_MEMORY), "Out of memory") != 0) {
    fprintf(stderr, "unexpected message: %s\n",
            quilex_strerror(QUILEX_ERR_NO_MEMORY));
    return 1;
  }
  return 0;
}
C
export PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name quilex.pc)")
cc -std=c11 -Wall -Werror "$work/consumer/main.c" -o "$work/consumer/pc" \
   $(pkg-config --cflags --libs quilex)
LD_LIBRARY_PATH=$(pkg-config --variable=libdir quilex) "$work/consumer/pc"
# The installed C++ wrapper is usable on its own (header-only, C++20).
cat > "$work/consumer/wrapper.cc" <<'CXX'
#include <quilex/quilex.hpp>
#include <cstdio>
#include <cstring>
int main() {
  quilex::GzipDecoder decoder;
  if (decoder.init() != 0) return 1;
  if (std::strcmp(quilex::error_message(QUILEX_ERR_GZIP), "Gzip error") != 0) {
    return 1;
  }
  std::printf("quilex.hpp ok\n");
  return 0;
}
CXX
c++ -std=c++20 -Wall -Werror "$work/consumer/wrapper.cc" \
    -o "$work/consumer/wrapper" $(pkg-config --cflags --libs quilex)
LD_LIBRARY_PATH=$(pkg-config --variable=libdir quilex) "$work/consumer/wrapper"
cat > "$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(quilex REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE quilex::quilex)
CM
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
"$work/consumer/build/consumer"
echo "install consumers ok"
