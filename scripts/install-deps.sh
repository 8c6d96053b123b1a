#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build, tests and programs need, when any
# is missing.  Safe to run repeatedly.
set -euo pipefail

packages=(cmake ninja-build g++ clang pkg-config zlib1g-dev libgtest-dev
          libgmock-dev libbenchmark-dev libssl-dev libevent-dev nodejs npm
          openssl valgrind gcovr python3 libclang-rt-dev
          libhttp-parser-dev liburiparser-dev nlohmann-json3-dev
          curl wget nginx-light wrk tmux doxygen scdoc haproxy
          python3-prometheus-client iproute2 strace
          golang-go golang-github-docker-spdystream-dev
          openjdk-17-jdk-headless libnetty-java)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from elsewhere; a working node on PATH is enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do
    [[ $p == nodejs || $p == npm ]] || tmp+=("$p")
  done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
