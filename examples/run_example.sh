#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs an example program against a server and checks what it got.
#   run_example.sh client CLIENT QUILEX_SERVER      (each protocol version)
#   run_example.sh server EXAMPLE_SERVER QUILEX_GET EXAMPLE_CLIENT
#   run_example.sh push EXAMPLE_PUSH EXAMPLE_CLIENT
# Servers listen on a free loopback port, announced through a port file;
# every server started is ended by its PID.
set -euo pipefail
mode=$1; shift
work=$(mktemp -d "${TMPDIR:-/tmp}/quilex-example.XXXXXX")
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server in the background and waits for its port file (a whole
# line), or for the server to die.  Sets $port.
start_server() {
  "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 400); do
    if [[ -s $work/port ]] && [[ $(tail -c 1 "$work/port") == "" ]]; then
      port=$(head -n 1 "$work/port")
      return 0
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.025
  done
  echo "the server did not start:"; cat "$work/server.err"; exit 1
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  rm -f "$work/port"
}

expect_same() {  # expected-file actual-file what
  if ! cmp -s "$1" "$2"; then
    echo "FAIL: $3"; echo "expected:"; cat "$1"; echo "got:"; cat "$2"; exit 1
  fi
  echo "ok: $3"
}

case $mode in
  client)
    client=$1 server=$2
    mkdir -p "$work/site"
    head -c 300000 /dev/urandom >"$work/site/big.bin"  # several windows' worth
    printf 'a small file\n' >"$work/site/small.txt"
    for proto in spdy/2 spdy/3 spdy/3.1; do
      start_server "$server" --no-tls --proto "$proto" --port 0 \
        --port-file "$work/port" -q "$work/site"
      for f in small.txt big.bin; do
        "$client" 127.0.0.1 "$port" "/$f" "$proto" >"$work/got" 2>"$work/err" ||
          { echo "FAIL: $proto /$f exited $?"; cat "$work/err"; exit 1; }
        expect_same "$work/site/$f" "$work/got" "$proto /$f"
      done
      # A missing file: the status is reported and the exit code says so.
      if "$client" 127.0.0.1 "$port" /missing "$proto" >/dev/null 2>"$work/err"; then
        echo "FAIL: $proto /missing exited 0"; exit 1
      fi
      grep -q '^status: 404' "$work/err" || { echo "FAIL: no 404"; cat "$work/err"; exit 1; }
      stop_server
    done
    ;;
  server)
    server=$1 get=$2 client=$3
    printf 'hello from the quilex example server\n' >"$work/expected"
    for proto in spdy/2 spdy/3 spdy/3.1; do
      start_server "$server" "$work/port" "$proto"
      "$get" -s --no-tls --proto "$proto" -o "$work/got" "http://127.0.0.1:$port/"
      expect_same "$work/expected" "$work/got" "quilex-get $proto"
      "$client" 127.0.0.1 "$port" / "$proto" >"$work/got" 2>/dev/null
      expect_same "$work/expected" "$work/got" "example client $proto"
      stop_server
    done
    ;;
  push)
    push=$1 client=$2
    start_server "$push" "$work/port"
    "$client" 127.0.0.1 "$port" / >"$work/got" 2>"$work/err" ||
      { echo "FAIL: client exited $?"; cat "$work/err"; exit 1; }
    grep -q '<h1>pushed</h1>' "$work/got" || { echo "FAIL: no page"; exit 1; }
    grep -qx 'pushed: /style.css' "$work/err" ||
      { echo "FAIL: no push reported"; cat "$work/err"; exit 1; }
    echo "ok: page and pushed style sheet"
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
