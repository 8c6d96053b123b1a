#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server's HTTP/1.1 file serving against nginx in the same run, for
scripts/bench.sh, printed as "ROW|figure|value|floor|floor value|ratio|target|met":

  static_100B_plain, static_100B_tls, static_16KiB_plain, static_16KiB_tls
      wrk -c100 -t3 for 3 s against quilex-server and against nginx
      (Debian nginx-light: 3 workers each, sendfile on, access log off),
      both pinned to the same three cores and wrk to three others when the
      machine has nine; medians of 3.
  static_syscalls_plain, static_syscalls_tls
      system calls per 100-byte request, strace -c -f over every worker
      during a 3 s wrk run (-c50), against nginx's figure in the same run.
  static_idle_conn
      resident memory per idle keep-alive connection (one request made,
      then left open; 4,000 of them, one worker each), against nginx's.

usage: bench_static.py SERVER
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "programs", "tests"))
from harness import Server, rss_kib  # noqa: E402
from proxy_peers import free_port, wait_connectable  # noqa: E402

NGINX_CONF = """
worker_processes {workers};
{master}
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


def pin(cores):
    return ["taskset", "-c", cores] if os.cpu_count() >= 9 and shutil.which("taskset") else []


class Nginx:
    def __init__(self, work, root, cert, key, workers=3, single=False):
        self.work = os.path.join(work, "nginx-%d-%d" % (workers, single))
        os.makedirs(os.path.join(self.work, "tmp"), exist_ok=True)
        self.port, self.tls_port = free_port(), free_port()
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=workers, work=self.work, port=self.port,
                                      tls_port=self.tls_port, cert=cert, key=key, root=root,
                                      master="master_process off;" if single else ""))
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen(pin("0-2") + [binary, "-p", self.work, "-c", conf,
                                                   "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_connectable(self.port, self.proc, "nginx", os.path.join(self.work, "error.log"))

    def worker_pids(self):
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], stdout=subprocess.PIPE).stdout
        return [int(p) for p in out.split()] or [self.proc.pid]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def wrk(url, connections=100, seconds=3):
    out = subprocess.run(pin("3-8") + ["wrk", "-t3", "-c%d" % connections, "-d%ds" % seconds, url],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    if "Non-2xx" in out:
        raise SystemExit("wrk %s: answers other than 2xx:\n%s" % (url, out))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    count = int(re.search(r"(\d+) requests in", out).group(1))
    return rate, count


def strace_count(pids, url):
    """System calls per request of the processes pids over one wrk run."""
    log = tempfile.mktemp(suffix=".strace")
    args = ["strace", "-c", "-f", "-o", log]
    for p in pids:
        args += ["-p", str(p)]
    tracer = subprocess.Popen(args, stderr=subprocess.DEVNULL)
    time.sleep(1)
    _, requests = wrk(url, connections=50)
    time.sleep(0.3)
    tracer.send_signal(2)
    tracer.wait()
    with open(log) as f:
        total = [l for l in f if l.split() and l.split()[-1] == "total"]
    os.unlink(log)
    return int(total[0].split()[3]) / requests


def idle_bytes(port, pid, count=4000):
    """RSS growth per idle keep-alive connection that has made one request."""
    def one():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /s100.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got or len(got) < 150:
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


def row(name, value, unit, floor_name, floor, target, higher_better=True):
    ratio = value / floor if floor > 0 else 0
    ok = ratio >= target if higher_better else ratio <= target
    print("ROW|%s|%.1f %s|%s|%.1f %s|%.2f|%s%.2f|%s" %
          (name, value, unit, floor_name, floor, unit, ratio, ">=" if higher_better else "<=",
           target, "met" if ok else "missed"))


def main():
    server_bin = sys.argv[1]
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    work = tempfile.mkdtemp(prefix="quilex-bench-static-")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        # nginx's workers run as another user: the files must be theirs to
        # read (else every answer is a 403, and the figures mean nothing).
        os.chmod(work, 0o755)
        os.chmod(root, 0o755)
        for name, size in (("s100.bin", 100), ("s16k.bin", 16384)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(os.urandom(size))
            os.chmod(os.path.join(root, name), 0o644)
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        nginx = Nginx(work, root, cert, key)
        plain = Server(server_bin, root, work, tls=False, name="plain",
                       extra=["--workers", "3", "-q"])
        tls = Server(server_bin, root, work, tls=True, name="tls",
                     extra=["--workers", "3", "-q", "--cert", cert, "--key", key])
        try:
            for name, path in (("100B", "/s100.bin"), ("16KiB", "/s16k.bin")):
                for kind, ours, theirs, target in (
                        ("plain", "http://127.0.0.1:%d" % plain.port,
                         "http://127.0.0.1:%d" % nginx.port, 1.0),
                        ("tls", "https://127.0.0.1:%d" % tls.port,
                         "https://127.0.0.1:%d" % nginx.tls_port, 0.95)):
                    q, n = [], []
                    for _ in range(3):
                        n.append(wrk(theirs + path)[0])
                        q.append(wrk(ours + path)[0])
                    row("static_%s_%s" % (name, kind), statistics.median(q), "req/s",
                        "nginx", statistics.median(n), target)
            if shutil.which("strace"):
                for kind, server, nport in (("plain", plain, nginx.port),
                                            ("tls", tls, nginx.tls_port)):
                    scheme = "https" if kind == "tls" else "http"
                    theirs = strace_count(nginx.worker_pids(),
                                          "%s://127.0.0.1:%d/s100.bin" % (scheme, nport))
                    ours = strace_count([server.proc.pid],
                                        "%s://127.0.0.1:%d/s100.bin" % (scheme, server.port))
                    row("static_syscalls_%s" % kind, ours, "calls/req", "nginx", theirs, 1.0,
                        higher_better=False)
        finally:
            plain.stop()
            tls.stop()
            nginx.stop()
        single = Nginx(work, root, cert, key, workers=1, single=True)
        one = Server(server_bin, root, work, tls=False, name="idle",
                     extra=["--workers", "1", "-q", "--max-connections", "20000"])
        try:
            theirs = idle_bytes(single.port, single.proc.pid)
            ours = idle_bytes(one.port, one.proc.pid)
            print("ROW|static_idle_conn|%.0f B|nginx|%.0f B|%.2f|<=1024 B|%s" %
                  (ours, theirs, ours / theirs if theirs > 0 else 0,
                   "met" if ours <= 1024 else "missed"))
        finally:
            one.stop()
            single.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
