#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Netty peer (NettyPeer.java, compiled with javac against
# Debian's libnetty-java jars; nothing is downloaded) and runs one role's
# cases in one JVM.  Exits 77 (skipped) when java, javac or the jars are
# missing.
#   interop/netty/run.sh --get build/programs/quilex-get --build-dir DIR [--log FILE]
#   interop/netty/run.sh --server build/programs/quilex-server --build-dir DIR [--log FILE]
set -u
here=$(cd "$(dirname "$0")" && pwd)
role="" prog="" build="" log=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --get) role=get; prog=$2; shift 2 ;;
    --server) role=server; prog=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    *) echo "usage: $0 --get PATH|--server PATH --build-dir DIR [--log FILE]" >&2; exit 2 ;;
  esac
done
[[ -n $role && -n $build ]] || { echo "usage: $0 --get PATH|--server PATH --build-dir DIR" >&2; exit 2; }
for tool in java javac; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "SKIP: $tool not found (openjdk-17-jdk-headless)"
    exit 77
  fi
done
jars=/usr/share/java
cp=""
for j in netty-common netty-buffer netty-transport netty-resolver netty-codec netty-codec-http \
         netty-handler; do
  if [[ ! -f $jars/$j.jar ]]; then
    echo "SKIP: $jars/$j.jar not found (libnetty-java)"
    exit 77
  fi
  cp+="$jars/$j.jar:"
done
classes=$build/classes
mkdir -p "$classes"
if [[ ! -f $classes/NettyPeer.class || $here/NettyPeer.java -nt $classes/NettyPeer.class ]]; then
  if ! javac -nowarn -Xlint:none -d "$classes" -cp "$cp" "$here/NettyPeer.java"; then
    echo "FAIL: the Netty peer does not build"
    exit 1
  fi
fi
# One small JVM: its start-up, not the heap, is what the cases wait for.
out=$(mktemp "${TMPDIR:-/tmp}/quilex-netty.XXXXXX")
trap 'rm -f "$out"' EXIT
java -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Xss512k -Xmx512m \
  -Dio.netty.noUnsafe=false -cp "$classes:$cp" NettyPeer "$role" "--$role" "$prog" ${NETTY_ONLY:+--only "$NETTY_ONLY"} | tee "$out"
rc=${PIPESTATUS[0]}
[[ -n $log ]] && cp "$out" "$log"
exit "$rc"
