#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in Release and runs all of them, then prints one
# table: figure, floor, ratio, target, met/missed.  Every figure is a ratio
# to a floor measured in the same run by the same program.
#
#   scripts/bench.sh            default sizes (a few minutes)
#   scripts/bench.sh --full     the full workloads (100,000 requests,
#                               1,000,000 DATA frames for the many-streams
#                               figure)
#
# Environment: QUILEX_BENCH_BUILD (build directory, default build-bench/),
# QUILEX_BENCH_ONLY (space-separated subset of: session memory codec send
# recv cxx_wrapper kube server).  kube (scripts/bench_kube.py: kubectl exec and
# port-forward against quilex-kube-stream) needs kubectl, nginx and curl and
# is left out without them.  proxy (scripts/bench_proxy.py: quilex-bench
# through quilex-server --proxy to nginx, against wrk straight to it; memory
# over 100,000 proxied requests) needs nginx and wrk.  "server" is
# quilex-server against the npm spdy-transport server and raw TCP/TLS floors
# (scripts/bench_server.sh).  "get" is quilex-get against curl on a 1 GiB
# file and forty 1 MiB files from one quilex-server, plain and TLS
# (scripts/bench_get.py; needs curl).  "http" is every HTTP/1.1 target against nginx in one run
# (scripts/bench_http.py; needs nginx and wrk): wrk -c100 on 100 B, 16 KiB
# and 16 MiB files, plain and TLS, 206 ranges and 304 answers, with 3
# workers on each side on the same cores, each also as the servers' CPU
# time per request; system calls per request (with strace); idle
# keep-alive connection memory; and quilex-bench small GETs over SPDY with
# --metrics on against off.  Raw outputs stay in $QUILEX_BENCH_BUILD/bench-results/.
#
# Wall-clock figures on a busy machine are noisy (each session benchmark is
# repeated three times and the median is used).  For reproducible ratios
# count instructions instead, e.g.
#   valgrind --tool=callgrind --toggle-collect='*BM_rate*' \
#     build-bench/bench/bench_session --fixed_iterations=1 --requests=2000 \
#     --benchmark_filter='rate'
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILEX_BENCH_BUILD:-$root/build-bench}
full=()
if [[ "${1:-}" == "--full" ]]; then full=(--full); fi
only=${QUILEX_BENCH_ONLY:-session memory codec send recv cxx_wrapper kube proxy server get http}
kube=0
if [[ " $only " == *" kube "* ]]; then
  only=${only//kube/}
  command -v kubectl >/dev/null && command -v curl >/dev/null && kube=1
fi
proxy=0
if [[ " $only " == *" proxy "* ]]; then
  only=${only//proxy/}
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] && command -v wrk >/dev/null && proxy=1
fi

get=0
if [[ " $only " == *" get "* ]]; then
  only=${only//get/}
  command -v curl >/dev/null && get=1
fi

http=0
if [[ " $only " == *" http "* ]]; then
  only=${only//http/}
  { command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]]; } && command -v wrk >/dev/null && http=1
fi

programs=OFF
if [[ " $only " == *" server "* ]]; then programs=ON; fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUILEX_BUILD_TESTS=OFF -DQUILEX_BUILD_PROGRAMS=$programs >/dev/null
targets=()
for b in $only; do
  if [[ "$b" == server ]]; then
    targets+=(quilex-server quilex-bench tcp-floor)
  else
    targets+=("bench_$b")
  fi
done
if ((${#targets[@]})); then cmake --build "$build" --target "${targets[@]}"; fi
if ((kube)); then
  # The programs, in a build of their own: the one above leaves them out.
  cmake -S "$root" -B "$build/kube" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUILEX_BUILD_TESTS=OFF -DQUILEX_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build/kube" --target quilex-kube-stream
fi
if ((proxy || get || http)); then
  cmake -S "$root" -B "$build/proxy" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUILEX_BUILD_TESTS=OFF -DQUILEX_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build/proxy" --target quilex-server quilex-bench quilex-get
fi

out=$build/bench-results
mkdir -p "$out"
echo "cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  $(date -u +%FT%TZ)" | tee "$out/machine.txt"

for b in $only; do
  echo "== bench_$b" >&2
  args=()
  if [[ "$b" == session ]]; then args=("${full[@]}"); fi
  if [[ "$b" == server ]]; then
    bash "$root/scripts/bench_server.sh" "$build" >"$out/$b.txt" 2>"$out/$b.err" || {
      echo "bench_server.sh failed; see $out/$b.err" >&2
      exit 1
    }
    continue
  fi
  "$build/bench/bench_$b" "${args[@]}" >"$out/$b.txt" 2>"$out/$b.err" || {
    echo "bench_$b failed; see $out/$b.err" >&2
    exit 1
  }
done

if ((kube)); then
  echo "== kube" >&2
  python3 "$root/scripts/bench_kube.py" "$build/kube/programs/quilex-kube-stream" "$out" \
    >"$out/kube.txt" 2>"$out/kube.err" || {
    echo "kube figures failed; see $out/kube.err" >&2
    exit 1
  }
  only="$only kube"
fi

if ((proxy)); then
  echo "== proxy" >&2
  python3 "$root/scripts/bench_proxy.py" "$build/proxy/programs/quilex-server" \
    "$build/proxy/programs/quilex-bench" >"$out/proxy.txt" 2>"$out/proxy.err" || {
    echo "proxy figures failed; see $out/proxy.err" >&2
    exit 1
  }
  only="$only proxy"
fi

if ((get)); then
  echo "== get" >&2
  python3 "$root/scripts/bench_get.py" "$build/proxy/programs/quilex-server" \
    "$build/proxy/programs/quilex-get" >"$out/get.txt" 2>"$out/get.err" || {
    echo "get figures failed; see $out/get.err" >&2
    exit 1
  }
  only="$only get"
fi

if ((http)); then
  echo "== http" >&2
  python3 "$root/scripts/bench_http.py" "$build/proxy/programs/quilex-server" \
    "$build/proxy/programs/quilex-bench" >"$out/http.txt" 2>"$out/http.err" || {
    echo "http figures failed; see $out/http.err" >&2
    exit 1
  }
  only="$only http"
fi

# One row per figure.  session and memory print "ROW|figure|value|floor|
# floor value|ratio|target|met" lines; the older benchmarks print a summary
# table after their Google Benchmark output, read here column by column.
{
  for b in $only; do
    f=$out/$b.txt
    case $b in
      session|memory|kube|proxy|server|get|http)
        grep '^ROW|' "$f" | cut -d'|' -f2- ;;
      codec)
        # figure  figure-ns  zlib-ns  ratio  target  raw-ns  ratio
        awk '/^figure \(per call\)/{t=1;next} t&&NF==7{
               r=$4; sub("x","",r); g=$5; sub("x","",g);
               printf "%s|%s ns|zlib (wrapped)|%s ns|%s|<=%s|%s\n",$1,$2,$3,r,g,(r<=g?"met":"missed")}' "$f" ;;
      send)
        # figure  figure-ns  floor  floor-ns  ratio
        awk '/^figure \(per item\)/{t=1;next} t&&NF==5{
               r=$5; sub("x","",r); printf "%s|%s ns|%s|%s ns|%s|-|-\n",$1,$2,$3,$4,r}' "$f" ;;
      recv)
        # figure  ns  floor-ns  ratio
        awk '/^figure +ns per frame/{t=1;next} t&&NF==4{
               r=$4; sub("x","",r); printf "%s|%s ns|floor|%s ns|%s|-|-\n",$1,$2,$3,r}' "$f" ;;
      cxx_wrapper)
        # figure  figure-ns  floor-ns  ratio  target  status
        awk '/^figure \(per iter\)/{t=1;next} t&&(NF==6||NF==5){
               r=$4; sub("x","",r); g=$5; sub("x","",g);
               s=(NF==6)?($6=="ok"?"met":"missed"):"-";
               printf "%s|%s ns|C API|%s ns|%s|%s|%s\n",$1,$2,$3,r,(g=="-"?"-":"<="g),s}' "$f" ;;
    esac
  done
} >"$out/table.txt"

echo
awk -F'|' 'BEGIN{printf "%-36s %-14s %-24s %-14s %8s %-10s %s\n","figure","value","floor","floor value","ratio","target","met"}
           {printf "%-36s %-14s %-24s %-14s %8s %-10s %s\n",$1,$2,$3,$4,$5,$6,$7}' "$out/table.txt"
echo
for extra in kube proxy http; do
  if [[ -s $out/$extra.err ]]; then
    cat "$out/$extra.err"
    echo
  fi
done
echo "cores: $(nproc); raw outputs in $out"
