#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the HTML reference of the public header with Doxygen into
# build/docs/html (or $1/html).  Any warning fails the run: every public
# function, type, callback slot, option and error code must carry its own
# doc comment.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${1:-build/docs}
if ! command -v doxygen >/dev/null; then
  echo "doxygen not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mkdir -p "$out"
log="$out/doxygen-warnings.log"
# The Doxyfile's paths are relative to the root; the output goes to $out.
if ! (cat docs/Doxyfile; echo "OUTPUT_DIRECTORY = $out"; echo "WARN_LOGFILE = $log") |
     doxygen - >/dev/null || [[ -s $log ]]; then
  echo "doxygen: warnings in the public header's documentation:" >&2
  cat "$log" >&2
  exit 1
fi
echo "reference: $out/html/index.html"
