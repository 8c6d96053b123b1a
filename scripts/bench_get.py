#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-get against curl on the same files from the same quilex-server,
in the same run, each client pinned to its own core and the server to
another:

  - one 1 GiB file, plain TCP (quilex-get over SPDY/3.1, curl over
    HTTP/1.1) and TLS (quilex-get negotiating SPDY/3.1, curl --http1.1):
    throughput and peak RSS;
  - the same file with quilex-get --http1.1 (its HTTP/1.1 mode);
  - forty 1 MiB files: quilex-get over one SPDY connection, curl -Z (its
    parallel transfers, one HTTP/1.1 connection each).

Each figure is the median of ROUNDS alternating runs.  Prints one
"ROW|figure|value|floor|floor value|ratio|target|met" line per figure.

usage: bench_get.py QUILEX_SERVER QUILEX_GET [ROUNDS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "programs", "tests"))
from harness import Server  # noqa: E402

GIB = 1 << 30


def cores():
    """Three cores this process may use: server, client, spare."""
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < 2:
        return None, None
    return str(mine[-1]), str(mine[-2])


def timed(cmd, core, work):
    """Runs cmd pinned to core; returns (seconds, peak RSS in KiB).  The
    peak comes from /usr/bin/time, whose child starts small: a child forked
    from Python keeps Python's peak across exec."""
    rss_file = os.path.join(work, "rss")
    cmd = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + (
        ["taskset", "-c", core] if core is not None else []) + cmd
    start = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    secs = time.monotonic() - start
    if p.returncode != 0:
        raise SystemExit("failed (%d): %s\n%s" % (p.returncode, " ".join(cmd[:12]),
                                                   p.stderr.decode(errors="replace")[-2000:]))
    with open(rss_file) as f:
        return secs, int(f.read().split()[-1])


def row(figure, value, floor, floor_value, ratio, target, met):
    print("ROW|%s|%s|%s|%s|%.2f|%s|%s" % (figure, value, floor, floor_value, ratio, target, met))
    sys.stdout.flush()


def main():
    server_bin, get_bin = sys.argv[1:3]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="quilex-bench-get-")
    root = os.path.join(work, "root")
    os.mkdir(root)
    with open(os.path.join(root, "big"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(GIB >> 20):
            f.write(block)
    names = ["m%02d" % i for i in range(40)]
    for n in names:
        with open(os.path.join(root, n), "wb") as f:
            f.write(os.urandom(1 << 20))
    server_core, client_core = cores()
    try:
        for tls in (False, True):
            extra = ["--workers", "1", "-q"]
            with Server(server_bin, root, work, tls=tls, extra=extra,
                        name="tls" if tls else "plain") as srv:
                if server_core is not None:
                    subprocess.run(["taskset", "-a", "-p", "-c", server_core, str(srv.proc.pid)],
                                   stdout=subprocess.DEVNULL, check=True)
                scheme = "https" if tls else "http"
                base = "%s://127.0.0.1:%d/" % (scheme, srv.port)
                trust = ["--cacert", srv.cert] if tls else []
                mine = [get_bin, "-s", "--no-progress"] + trust + (["--no-tls"] if not tls else [])
                curl = ["curl", "-s", "--http1.1", "-f"] + trust
                what = "TLS" if tls else "plain TCP"
                one_q, one_c, rss_q, rss_c, one_h = [], [], [], [], []
                many_q, many_c = [], []
                for _ in range(rounds):
                    s, r = timed(mine + ["-o", "/dev/null", base + "big"], client_core, work)
                    one_q.append(GIB / s)
                    rss_q.append(r)
                    s, r = timed(curl + ["-o", "/dev/null", base + "big"], client_core, work)
                    one_c.append(GIB / s)
                    rss_c.append(r)
                    s, _ = timed(mine + ["--http1.1", "-o", "/dev/null", base + "big"],
                                 client_core, work)
                    one_h.append(GIB / s)
                    args = []
                    for n in names:
                        args += ["-o", "/dev/null", base + n]
                    s, _ = timed(mine + args, client_core, work)
                    many_q.append(40 / s)
                    s, _ = timed(curl + ["-Z"] + args, client_core, work)
                    many_c.append(40 / s)
                q, c = statistics.median(one_q), statistics.median(one_c)
                row("get 1 GiB, %s" % what, "%.0f MiB/s" % (q / 2**20), "curl --http1.1",
                    "%.0f MiB/s" % (c / 2**20), q / c, ">=0.9", "met" if q / c >= 0.9 else "missed")
                q, c = statistics.median(one_h), statistics.median(one_c)
                row("get --http1.1 1 GiB, %s" % what, "%.0f MiB/s" % (q / 2**20),
                    "curl --http1.1", "%.0f MiB/s" % (c / 2**20), q / c, ">=0.9",
                    "met" if q / c >= 0.9 else "missed")
                q, c = max(rss_q), max(rss_c)
                row("get 1 GiB peak RSS, %s" % what, "%d KiB" % q, "curl --http1.1",
                    "%d KiB" % c, q / c, "<=1.0", "met" if q <= c else "missed")
                q, c = statistics.median(many_q), statistics.median(many_c)
                row("get 40 x 1 MiB, %s" % what, "%.0f files/s" % q, "curl -Z --http1.1",
                    "%.0f files/s" % c, q / c, "-", "-")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
