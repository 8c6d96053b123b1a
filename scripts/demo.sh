#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job, end to end: installs what is missing, builds everything,
# starts quilex-server on 127.0.0.1 over TLS with a freshly generated
# certificate, serving a sample directory, fetches several files at once over
# one SPDY connection with quilex-get (a progress bar shows when this runs in
# a terminal), checks the downloads, prints the server's access log, and
# stops the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build=build/demo
echo "== building (Release) in $build"
# Quiet while it works; on failure the configure or compiler messages are
# shown, since they are what the user needs to see.
mkdir -p "$build"
build_log=$build/build.log
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DQUILEX_BUILD_TESTS=OFF -DQUILEX_BUILD_BENCH=OFF &&
       cmake --build "$build" -j "$(nproc)"; } >"$build_log" 2>&1; then
  cat "$build_log"
  echo "== the build failed (messages above, also in $build_log)"
  exit 1
fi
server_bin=$build/programs/quilex-server
get_bin=$build/programs/quilex-get
if [[ -x $build/programs/quilex-demo ]]; then
  "$build/programs/quilex-demo"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quilex-demo.XXXXXX")
server_pid=""
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A small site: a page, its style sheet, a text, some JSON, a large file.
site=$work/site
mkdir -p "$site/docs" "$work/downloads"
cat >"$site/index.html" <<'HTML'
<!doctype html>
<html><head><link rel="stylesheet" href="style.css"><title>quilex</title></head>
<body><h1>Served over SPDY by quilex-server</h1></body></html>
HTML
printf 'body { font-family: sans-serif; }\nh1 { color: #246; }\n' >"$site/style.css"
printf '{"name": "quilex", "protocols": ["spdy/3.1", "spdy/3", "spdy/2"]}\n' >"$site/docs/info.json"
for i in $(seq 1 2000); do echo "line $i: SPDY multiplexes many streams over one connection"; done >"$site/docs/notes.txt"
gzip -9 -k "$site/docs/notes.txt"   # sent instead of notes.txt to clients that accept gzip
head -c $((24 * 1024 * 1024)) /dev/urandom >"$site/archive.bin"

echo "== starting quilex-server"
"$server_bin" --address 127.0.0.1 --port 0 --port-file "$work/port" \
  --write-cert "$work/cert.pem" "$site" >"$work/access.log" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 200); do
  [[ -s $work/port ]] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then cat "$work/server.err"; exit 1; fi
  sleep 0.05
done
[[ -s $work/port ]] || { echo "the server did not start"; cat "$work/server.err"; exit 1; }
port=$(cat "$work/port")
sed 's/^/   /' "$work/server.err"
base=https://127.0.0.1:$port

echo "== quilex-get: five files at once over one connection"
# The certificate the server generated is trusted explicitly; the rate limit
# only makes the transfer last long enough to watch the progress bar.
set +e
"$get_bin" --cacert "$work/cert.pem" --compressed --limit-rate 16M \
  -O --output-dir "$work/downloads" \
  "$base/index.html" "$base/style.css" "$base/docs/info.json" \
  "$base/docs/notes.txt" "$base/archive.bin"
status=$?
set -e

echo "== checking the downloads against the originals"
ok=1
for f in index.html style.css docs/info.json docs/notes.txt archive.bin; do
  name=$(basename "$f")
  if cmp -s "$site/$f" "$work/downloads/$name"; then
    printf '   %-12s identical (%s bytes)\n' "$name" "$(stat -c %s "$site/$f")"
  else
    printf '   %-12s DIFFERS\n' "$name"; ok=0
  fi
done

echo "== server access log"
sed 's/^/   /' "$work/access.log"

echo "== stopping the server"
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
sed -n '/received\|stopped/s/^/   /p' "$work/server.err"

if [[ $status -ne 0 || $ok -ne 1 ]]; then
  echo "demo FAILED"
  exit 1
fi
echo "demo OK"
