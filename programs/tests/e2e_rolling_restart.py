#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Three quilex-server instances behind the real HAProxy (TCP mode,
send-proxy-v2, health checks), each replaced in turn by a new process while
wrk (HTTP/1.1) and quilex-bench --retry (SPDY/3.1) drive load through
HAProxy: the new instance binds the same port (SO_REUSEPORT), then the old
one gets SIGTERM and drains.  No request may fail, and the access logs must
name the clients (127.0.0.1), never HAProxy's side (it connects from
127.0.0.2).

The test runs in a network namespace of its own (unshare -n, as root), where
it sets net.ipv4.tcp_migrate_req so that connections still queued on the
old listener when it closes move to the new one; it is skipped where that
cannot be done.

usage: e2e_rolling_restart.py SERVER BENCH DATADIR
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from harness import Failure, check, main_wrapper, sanitizer_env, _die_with_parent
from proxy_peers import Peer, wait_connectable

HAPROXY_CONF = """
global
    noreuseport
defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    retries 3
    option redispatch
frontend fe
    bind 127.0.0.1:{port}
    default_backend be
backend be
    balance roundrobin
{servers}
"""
SERVER_LINE = ("    server s{i} 127.0.0.1:{port} send-proxy-v2 check check-send-proxy "
               "inter 100ms fall 2 rise 1 source 127.0.0.2\n")
BASE_PORT = 20000


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


class HAProxy(Peer):
    def __init__(self, port, backends, work):
        cfg = os.path.join(work, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(HAPROXY_CONF.format(port=port, servers="".join(
                SERVER_LINE.format(i=i, port=p) for i, p in enumerate(backends))))
        self.err = os.path.join(work, "haproxy.err")
        with open(self.err, "wb") as err:
            self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=err, stderr=err)
        wait_connectable(port, self.proc, "haproxy", self.err)


class Instance:
    """One quilex-server on a fixed port; the n-th of its port."""

    def __init__(self, server_bin, root, work, port, n):
        self.log = os.path.join(work, "access-%d-%d.log" % (port, n))
        port_file = os.path.join(work, "port-%d-%d" % (port, n))
        self.err = open(os.path.join(work, "err-%d-%d" % (port, n)), "wb")
        self.proc = subprocess.Popen(
            [server_bin, "--no-tls", "--proxy-protocol", "--address", "127.0.0.1", "--port",
             str(port), "--port-file", port_file, "--workers", "2", "--grace", "5",
             "--access-log", self.log, root],
            stdout=subprocess.DEVNULL, stderr=self.err, env=sanitizer_env(),
            preexec_fn=_die_with_parent)
        deadline = time.time() + 30
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                raise Failure("instance on %d did not start" % port)
            time.sleep(0.02)

    def stop(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise Failure("instance did not drain within its grace")
        self.err.close()
        return self.proc.returncode


def run_load(cmd, out, stop):
    """Runs cmd again and again until stop is set; collects every output."""
    while not stop.is_set():
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120,
                           env=sanitizer_env())
        out.append((p.returncode, p.stdout.decode(errors="replace")))


def inside(server_bin, bench_bin, data):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/tcp_migrate_req", "w") as f:
        f.write("1\n")
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-rolling-")
    ports = [BASE_PORT + i for i in range(3)]
    instances = {}
    ha = None
    try:
        for p in ports:
            instances[p] = Instance(server_bin, root, work, p, 0)
        ha = HAProxy(BASE_PORT + 10, ports, work)
        url = "http://127.0.0.1:%d/f002.txt" % (BASE_PORT + 10)
        time.sleep(0.5)  # the health checks see every instance up
        stop = threading.Event()
        wrk_out, bench_out = [], []
        loads = [
            threading.Thread(target=run_load, args=(
                ["wrk", "-t2", "-c8", "-d2s", url], wrk_out, stop)),
            threading.Thread(target=run_load, args=(
                [bench_bin, "-n", "3000", "-c", "4", "-m", "20", "--retry", "--proto",
                 "spdy/3.1", url], bench_out, stop)),
        ]
        for t in loads:
            t.start()
        time.sleep(1)
        drained = []
        for p in ports:
            old = instances[p]
            instances[p] = Instance(server_bin, root, work, p, 1)
            time.sleep(0.3)
            t0 = time.time()
            rc = old.stop()
            drained.append(time.time() - t0)
            check(rc == 0, "old instance on %d exited %s" % (p, rc))
            time.sleep(0.3)
        time.sleep(1)
        stop.set()
        for t in loads:
            t.join()
        wrk_requests = 0
        for rc, out in wrk_out:
            check(rc == 0, "wrk failed:\n" + out)
            check("Socket errors" not in out and "Non-2xx" not in out, "wrk saw failures:\n" + out)
            m = re.search(r"(\d+) requests in", out)
            check(m, "no request count from wrk:\n" + out)
            wrk_requests += int(m.group(1))
        bench_ok = 0
        for rc, out in bench_out:
            m = re.search(r"(\d+) ok, (\d+) reset, (\d+) failed", out)
            check(rc == 0 and m and m.group(2) == "0" and m.group(3) == "0",
                  "quilex-bench saw failures:\n" + out)
            bench_ok += int(m.group(1))
        check(wrk_requests > 0 and bench_ok > 0, "no load ran")
        peers = set()
        lines = 0
        for path in glob.glob(os.path.join(work, "access-*.log")):
            with open(path) as f:
                for line in f:
                    lines += 1
                    peers.add(line.split(" ")[1].rsplit(":", 1)[0])
        check(peers == {"127.0.0.1"}, "logged peers: %s" % peers)
        check(lines >= wrk_requests + bench_ok,
              "%d lines for %d + %d requests" % (lines, wrk_requests, bench_ok))
        print("requests: wrk %d, quilex-bench %d; drains took %s s" % (
            wrk_requests, bench_ok, ", ".join("%.1f" % d for d in drained)))
    finally:
        if ha is not None:
            ha.stop()
        for inst in instances.values():
            try:
                inst.stop()
            except Failure:
                pass
        shutil.rmtree(work, ignore_errors=True)


def main():
    if "--inside" in sys.argv:
        args = [a for a in sys.argv[1:] if a != "--inside"]
        inside(*args[:3])
        return
    server_bin, bench_bin, data = sys.argv[1:4]
    for tool in ("haproxy", "wrk", "unshare", "ip"):
        if shutil.which(tool) is None:
            skip("%s is not installed (scripts/install-deps.sh)" % tool)
    if os.geteuid() != 0:
        skip("needs root for a network namespace of its own")
    if not os.path.exists("/proc/sys/net/ipv4/tcp_migrate_req"):
        skip("this kernel cannot move queued connections between listeners")
    probe = subprocess.run(["unshare", "-n", "true"], stderr=subprocess.PIPE)
    if probe.returncode != 0:
        skip("cannot make a network namespace: %s" % probe.stderr.decode().strip())
    p = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--inside",
                        server_bin, bench_bin, data], timeout=240)
    if p.returncode != 0:
        raise Failure("the test inside its namespace failed (above)")


if __name__ == "__main__":
    main_wrapper(main)
