#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the interoperability matrix (run.js) when its peers are installed;
# exits 77 (skipped) when node or the npm packages are missing.
#   interop/run.sh --server build/programs/quilex-server --get build/programs/quilex-get
#   interop/run.sh --self-test
set -u
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node not found"
  exit 77
fi
if [[ ! -f $here/node_modules/spdy-transport/package.json || ! -f $here/node_modules/spdy/package.json ]]; then
  echo "SKIP: the peers are not installed (run: cd interop && npm ci)"
  exit 77
fi
exec node "$here/run.js" "$@"
