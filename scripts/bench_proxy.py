#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reverse-proxy figures for scripts/bench.sh, each against a floor from the
same run, printed as "ROW|figure|value|floor|floor value|ratio|target|met":

  proxy_small_gets   100-byte GETs through quilex-server --proxy to nginx,
                     driven by quilex-bench (4 connections x 25 streams,
                     spdy/3.1, plain TCP), against wrk straight to the same
                     nginx with 100 keep-alive connections; medians of 3.
  proxy_memory_100k  the proxy's resident memory after 100,000 proxied
                     requests (the same 4 x 25 load, in ten runs), against
                     its memory after a warm-up that gave every worker its
                     largest load first (flat: at most 1.10x).  Each
                     worker's memory (its malloc arena, its backend pool)
                     rises to the most it has carried at once and stays
                     there, and SO_REUSEPORT reaches a worker only when a
                     connection happens to land on it; a 4-connection
                     warm-up leaves most workers cold, and their first
                     loads would read as growth per request.
  proxy_memory_1worker
                     the same with --workers 1 and a 10,000-request warm-up
                     of the measured load: growth per request with no
                     worker left to warm.
  proxy_memory_cold_workers
                     for comparison, every worker with that short warm-up:
                     the workers' first loads are in the figure (no target).

usage: bench_proxy.py SERVER BENCH [--requests N]
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "programs", "tests"))
from harness import Server, rss_kib  # noqa: E402
from proxy_peers import Nginx  # noqa: E402


def wrk(url, seconds=5):
    out = subprocess.run(["wrk", "-t2", "-c100", "-d%ds" % seconds, url],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def qbench(binary, url, requests, connections=4):
    out = subprocess.run([binary, "-n", str(requests), "-c", str(connections), "-m", "25", url],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True).stdout.decode()
    m = re.search(r"requests\s+(\d+) done: (\d+) ok", out)
    if not m or m.group(1) != m.group(2):
        raise SystemExit("quilex-bench: not every request succeeded:\n" + out)
    return float(re.search(r"requests/s\s+([\d.]+)", out).group(1))


def memory_row(server_bin, bench_bin, work, nginx, row, extra, warm, total, target=True):
    """RSS after total requests of the 4 x 25 load against RSS after a
    warm-up of warm = (requests, connections) with 25 streams each."""
    with Server(server_bin, None, work, tls=False, proto="spdy/3.1",
                extra=["--proxy", nginx.url, "-q"] + extra, name=row) as proxy:
        url = "http://127.0.0.1:%d/small.bin" % proxy.port
        qbench(bench_bin, url, warm[0], connections=warm[1])
        base = rss_kib(proxy.proc.pid)
        samples = []
        for _ in range(10):
            qbench(bench_bin, url, total // 10)
            samples.append(rss_kib(proxy.proc.pid))
        ratio = samples[-1] / base
        met = ("met" if ratio <= 1.10 else "missed") if target else "-"
        print("ROW|%s|%d KiB|RSS after warm-up|%d KiB|%.2f|%s|%s"
              % (row, samples[-1], base, ratio, "<=1.10" if target else "-", met))
        print("# %s: RSS KiB after the warm-up (%d requests, %d connections): %d; per %d requests: %s"
              % (row, warm[0], warm[1], base, total // 10, samples), file=sys.stderr)


def main():
    server_bin, bench_bin = sys.argv[1:3]
    total = 100_000
    if "--requests" in sys.argv:
        total = int(sys.argv[sys.argv.index("--requests") + 1])
    work = tempfile.mkdtemp(prefix="quilex-bench-proxy-")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "small.bin"), "wb") as f:
            f.write(bytes(range(100)))
        with Nginx(root, work) as nginx:
            direct = nginx.url + "/small.bin"
            with Server(server_bin, None, work, tls=False, proto="spdy/3.1",
                        extra=["--proxy", nginx.url, "-q"], name="proxy") as proxy:
                url = "http://127.0.0.1:%d/small.bin" % proxy.port
                qbench(bench_bin, url, 5000)  # connections to nginx warmed up
                floor, fig = [], []
                for _ in range(3):
                    floor.append(wrk(direct))
                    fig.append(qbench(bench_bin, url, 30000))
                f, w = statistics.median(fig), statistics.median(floor)
                spread = "%.0f-%.0f vs %.0f-%.0f" % (min(fig), max(fig), min(floor), max(floor))
                print("ROW|proxy_small_gets|%.0f req/s|wrk to nginx|%.0f req/s|%.2f|>=0.5|%s"
                      % (f, w, f / w, "met" if f / w >= 0.5 else "missed"))
                print("# proxy_small_gets spread (proxy vs wrk): " + spread, file=sys.stderr)
            workers = os.cpu_count() or 1
            for row, extra, warm, target in (
                    ("proxy_memory_100k", ["--workers", str(workers)], (20_000, 4 * workers), True),
                    ("proxy_memory_1worker", ["--workers", "1"], (10_000, 4), True),
                    ("proxy_memory_cold_workers", ["--workers", str(workers)], (10_000, 4), False)):
                memory_row(server_bin, bench_bin, work, nginx, row, extra, warm, total, target)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
