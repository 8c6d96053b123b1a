#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server against nginx serving the same directory, every figure in
one run, with the same client on the same cores, for scripts/bench.sh.
Prints "ROW|figure|value|floor|floor value|ratio|target|met" lines:

  http1 100 B / 16 KiB / 16 MiB, plain and TLS
      wrk -c100 -t3 -d3s, requests per second (the same file on both sides,
      so the ratio is also that of the bytes per second);
  http1 206 4 KiB of 16 MiB     Range: bytes=4096-8191 of the 16 MiB file;
  http1 304 If-None-Match        the 16 KiB file, with each server's own ETag;
      each also as "CPU/req": the server's CPU time per request (from
      /proc), ours over nginx's, against 1/target.  Other work on a shared
      machine disturbs it much less than the request rate, and for 16 MiB it
      is the figure that tells the servers apart: there the three wrk
      threads copying the bodies run out of CPU before the servers sending
      them with sendfile() do, and both request rates come out the same;
  http1 syscalls/req, plain and TLS
      system calls per 100 B request: strace -c -f over every worker of the
      server during a 2 s wrk -c50 run, divided by the requests wrk counted
      (only when strace is installed);
  http1 idle conn RSS
      RSS growth over 4,000 keep-alive connections that each made one
      request and were left open, one worker each, per connection;
  spdy small GETs, metrics on/off
      quilex-bench (8 processes x 1 connection x 25 streams, the batch's
      requests over its wall time) against quilex-server with --metrics and
      against one without, side by side.

Both servers run 3 workers (nginx: Debian nginx-light, sendfile on, access
log off) pinned to 3 cores, and the clients run on 3 to 6 others, when the
machine has 6 cores or more; otherwise nothing is pinned and stderr says
so.  Every wrk figure is the median of 3 runs, alternating the servers.

usage: bench_http.py QUILEX_SERVER QUILEX_BENCH
"""
import contextlib
import http.client
import os
import re
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "programs", "tests"))
from harness import rss_kib  # noqa: E402
from proxy_peers import free_port  # noqa: E402
import bench_common  # noqa: E402
from bench_common import cpu_seconds, row  # noqa: E402

ROUNDS = 3
SECONDS = 3
IDLE_CONNECTIONS = 4000

NGINX_CONF = """
worker_processes {workers};
master_process {master};
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
worker_rlimit_nofile 20000;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  sendfile on;
  keepalive_timeout 600s;
  keepalive_requests 100000000;
  client_body_temp_path {work}/tmp;
  server {{
    listen 127.0.0.1:{port};
    listen 127.0.0.1:{tls_port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
  }}
}}
"""


def core_sets():
    """(servers' taskset prefix, clients' taskset prefix)."""
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < 6 or not shutil.which("taskset"):
        print("not pinned: %d cores (servers and clients share them)" % len(mine),
              file=sys.stderr)
        return [], []
    servers, clients = mine[:3], mine[3:9]
    print("servers on cores %s, clients on cores %s" %
          (",".join(map(str, servers)), ",".join(map(str, clients))), file=sys.stderr)
    return (["taskset", "-c", ",".join(map(str, servers))],
            ["taskset", "-c", ",".join(map(str, clients))])


PIN_SERVERS, PIN_CLIENTS = core_sets()


class Run:
    """Paths and certificate shared by every server of the run."""
    def __init__(self, work, server_bin):
        self.work, self.server_bin = work, server_bin
        self.root = os.path.join(work, "root")
        self.cert, self.key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")


def started(run, name, cmd, port, port_file=None):
    """A server of the run on the server cores: see bench_common.started."""
    return bench_common.started(PIN_SERVERS, name, cmd, run.work, port, port_file)


@contextlib.contextmanager
def nginx(run, name, workers=3):
    """Yields (master process, plain port, TLS port)."""
    work = os.path.join(run.work, name)
    os.makedirs(os.path.join(work, "tmp"))
    port, tls_port = free_port(), free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(workers=workers, master="on" if workers > 1 else "off",
                                  work=work, port=port, tls_port=tls_port, cert=run.cert,
                                  key=run.key, root=run.root))
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    with started(run, name, [binary, "-p", work, "-c", conf, "-e", work + "/stderr"],
                 port) as (proc, port):
        yield proc, port, tls_port


def quilex(run, name, *args, workers=3):
    port_file = os.path.join(run.work, name + ".port")
    return started(run, name, [run.server_bin, "-q", "--address", "127.0.0.1", "--port", "0",
                               "--port-file", port_file, "--workers", str(workers)] + list(args)
                   + [run.root], None, port_file)


def wrk(url, headers=(), connections=100, seconds=SECONDS):
    """(requests per second, requests) of one wrk run on the client cores."""
    cmd = PIN_CLIENTS + ["wrk", "-t3", "-c%d" % connections, "-d%ds" % seconds]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], stdout=subprocess.PIPE, check=True).stdout.decode()
    if "Non-2xx" in out:
        raise SystemExit("wrk %s: error answers:\n%s" % (url, out))
    return (float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            int(re.search(r"(\d+) requests in", out).group(1)))


def answer(url, headers=()):
    """(status, fields) of one GET, so that a figure is known to measure the
    answer it names."""
    scheme, rest = url.split("://")
    hostport, path = rest.split("/", 1)
    if scheme == "https":
        conn = http.client.HTTPSConnection(hostport, context=ssl._create_unverified_context())
    else:
        conn = http.client.HTTPConnection(hostport)
    conn.request("GET", "/" + path, headers=dict(h.split(": ", 1) for h in headers))
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status, r.headers


def versus(name, ours, theirs, target, cpu):
    """ours and theirs: (url, headers); cpu: (our pids, nginx's pids).  The
    request rates and the CPU times per request, medians of ROUNDS
    alternating runs."""
    rate = {"q": [], "n": []}
    cost = {"q": [], "n": []}
    for _ in range(ROUNDS):
        for side, args, pids in (("n", theirs, cpu[1]), ("q", ours, cpu[0])):
            before = cpu_seconds(pids)
            r, count = wrk(*args)
            rate[side].append(r)
            cost[side].append((cpu_seconds(pids) - before) / max(count, 1) * 1e6)
    row(name, statistics.median(rate["q"]), "req/s", "nginx", statistics.median(rate["n"]), target)
    # At target x nginx's speed, a server spends 1/target of nginx's CPU.
    row(name + " CPU/req", statistics.median(cost["q"]), "us", "nginx",
        statistics.median(cost["n"]), target and 1 / target, higher_better=False, fmt="%.1f")


def syscalls_per_request(pids, url):
    log = os.path.join(tempfile.gettempdir(), "quilex-bench-http-%d.strace" % os.getpid())
    cmd = ["strace", "-c", "-f", "-o", log]
    for p in pids:
        cmd += ["-p", str(p)]
    tracer = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    time.sleep(1)
    _, requests = wrk(url, connections=50, seconds=2)
    time.sleep(0.3)
    tracer.send_signal(2)
    tracer.wait(20)
    with open(log) as f:
        total = [line.split() for line in f if line.split()[-1:] == ["total"]]
    os.unlink(log)
    return int(total[0][3]) / requests


def idle_bytes(port, pid, count=IDLE_CONNECTIONS):
    """RSS growth per keep-alive connection that made one request."""
    def one():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /100B HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 100:
            got += s.recv(4096)
        return s
    warm = [one() for _ in range(200)]
    before = rss_kib(pid)
    socks = [one() for _ in range(count)]
    time.sleep(0.5)
    grown = rss_kib(pid) - before
    for s in socks + warm:
        s.close()
    return grown * 1024.0 / count


def spdy_small_rps(bench_bin, url, requests=240000, clients=8):
    """The batch's requests over its wall time, first start to last end."""
    procs = [subprocess.Popen(PIN_CLIENTS + [bench_bin, "-n", str(requests // clients),
                                             "-c", "1", "-m", "25", url],
                              stdout=subprocess.PIPE) for _ in range(clients)]
    n, first, last = 0, None, 0.0
    for p in procs:
        out = p.communicate()[0].decode()
        n += int(re.search(r"^requests +(\d+)", out, re.M).group(1))
        start, end = map(float, re.search(r"^span +([\d.]+) ([\d.]+)", out, re.M).groups())
        first = start if first is None else min(first, start)
        last = max(last, end)
    return n / (last - first) if last > first else 0


def main():
    server_bin, bench_bin = sys.argv[1], sys.argv[2]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    work = tempfile.mkdtemp(prefix="quilex-bench-http-")
    try:
        run = Run(work, server_bin)
        # nginx's workers run as another user: the files must be theirs to
        # read (else every answer is a 403).
        os.makedirs(run.root)
        for d in (work, run.root):
            os.chmod(d, 0o755)
        for name, size in (("100B", 100), ("16KiB", 16 << 10), ("16MiB", 16 << 20)):
            with open(os.path.join(run.root, name), "wb") as f:
                f.write(os.urandom(size))
            os.chmod(os.path.join(run.root, name), 0o644)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        run.key, "-out", run.cert, "-days", "2", "-subj", "/CN=localhost"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

        with nginx(run, "nginx") as (nproc, nport, ngx_tls), \
                quilex(run, "plain", "--no-tls") as (qproc, qport), \
                quilex(run, "tls", "--cert", run.cert, "--key", run.key) as (tproc, tport):
            theirs = {"plain": "http://127.0.0.1:%d" % nport,
                      "tls": "https://127.0.0.1:%d" % ngx_tls}
            ours = {"plain": "http://127.0.0.1:%d" % qport, "tls": "https://127.0.0.1:%d" % tport}
            nworkers = [int(p) for p in subprocess.run(
                ["pgrep", "-P", str(nproc.pid)], stdout=subprocess.PIPE).stdout.split()]
            pids = {"plain": [qproc.pid], "tls": [tproc.pid]}
            for size, plain_target, tls_target in (("100B", 1.0, 0.95), ("16KiB", 1.0, 0.95),
                                                   ("16MiB", 1.5, None)):
                for kind, target in (("plain", plain_target), ("tls", tls_target)):
                    versus("http1 %s %s" % (size, kind), (ours[kind] + "/" + size,),
                           (theirs[kind] + "/" + size,), target, (pids[kind], nworkers))

            rng = ["Range: bytes=4096-8191"]
            for url in (ours["plain"], theirs["plain"]):
                if answer(url + "/16MiB", rng)[0] != 206:
                    raise SystemExit("%s: no 206 for a range" % url)
            versus("http1 206 4 KiB of 16 MiB", (ours["plain"] + "/16MiB", rng),
                   (theirs["plain"] + "/16MiB", rng), 1.0, (pids["plain"], nworkers))

            cond = {}
            for side, url in (("ours", ours["plain"]), ("theirs", theirs["plain"])):
                tag = answer(url + "/16KiB")[1]["ETag"]
                cond[side] = (url + "/16KiB", ["If-None-Match: " + tag])
                if answer(*cond[side])[0] != 304:
                    raise SystemExit("%s: no 304 for its own ETag %s" % (url, tag))
            versus("http1 304 If-None-Match", cond["ours"], cond["theirs"], 1.0,
                   (pids["plain"], nworkers))

            if shutil.which("strace"):
                for kind in ("plain", "tls"):
                    a = syscalls_per_request(pids[kind], ours[kind] + "/100B")
                    b = syscalls_per_request(nworkers, theirs[kind] + "/100B")
                    row("http1 syscalls/req 100B %s" % kind, a, "calls", "nginx", b, 1.0,
                        higher_better=False, fmt="%.2f")
            else:
                print("strace not installed: no system-call rows", file=sys.stderr)

        with nginx(run, "nginx-idle", workers=1) as (nproc, nport, _), \
                quilex(run, "idle", "--no-tls", "--max-connections", "20000",
                       workers=1) as (qproc, qport):
            theirs = idle_bytes(nport, nproc.pid)
            ours = idle_bytes(qport, qproc.pid)
            print("ROW|http1 idle conn RSS (%d conns)|%.0f B|nginx|%.0f B|%.2f|<=1024 B|%s" %
                  (IDLE_CONNECTIONS, ours, theirs, ours / theirs if theirs > 0 else 0,
                   "met" if ours <= 1024 else "missed"), flush=True)

        mport = free_port()
        with quilex(run, "metrics", "--no-tls", "--metrics", "127.0.0.1:%d" % mport) as (_, onp), \
                quilex(run, "nometrics", "--no-tls") as (_, offp):
            if answer("http://127.0.0.1:%d/metrics" % mport)[0] != 200:
                raise SystemExit("--metrics: no /metrics")
            on, off = [], []
            for _ in range(ROUNDS):
                off.append(spdy_small_rps(bench_bin, "http://127.0.0.1:%d/100B" % offp))
                on.append(spdy_small_rps(bench_bin, "http://127.0.0.1:%d/100B" % onp))
            row("spdy small GETs, --metrics", statistics.median(on), "req/s", "no --metrics",
                statistics.median(off), 0.97)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
