#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Container streaming figures for scripts/bench.sh: the real kubectl against
quilex-kube-stream over loopback (plain TCP).

  bench_kube.py KUBE_STREAM_BINARY OUT_DIR

Prints ROW|figure|value|floor|floor value|ratio|target|met lines:
  - port-forward throughput: curl through `kubectl port-forward` to a local
    nginx, against curl straight to that nginx in the same run;
  - exec of `cat` over 100 MB of stdin (MB/s), against `cat` reading the
    same file through a pipe on this machine.
Each figure is the median of five runs (the spread is printed on stderr),
with the CPU seconds of kubectl, the server and curl for each, which show
where the time goes.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 5
SIZE = 100 * 1000 * 1000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_of(pid):
    """User + system seconds of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(cmd, env=None, stdin=None):
    """Runs cmd; wall seconds and the CPU seconds of it and its children."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdin=stdin, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s failed: %s" % (cmd[0], p.stderr.read().decode()[-500:]))
    return wall, usage.ru_utime + usage.ru_stime


def spread(values):
    return "median %.1f, min %.1f, max %.1f" % (statistics.median(values), min(values),
                                                 max(values))


def main():
    binary, out = sys.argv[1:3]
    kubectl = shutil.which("kubectl")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if kubectl is None or not os.path.exists(nginx) or shutil.which("curl") is None:
        print("kube figures skipped: kubectl, nginx and curl are needed", file=sys.stderr)
        return
    work = tempfile.mkdtemp(prefix="quilex-bench-kube-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    procs = []
    try:
        data = os.path.join(work, "www")
        os.mkdir(data)
        big = os.path.join(data, "big")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20) * (SIZE // (1 << 20)) + os.urandom(SIZE % (1 << 20)))
        os.chmod(big, 0o644)
        nport = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off; worker_processes 1; pid %s/nginx.pid; error_log %s/nginx.err;\n"
                    "events {}\nhttp { access_log off; sendfile on;\n"
                    "  server { listen 127.0.0.1:%d; root %s; } }\n" % (work, work, nport, data))
        procs.append(subprocess.Popen([nginx, "-c", conf, "-p", work],
                                      stderr=subprocess.DEVNULL))
        port_file = os.path.join(work, "kube.port")
        server = subprocess.Popen([binary, "--no-tls", "--port", "0", "--port-file", port_file,
                                   "--allow-exec"], stderr=subprocess.DEVNULL)
        procs.append(server)
        deadline = time.time() + 20
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.time() > deadline:
                raise SystemExit("quilex-kube-stream did not start")
            time.sleep(0.02)
        kport = int(open(port_file).read())
        kc = os.path.join(work, "kubeconfig")
        with open(kc, "w") as f:
            f.write("apiVersion: v1\nkind: Config\nclusters:\n- name: q\n  cluster: {server: "
                    "'http://127.0.0.1:%d'}\ncontexts:\n- name: q\n  context: {cluster: q, "
                    "user: q, namespace: default}\ncurrent-context: q\nusers:\n- name: q\n"
                    "  user: {}\n" % kport)
        env = dict(os.environ, KUBECONFIG=kc, HOME=work)
        log = open(os.path.join(out, "kube-port-forward.log"), "wb")
        pf = subprocess.Popen([kubectl, "port-forward", "pod/foo", "0:%d" % nport], env=env,
                              stdout=log, stderr=log)
        procs.append(pf)
        lport = None
        while lport is None:
            text = open(log.name).read()
            if "Forwarding from 127.0.0.1:" in text:
                lport = int(text.split("Forwarding from 127.0.0.1:", 1)[1].split(" ")[0])
            elif pf.poll() is not None or time.time() > deadline + 30:
                raise SystemExit("kubectl port-forward did not start: " + text)
            time.sleep(0.05)
        for _ in range(10):  # nginx listening yet?
            try:
                socket.create_connection(("127.0.0.1", nport)).close()
                break
            except OSError:
                time.sleep(0.1)

        mb = SIZE / 1e6
        direct, forwarded, where = [], [], []
        for _ in range(RUNS):
            w, _ = timed(["curl", "-fsS", "-o", "/dev/null", "http://127.0.0.1:%d/big" % nport])
            direct.append(mb / w)
            k0, s0 = cpu_of(pf.pid), cpu_of(server.pid)
            w, c = timed(["curl", "-fsS", "-o", "/dev/null", "http://127.0.0.1:%d/big" % lport])
            forwarded.append(mb / w)
            where.append((w, cpu_of(pf.pid) - k0, cpu_of(server.pid) - s0, c))
        d, p = statistics.median(direct), statistics.median(forwarded)
        print("port-forward, curl direct: %s MB/s" % spread(direct), file=sys.stderr)
        print("port-forward, curl via kubectl: %s MB/s" % spread(forwarded), file=sys.stderr)
        w = statistics.median([x[0] for x in where])
        print("port-forward, CPU seconds per %d MB (median): kubectl %.2f, quilex-kube-stream "
              "%.2f, curl %.2f, wall %.2f" % (
                  mb, statistics.median([x[1] for x in where]),
                  statistics.median([x[2] for x in where]),
                  statistics.median([x[3] for x in where]), w), file=sys.stderr)
        print("ROW|kube port-forward, curl, 100 MB|%.0f MB/s|curl straight to nginx|%.0f MB/s|"
              "%.2f|-|-" % (p, d, p / d))

        floor, execs, ewhere = [], [], []
        for _ in range(RUNS):
            with open(big, "rb") as f:
                w, _ = timed(["cat"], stdin=f)
            floor.append(mb / w)
            s0 = cpu_of(server.pid)
            with open(big, "rb") as f:
                w, c = timed([kubectl, "exec", "-i", "foo", "--", "cat"], env=env, stdin=f)
            execs.append(mb / w)
            ewhere.append((w, c, cpu_of(server.pid) - s0))
        e, fl = statistics.median(execs), statistics.median(floor)
        print("exec cat: %s MB/s; local cat through a pipe: %s MB/s" % (spread(execs),
              spread(floor)), file=sys.stderr)
        print("exec cat, CPU seconds per %d MB (median): kubectl %.2f, quilex-kube-stream "
              "(without cat) %.2f, wall %.2f" % (mb, statistics.median([x[1] for x in ewhere]),
                                       statistics.median([x[2] for x in ewhere]),
                                       statistics.median([x[0] for x in ewhere])),
              file=sys.stderr)
        print("ROW|kube exec cat, 100 MB of stdin|%.0f MB/s|local cat through a pipe|%.0f MB/s|"
              "%.3f|-|-" % (e, fl, e / fl))
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
