#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the manual pages:
#  - every long option printed by a program's --help appears in its page
#    (a new option needs its paragraph);
#  - the committed roff page equals what scdoc makes from its source
#    (footer date aside), when scdoc is installed;
#  - groff renders each page without a warning, when groff is installed.
#   check_man.sh MAN_DIR PROGRAM...
# Each program's page is man/NAME.1, NAME being the program's file name.
set -uo pipefail
dir=$1
shift
fail=0
for bin in "$@"; do
  page=$(basename "$bin")
  src=$dir/$page.1.scd
  for opt in $("$bin" --help 2>&1 | grep -oE -- '--[a-z][a-z0-9-]*(\.[0-9]+)?' | sort -u); do
    if ! grep -q -- "\*$opt\*" "$src"; then
      echo "$page: option $opt (from --help) is not described in man/$page.1.scd"
      fail=1
    fi
  done
  if command -v scdoc >/dev/null; then
    if ! diff <(scdoc <"$src" | grep -v '^\.TH') <(grep -v '^\.TH' "$dir/$page.1") >/dev/null; then
      echo "$page: man/$page.1 is out of date: regenerate it with"
      echo "  scdoc < man/$page.1.scd > man/$page.1"
      fail=1
    fi
  fi
  if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$dir/$page.1" 2>&1)
    if [[ -n $warnings ]]; then
      echo "$page: groff warnings:"; echo "$warnings"; fail=1
    fi
  fi
done
((fail == 0)) && echo "manual pages ok"
exit "$fail"
