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

Against nginx used as a reverse proxy (3 workers, proxy_pass to an upstream
with keepalive 64, proxy_http_version 1.1) in front of the same backend
nginx (3 workers, sendfile, access log off) that quilex-server --proxy
(3 workers, --backend-connections 64) forwards to, the 100-byte file, medians
of 3 rounds that alternate the proxies:

  proxy h1 vs nginx-proxy       wrk -t3 -c100 through each (>= 1.0);
  proxy spdy vs nginx-proxy     quilex-bench over SPDY/3.1 through quilex
                                (3 processes x 4 connections x 8 streams:
                                96 requests at a time, as wrk's 100, over
                                enough connections that each worker gets
                                some; the batch's requests over its wall
                                time)
                                against wrk through nginx (>= 1.2: nginx
                                has no SPDY);
  ... vs nginx direct           the same figures against wrk straight to
                                the backend (no target);
  ... CPU/req                   each proxy's CPU time (user+sys, /proc) per
                                request against nginx-as-proxy's, against
                                1/target;
  proxy h1 / spdy syscalls/req  strace -c -f over each proxy's workers during
                                30,000 requests (wrk -c48 for at most 4 s, its
                                threads stopped by a script at the count;
                                quilex-bench -n) per request wrk or
                                quilex-bench counted, against nginx-as-proxy's
                                over wrk (HTTP/1.1 <= 1.3).

The proxies run on three cores, the backend on three others and the clients
on three more when the machine has 9 cores or more (QUILEX_BENCH_PROXY_CORES
="6-8:9-11:12-14" picks them); otherwise nothing is pinned.

usage: bench_proxy.py SERVER BENCH [--requests N] [--versus-only]
"""
import contextlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "programs", "tests"))
from harness import Server, rss_kib  # noqa: E402
from proxy_peers import Nginx, free_port  # noqa: E402
from bench_common import cpu_seconds, row, started  # noqa: E402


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

# ---- Against nginx as a reverse proxy --------------------------------------

ROUNDS = 3
WRK_SECONDS = 3
SPDY_REQUESTS = 150_000
SYSCALL_REQUESTS = 30_000


def core_sets():
    """taskset prefixes for (proxies, backend, clients)."""
    spec = os.environ.get("QUILEX_BENCH_PROXY_CORES")
    if spec:
        sets = spec.split(":")
    else:
        mine = sorted(os.sched_getaffinity(0))
        if len(mine) < 9 or not shutil.which("taskset"):
            print("not pinned: %d cores" % len(mine), file=sys.stderr)
            return [], [], []
        sets = [",".join(map(str, mine[i:i + 3])) for i in (0, 3, 6)]
    print("proxies on cores %s, backend on %s, clients on %s" % tuple(sets), file=sys.stderr)
    return tuple(["taskset", "-c", c] for c in sets)


NGINX_BACKEND = """
worker_processes 3;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  sendfile on;
  keepalive_timeout 600s;
  keepalive_requests 100000000;
  client_body_temp_path {work}/tmp;
  proxy_temp_path {work}/tmp;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
"""

NGINX_PROXY = """
worker_processes 3;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  keepalive_timeout 600s;
  keepalive_requests 100000000;
  client_body_temp_path {work}/tmp;
  proxy_temp_path {work}/tmp;
  upstream backend {{
    server 127.0.0.1:{backend};
    keepalive 64;
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
"""


@contextlib.contextmanager
def nginx(pin, name, work, conf_text, **fields):
    d = os.path.join(work, name)
    os.makedirs(os.path.join(d, "tmp"))
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(conf_text.format(work=d, port=port, **fields))
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    with started(pin, name, [binary, "-p", d, "-c", conf, "-e", d + "/stderr"], work,
                 port=port) as (proc, port):
        yield proc, port


def quilex_proxy(pin, name, work, server_bin, backend_port):
    port_file = os.path.join(work, name + ".port")
    return started(pin, name, [server_bin, "-q", "--no-tls", "--address", "127.0.0.1",
                               "--port", "0", "--port-file", port_file, "--workers", "3",
                               "--proxy", "http://127.0.0.1:%d" % backend_port,
                               "--backend-connections", "64"], work, port_file=port_file)


def wrk_run(pin, url, connections=100, seconds=WRK_SECONDS, script=None):
    """(requests per second, requests) of one wrk run."""
    cmd = pin + ["wrk", "-t3", "-c%d" % connections, "-d%ds" % seconds]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], stdout=subprocess.PIPE, check=True).stdout.decode()
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit("wrk %s: errors:\n%s" % (url, out))
    return (float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            int(re.search(r"(\d+) requests in", out).group(1)))


def spdy_run(pin, bench_bin, url, requests=SPDY_REQUESTS, procs=3, connections=4, streams=8):
    """(requests per second, requests): quilex-bench processes side by side,
    all their requests over the wall time of the batch."""
    ps = [subprocess.Popen(pin + [bench_bin, "-n", str(requests // procs), "-c", str(connections),
                                  "-m", str(streams), url],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for _ in range(procs)]
    n, first, last = 0, None, 0.0
    for p in ps:
        out = p.communicate()[0].decode()
        m = re.search(r"requests\s+(\d+) done: (\d+) ok", out)
        if p.returncode != 0 or not m or m.group(1) != m.group(2):
            raise SystemExit("quilex-bench: not every request succeeded:\n" + out)
        n += int(m.group(1))
        start, end = map(float, re.search(r"^span +([\d.]+) ([\d.]+)", out, re.M).groups())
        first = start if first is None else min(first, start)
        last = max(last, end)
    return (n / (last - first) if last > first else 0.0), n


def strace_calls(pids, drive):
    """System calls the processes (every thread) make while drive() runs,
    and drive()'s request count."""
    log = os.path.join(tempfile.gettempdir(), "quilex-bench-proxy-%d.strace" % os.getpid())
    cmd = ["strace", "-c", "-f", "-o", log]
    for p in pids:
        cmd += ["-p", str(p)]
    tracer = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    time.sleep(1)
    requests = drive()
    time.sleep(0.3)
    tracer.send_signal(2)
    tracer.wait(20)
    with open(log) as f:
        lines = [line.split() for line in f]
    os.unlink(log)
    total = [x for x in lines if x[-1:] == ["total"]]
    per_call = {x[-1]: int(x[3]) for x in lines
                if len(x) >= 5 and x[3].isdigit() and x[-1] != "total"}
    return int(total[0][3]), requests, per_call


WRK_STOP = """
local done = 0
function response(status, headers, body)
  done = done + 1
  if done >= %d then wrk.thread:stop() end
end
"""


def versus_nginx_proxy(server_bins, bench_bin, work, rounds=ROUNDS, print_rows=True):
    """The rows against nginx as a reverse proxy; server_bins: {name: path}
    (bench.sh passes one; an A/B passes several, and each gets its rows
    under its name).  Returns {name: {figure: median}}."""
    pin_proxy, pin_backend, pin_client = core_sets()
    root = os.path.join(work, "root-versus")
    os.makedirs(root)
    for d in (work, root):
        os.chmod(d, 0o755)  # nginx's workers run as another user
    with open(os.path.join(root, "small.bin"), "wb") as f:
        f.write(bytes(range(100)))
    os.chmod(os.path.join(root, "small.bin"), 0o644)
    script = os.path.join(work, "stop.lua")
    with open(script, "w") as f:
        f.write(WRK_STOP % (SYSCALL_REQUESTS // 3))
    with contextlib.ExitStack() as stack:
        backend, bport = stack.enter_context(
            nginx(pin_backend, "nginx-backend", work, NGINX_BACKEND, root=root))
        nproxy, nport = stack.enter_context(
            nginx(pin_proxy, "nginx-proxy", work, NGINX_PROXY, backend=bport))
        nworkers = [int(p) for p in subprocess.run(
            ["pgrep", "-P", str(nproxy.pid)], stdout=subprocess.PIPE).stdout.split()]
        ours = {}
        for name, binary in server_bins.items():
            proc, port = stack.enter_context(quilex_proxy(pin_proxy, "quilex-" + name, work,
                                                          binary, bport))
            ours[name] = (proc.pid, "http://127.0.0.1:%d/small.bin" % port)
        nurl = "http://127.0.0.1:%d/small.bin" % nport
        direct = "http://127.0.0.1:%d/small.bin" % bport
        # Warm-up: every proxy's backend connections open.
        wrk_run(pin_client, nurl, seconds=1)
        for pid, url in ours.values():
            wrk_run(pin_client, url, seconds=1)
            spdy_run(pin_client, bench_bin, url, requests=15000)
        samples = {}

        def note(who, figure, value):
            samples.setdefault(who, {}).setdefault(figure, []).append(value)

        def measured(pids, run):
            before = cpu_seconds(pids)
            rate, count = run()
            return rate, (cpu_seconds(pids) - before) / max(count, 1) * 1e6

        for _ in range(rounds):
            rate, cost = measured(nworkers, lambda: wrk_run(pin_client, nurl))
            note("nginx", "h1", rate)
            note("nginx", "h1 cpu", cost)
            note("direct", "h1", wrk_run(pin_client, direct)[0])
            for name, (pid, url) in ours.items():
                rate, cost = measured([pid], lambda: wrk_run(pin_client, url))
                note(name, "h1", rate)
                note(name, "h1 cpu", cost)
                rate, cost = measured([pid], lambda: spdy_run(pin_client, bench_bin, url))
                note(name, "spdy", rate)
                note(name, "spdy cpu", cost)
        med = {who: {k: statistics.median(v) for k, v in figs.items()}
               for who, figs in samples.items()}
        print("# versus nginx-proxy, samples: %r" % samples, file=sys.stderr)
        if shutil.which("strace"):
            calls, count, detail = strace_calls(
                nworkers, lambda: wrk_run(pin_client, nurl, connections=48, seconds=4,
                                          script=script)[1])
            med["nginx"]["h1 syscalls"] = calls / count
            print("# nginx-proxy system calls over %d requests: %r" % (count, detail),
                  file=sys.stderr)
            for name, (pid, url) in ours.items():
                calls, count, detail = strace_calls(
                    [pid], lambda: wrk_run(pin_client, url, connections=48, seconds=4,
                                           script=script)[1])
                med[name]["h1 syscalls"] = calls / count
                print("# %s h1 system calls over %d requests: %r" % (name, count, detail),
                      file=sys.stderr)
                calls, count, detail = strace_calls(
                    [pid], lambda: spdy_run(pin_client, bench_bin, url,
                                            requests=SYSCALL_REQUESTS)[1])
                med[name]["spdy syscalls"] = calls / count
                print("# %s spdy system calls over %d requests: %r" % (name, count, detail),
                      file=sys.stderr)
        else:
            print("strace not installed: no system-call rows", file=sys.stderr)
    if print_rows:
        n = med["nginx"]
        for name in server_bins:
            q = med[name]
            tag = "" if len(server_bins) == 1 else " [%s]" % name
            row("proxy h1 vs nginx-proxy" + tag, q["h1"], "req/s", "nginx-proxy", n["h1"], 1.0)
            row("proxy spdy vs nginx-proxy" + tag, q["spdy"], "req/s", "nginx-proxy h1",
                      n["h1"], 1.2)
            row("proxy h1 vs nginx direct" + tag, q["h1"], "req/s", "nginx direct",
                      med["direct"]["h1"], None)
            row("proxy spdy vs nginx direct" + tag, q["spdy"], "req/s", "nginx direct",
                      med["direct"]["h1"], None)
            row("proxy h1 CPU/req" + tag, q["h1 cpu"], "us", "nginx-proxy", n["h1 cpu"],
                      1 / 1.0, higher_better=False, fmt="%.1f")
            row("proxy spdy CPU/req" + tag, q["spdy cpu"], "us", "nginx-proxy h1",
                      n["h1 cpu"], 1 / 1.2, higher_better=False, fmt="%.1f")
            if "h1 syscalls" in q:
                row("proxy h1 syscalls/req" + tag, q["h1 syscalls"], "calls", "nginx-proxy",
                          n["h1 syscalls"], 1.3, higher_better=False, fmt="%.2f")
                row("proxy spdy syscalls/req" + tag, q["spdy syscalls"], "calls",
                          "nginx-proxy h1", n["h1 syscalls"], None, higher_better=False,
                          fmt="%.2f")
        row("nginx-proxy vs nginx direct", n["h1"], "req/s", "nginx direct",
                  med["direct"]["h1"], None)
    return med


def main():
    server_bin, bench_bin = sys.argv[1:3]
    total = 100_000
    if "--requests" in sys.argv:
        total = int(sys.argv[sys.argv.index("--requests") + 1])
    work = tempfile.mkdtemp(prefix="quilex-bench-proxy-")
    try:
        if shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"):
            versus_nginx_proxy({"quilex": server_bin}, bench_bin, work)
        if "--versus-only" in sys.argv:
            return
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
