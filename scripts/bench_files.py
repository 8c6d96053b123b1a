#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server against nginx serving the same directory over plain
HTTP/1.1, in the same run, wrk -c100 on cores of its own and each server
on the same two other cores (two workers each):

  - GET of a 16 KiB file and of a 16 MiB file;
  - 206 answers: 4 KiB ranges of the 16 MiB file;
  - 304 answers: If-Modified-Since with the file's own date.

Each figure is the median of ROUNDS alternating runs.  Prints one
"ROW|figure|value|floor|floor value|ratio|target|met" line per figure, the
figure in requests (or MiB) per second, and after each a "cpu" row: the
servers' CPU time per request (or per MiB) from /proc, as nginx's over
ours, which a machine busy with other work disturbs much less than the
wall clock.

usage: bench_files.py QUILEX_SERVER [ROUNDS] [SECONDS]
"""
import email.utils
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "programs", "tests"))
from harness import Server  # noqa: E402
from proxy_peers import free_port, wait_connectable  # noqa: E402

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 2;
pid {work}/nginx.pid;
error_log {work}/nginx.err warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  sendfile on;
  tcp_nopush on;
  server {{
    listen 127.0.0.1:{port} reuseport;
    root {root};
  }}
}}
"""


def cores():
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < 4:
        return None, None
    return ",".join(map(str, mine[-2:])), ",".join(map(str, mine[-4:-2]))


def cpu_seconds(pids):
    """User and system time of the processes (every thread of each)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += (int(fields[11]) + int(fields[12])) / tick
    return total


def children(pid):
    out = [pid]
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(d))
            except OSError:
                pass
    return out


def wrk(url, headers, seconds, core):
    cmd = ["wrk", "-t2", "-c100", "-d%ds" % seconds, "--latency"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(url)
    if core is not None:
        cmd = ["taskset", "-c", core] + cmd
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout.decode()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    count = int(re.search(r"(\d+) requests in", out).group(1))
    tr = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    scale = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[tr.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        raise SystemExit("wrk %s: %s non-2xx/3xx answers" % (url, non2xx.group(1)))
    return rps, float(tr.group(1)) * scale, count


def main():
    server_bin = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    srv_core, client_core = cores()
    work = tempfile.mkdtemp(prefix="quilex-bench-files-")
    # nginx's workers may run as another user: the files are world-readable.
    os.chmod(work, 0o755)
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "small"), "wb") as f:
            f.write(os.urandom(16 << 10))
        with open(os.path.join(root, "big"), "wb") as f:
            f.write(os.urandom(16 << 20))
        date = email.utils.formatdate(os.stat(os.path.join(root, "small")).st_mtime, usegmt=True)
        cases = [
            ("http1 16 KiB GET (req/s)", "/small", [], "rps", None),
            ("http1 16 MiB GET (MiB/s)", "/big", [], "bytes", 1.5),
            ("http1 206 4 KiB of 16 MiB (req/s)", "/big", ["Range: bytes=4096-8191"], "rps", 1.0),
            ("http1 304 If-Modified-Since (req/s)", "/small", ["If-Modified-Since: " + date], "rps", 1.0),
        ]
        nwork = os.path.join(work, "nginx")
        os.makedirs(nwork)
        nport = free_port()
        conf = os.path.join(nwork, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(work=nwork, root=root, port=nport))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        ncmd = [nginx, "-p", nwork, "-e", os.path.join(nwork, "stderr"), "-c", conf]
        if srv_core is not None:
            ncmd = ["taskset", "-c", srv_core] + ncmd
        nproc = subprocess.Popen(ncmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        extra = ["--workers", "2", "-q"]
        try:
            wait_connectable(nport, nproc, "nginx", os.path.join(nwork, "stderr"))
            with Server(server_bin, root, work, tls=False, name="quilex", extra=extra) as q:
                if srv_core is not None:
                    for tid in os.listdir("/proc/%d/task" % q.proc.pid):
                        subprocess.run(["taskset", "-pc", srv_core, tid], stdout=subprocess.DEVNULL)
                npids = children(nproc.pid)
                for name, path, headers, unit, target in cases:
                    ours, theirs, our_cpu, their_cpu = [], [], [], []
                    for _ in range(rounds):
                        for port, pids, rate, cost in ((q.port, [q.proc.pid], ours, our_cpu),
                                                       (nport, npids, theirs, their_cpu)):
                            before = cpu_seconds(pids)
                            r = wrk("http://127.0.0.1:%d%s" % (port, path), headers, seconds,
                                    client_core)
                            used = cpu_seconds(pids) - before
                            rate.append(r[0] if unit == "rps" else r[1] / (1 << 20))
                            work_done = r[2] if unit == "rps" else r[1] * seconds / (1 << 20)
                            cost.append(used / work_done if work_done else 0)
                    a, b = statistics.median(ours), statistics.median(theirs)
                    ratio = a / b if b else 0
                    ca, cb = statistics.median(our_cpu), statistics.median(their_cpu)
                    cratio = cb / ca if ca else 0
                    tgt = "-" if target is None else ">=%.1f" % target
                    met = "-" if target is None else ("met" if ratio >= target else "missed")
                    cmet = "-" if target is None else ("met" if cratio >= target else "missed")
                    print("ROW|%s|%.0f|nginx|%.0f|%.2f|%s|%s" % (name, a, b, ratio, tgt, met),
                          flush=True)
                    per = "req" if unit == "rps" else "MiB"
                    print("ROW|%s cpu (us/%s)|%.1f|nginx|%.1f|%.2f|%s|%s" % (
                        name.split(" (")[0], per, ca * 1e6, cb * 1e6, cratio, tgt, cmet), flush=True)
        finally:
            nproc.terminate()
            nproc.wait(20)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
