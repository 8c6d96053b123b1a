#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every fenced code block of the README must be valid: C blocks compile as
# C11 and C++ blocks as C++20 against the public headers (warnings are
# errors), shell blocks parse.  A block of any other language fails the test,
# so that a new kind of block gets a check too.
#   readme_blocks_test.sh README INCLUDE_DIR WORK_DIR CC CXX
set -euo pipefail
readme=$1 include=$2 work=$3 cc=$4 cxx=$5
rm -rf "$work"
mkdir -p "$work"
# Split the README into block-N.LANG files.
awk -v dir="$work" '
  /^```/ {
    if (!inside) {
      lang = substr($0, 4); gsub(/[ \t]/, "", lang)
      if (lang == "") lang = "none"
      n++; file = sprintf("%s/block-%02d.%s", dir, n, lang); inside = 1
      printf "" > file
      next
    }
    inside = 0; close(file); next
  }
  inside { print > file }
' "$readme"
fail=0 count=0
for f in "$work"/block-*; do
  [[ -e $f ]] || continue
  count=$((count + 1))
  lang=${f##*.}
  case $lang in
    c) cp "$f" "$f.c"
       "$cc" -std=c11 -Wall -Werror -I"$include" -c "$f.c" -o "$f.o" || fail=1 ;;
    cpp|c++) cp "$f" "$f.cc"
       "$cxx" -std=c++20 -Wall -Werror -I"$include" -c "$f.cc" -o "$f.o" || fail=1 ;;
    sh|bash) bash -n "$f" || fail=1 ;;
    *) echo "$(basename "$f"): no check for code blocks of language '$lang'"; fail=1 ;;
  esac
  if ((fail)); then echo "FAILED: $(basename "$f")"; cat -n "$f"; exit 1; fi
done
if ((count == 0)); then echo "no code blocks found in $readme"; exit 1; fi
echo "$count code blocks checked"
