#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# quilex-server against its floors, side by side in one run, with
# quilex-bench as the client; every figure is the median of 3 runs.
#
#   scripts/bench_server.sh BUILD_DIR      (programs built in Release)
#
# Prints "ROW|figure|value|floor|floor value|ratio|target|met" lines:
#   - small GETs (100 bytes, 8 connections x 25 streams, spdy/3.1 plain):
#     quilex-server (one worker per CPU) against the npm spdy-transport
#     server from interop/ driven by the same client, and 4 workers against
#     1 worker;
#   - bulk over one connection (16 x 16 MiB), plain TCP against a raw TCP
#     loopback transfer of the same bytes in 64 KiB writes, and TLS against
#     a raw TLS transfer with the same cipher;
#   - the server's memory per idle connection (RSS growth over 1,000 idle
#     SPDY connections).
# The client runs as 8 processes (one connection each) so that it is not
# the bottleneck of a server with several workers.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
srv=$build/programs/quilex-server
bench=$build/programs/quilex-bench
floor=$build/programs/tcp-floor
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root"
head -c 100 /dev/urandom >"$work/root/small"
head -c $((16 << 20)) /dev/urandom >"$work/root/bulk"

# start_server ARGS...: quilex-server on a free port; sets pid and port.
start_server() {
  rm -f "$work/port"
  "$srv" -q -p 0 --port-file "$work/port" "$@" "$work/root" 2>"$work/server.err" &
  pid=$!
  for _ in $(seq 200); do [[ -s "$work/port" ]] && break; sleep 0.05; done
  port=$(cat "$work/port")
}
stop_server() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}
median() { sort -g | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

# small_rps URL REQUESTS: the clients at once, one connection of 25 streams
# each; the requests of all of them over the wall time of the whole batch,
# from the first one's start to the last one's end (each prints its span on
# the system-wide monotonic clock; a sum of per-process rates would count
# the processes that finish early as if they had run the whole time).  One
# quilex-bench process tops out near 25,000 requests per second, below
# what 4 workers serve, so 8 of them keep the client from being what is
# measured.
clients=8
small_rps() {
  local url=$1 n=$2 i
  for i in $(seq "$clients"); do
    "$bench" -n "$((n / clients))" -c 1 -m 25 "$url" >"$work/small$i.txt" &
  done
  wait
  cat "$work"/small*.txt | awk '
    /^requests /{n+=$2}
    /^span /{if (first == "" || $2 < first) first=$2; if ($3 > last) last=$3}
    END{printf "%.0f\n", (last > first) ? n / (last - first) : 0}'
}

# bulk_mbps URL: 16 x 16 MiB over one connection, MB/s of DATA payload.
bulk_mbps() {
  "$bench" -n 16 -c 1 -m 16 "$1" >"$work/bulk.txt"
  awk '/^requests  /{for(i=1;i<=NF;i++) if($i=="in") t=$(i+1)}
       /^payload bytes/{b=$3} END{printf "%.1f\n", b/t/1e6}' "$work/bulk.txt"
}

row() {  # figure value unit floor floor_value target(>=x)
  local ratio
  ratio=$(awk -v a="$2" -v b="$5" 'BEGIN{printf "%.2f", (b>0)?a/b:0}')
  local met
  met=$(awk -v r="$ratio" -v t="$6" 'BEGIN{print (r>=t)?"met":"missed"}')
  echo "ROW|$1|$2 $3|$4|$5 $3|${ratio}x|>=${6}x|$met"
}

cores=$(nproc)
small=20000

# The npm spdy-transport server.
peer=
if [[ -d "$root/interop/node_modules/spdy-transport" ]] && command -v node >/dev/null; then
  node "$root/interop/peer-server.js" --port 0 --version 3.1 --lifetime 600000 \
    >"$work/peer.out" 2>"$work/peer.err" &
  peer=$!
  for _ in $(seq 200); do grep -q LISTENING "$work/peer.out" && break; sleep 0.05; done
  pport=$(awk '/LISTENING/{print $2; exit}' "$work/peer.out")
  peer_rps=$(for _ in 1 2 3; do small_rps "http://127.0.0.1:$pport/bytes/100" 8000; done | median)
  kill "$peer"; wait "$peer" 2>/dev/null || true
else
  peer_rps=0
fi

start_server --no-tls --workers 1
w1=$(for _ in 1 2 3; do small_rps "http://127.0.0.1:$port/small" $small; done | median)
stop_server
start_server --no-tls --workers 4
w4=$(for _ in 1 2 3; do small_rps "http://127.0.0.1:$port/small" $small; done | median)
stop_server
start_server --no-tls
wall=$(for _ in 1 2 3; do small_rps "http://127.0.0.1:$port/small" $small; done | median)

bulk_plain=$(for _ in 1 2 3; do bulk_mbps "http://127.0.0.1:$port/bulk"; done | median)
floor_plain=$(for _ in 1 2 3; do "$floor" $((256 << 20)) | awk '{print $4}'; done | median)

# Memory per idle connection: 1,000 connections that each send SETTINGS
# (so that a session exists) and then nothing.
idle_rss=$(python3 - "$pid" "$port" <<'EOF'
import socket, struct, sys, time
pid, port = int(sys.argv[1]), int(sys.argv[2])
def rss():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
settings = struct.pack(">HHII", 0x8003, 4, 4, 0)
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(20)]
for s in socks:
    s.sendall(settings)
time.sleep(0.5)
before = rss()
more = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
for s in more:
    s.sendall(settings)
time.sleep(2.0)
after = rss()
print((after - before) // 1000)
EOF
)
stop_server

start_server --write-cert "$work/cert.pem"
bulk_tls=$(for _ in 1 2 3; do bulk_mbps "https://127.0.0.1:$port/bulk"; done | median)
stop_server
floor_tls=$(for _ in 1 2 3; do "$floor" $((256 << 20)) --tls | awk '{print $4}'; done | median)
cipher=$("$floor" 1048576 --tls | awk '{print $5}')

row "server small GETs ($cores workers)" "$wall" "req/s" "npm spdy-transport server" "$peer_rps" 20
row "server small GETs (4 workers)" "$w4" "req/s" "1 worker" "$w1" 3
row "server bulk, plain, 1 connection" "$bulk_plain" "MB/s" "raw TCP loopback" "$floor_plain" 1.0
row "server bulk, TLS, 1 connection" "$bulk_tls" "MB/s" "raw TLS ($cipher)" "$floor_tls" 0.8
echo "ROW|server RSS per idle connection|$idle_rss B|-|-|-|-|-"
echo "cores: $cores" >&2
