#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Go peer (peer.go, on Debian's golang-github-docker-spdystream-dev,
# offline: GOPATH mode over /usr/share/gocode) and runs its cases against
# quilex-kube-stream on a loopback port.  Exits 77 (skipped) when Go or the
# library's source is missing.
#   interop/spdystream/run.sh --kube-stream build/programs/quilex-kube-stream \
#       --build-dir build/interop [--log FILE]
#   interop/spdystream/run.sh --upgrade-example build/examples/example_upgrade \
#       --build-dir build/interop
#   interop/spdystream/run.sh --server build/programs/quilex-server \
#       --build-dir build/interop
set -u
here=$(cd "$(dirname "$0")" && pwd)
kube="" example="" server="" build="" log=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --kube-stream) kube=$2; shift 2 ;;
    --upgrade-example) example=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    *) echo "usage: $0 --kube-stream PATH --build-dir DIR [--log FILE]" >&2; exit 2 ;;
  esac
done
[[ (-n $kube || -n $example || -n $server) && -n $build ]] || { echo "usage: $0 --kube-stream PATH --build-dir DIR" >&2; exit 2; }
gopath=/usr/share/gocode
if ! command -v go >/dev/null 2>&1; then
  echo "SKIP: go not found"
  exit 77
fi
if [[ ! -f $gopath/src/github.com/moby/spdystream/connection.go ]]; then
  echo "SKIP: the spdystream source is not installed (golang-github-docker-spdystream-dev)"
  exit 77
fi
mkdir -p "$build/spdystream-peer"
work=$(mktemp -d "${TMPDIR:-/tmp}/quilex-spdystream.XXXXXX")
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

peer=$build/spdystream-peer/peer
if ! (cd "$here" && GO111MODULE=off GOPATH=$gopath GOFLAGS= GOPROXY=off \
      GOCACHE=$build/spdystream-peer/cache go build -o "$peer" peer.go); then
  echo "FAIL: the Go peer does not build"
  exit 1
fi

if [[ -n $example ]]; then
  "$example" "$work/port" >"$work/server.log" 2>&1 &
  peer_args=(-echo)
elif [[ -n $server ]]; then
  mkdir -p "$work/root"
  "$server" --no-tls --port 0 --port-file "$work/port" --workers 1 --root "$work/root" \
    >"$work/server.log" 2>&1 &
  peer_args=(-server)
else
  "$kube" --no-tls --port 0 --port-file "$work/port" --allow-exec >"$work/server.log" 2>&1 &
  peer_args=()
fi
server_pid=$!
for _ in $(seq 200); do
  [[ -s $work/port ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -s $work/port ]]; then
  echo "FAIL: the server did not start"; cat "$work/server.log"; exit 1
fi
"$peer" "${peer_args[@]}" -addr "127.0.0.1:$(cat "$work/port")" | tee "$work/peer.out"
rc=${PIPESTATUS[0]}
[[ -n $log ]] && cp "$work/peer.out" "$log"
# The example ends by itself when the client closes.
[[ -n $example ]] || kill "$server_pid"
wait "$server_pid"
src=$?
server_pid=""
if [[ $src -ne 0 ]]; then
  echo "FAIL: the server exited with $src"; cat "$work/server.log"; exit 1
fi
[[ $rc -eq 0 ]] || cat "$work/server.log"
exit "$rc"
