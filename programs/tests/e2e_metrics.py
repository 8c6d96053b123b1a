#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server --metrics: /metrics parsed by the Prometheus client
library's own parser, after a known number of requests over SPDY (quilex-get)
and HTTP/1.1 (curl), over TLS; /healthz; /readyz turning 503 as soon as a
graceful stop begins, while a slow download keeps the server draining.

usage: e2e_metrics.py SERVER GET DATADIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from harness import Failure, Server, check, main_wrapper, run_get

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # Debian's python3-prometheus-client is pure Python: usable from another
    # Python 3 on PATH too.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        text_string_to_metric_families = None


def fetch(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read().decode()


def metrics_port(server):
    deadline = time.time() + 10
    while time.time() < deadline:
        m = re.search(r"metrics on port (\d+)", server.stderr())
        if m:
            return int(m.group(1))
        time.sleep(0.02)
    raise Failure("no metrics port in:\n" + server.stderr())


def samples(text):
    """{(name, frozenset(labels)): value} through the client library's parser."""
    out = {}
    for fam in text_string_to_metric_families(text):
        for s in fam.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(parsed, name, **labels):
    return parsed.get((name, frozenset(labels.items())), 0)


def main():
    server_bin, get_bin, data = sys.argv[1:4]
    if text_string_to_metric_families is None:
        print("SKIP: python3-prometheus-client is not installed (scripts/install-deps.sh)")
        sys.exit(77)
    if shutil.which("curl") is None:
        raise Failure("curl is not installed")
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-metrics-")
    try:
        with Server(server_bin, root, work, extra=["--metrics", "127.0.0.1:0", "--workers", "3"]) \
                as server:
            mport = metrics_port(server)
            status, _, body = fetch(mport, "/healthz")
            check(status == 200, "/healthz: %d" % status)
            status, _, body = fetch(mport, "/readyz")
            check(status == 200, "/readyz before a drain: %d %s" % (status, body))
            status, ctype, text = fetch(mport, "/metrics")
            check(status == 200 and "version=0.0.4" in ctype, "/metrics: %d %s" % (status, ctype))
            before = samples(text)
            base = "https://127.0.0.1:%d" % server.port
            # SPDY/3.1: 7 files and 2 misses on one connection; SPDY/2: 3.
            urls = ["%s/f%03d.txt" % (base, i) for i in range(7)] + \
                   [base + "/missing-1", base + "/missing-2"]
            res = run_get(get_bin, ["--cacert", server.cert, "--proto", "spdy/3.1", "-o",
                                    "/dev/null"] + urls, work)
            check(len(res.report) == 9, "quilex-get: %r" % res)
            res = run_get(get_bin, ["--cacert", server.cert, "--proto", "spdy/2", "-o",
                                    "/dev/null"] + urls[:3], work)
            check(res.rc == 0, "quilex-get spdy/2: %r" % res)
            # HTTP/1.1: 5 on one keep-alive connection.
            c = subprocess.run(["curl", "-sS", "--cacert", server.cert, "--http1.1"] +
                               sum([["-o", "/dev/null", base + "/f%03d.txt" % i]
                                    for i in range(5)], []),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            check(c.returncode == 0, "curl: %s" % c.stderr)
            # The access-log line (and the count) is written as each request
            # ends; wait until all 17 are in.
            deadline = time.time() + 10
            while len(server.access_log().splitlines()) < 17 and time.time() < deadline:
                time.sleep(0.05)
            status, _, text = fetch(mport, "/metrics")
            after = samples(text)

            def delta(name, **labels):
                return value(after, name, **labels) - value(before, name, **labels)

            for proto, code, want in [("spdy/3.1", "2xx", 7), ("spdy/3.1", "4xx", 2),
                                      ("spdy/2", "2xx", 3), ("http/1.1", "2xx", 5),
                                      ("spdy/3", "2xx", 0)]:
                got = delta("quilex_requests_total", proto=proto, code=code)
                check(got == want, "requests %s %s: %s, want %s\n%s" % (proto, code, got, want,
                                                                         text))
                if code == "2xx":
                    n = delta("quilex_request_duration_seconds_count", proto=proto)
                    inf = delta("quilex_request_duration_seconds_bucket", proto=proto, le="+Inf")
                    check(inf == n, "histogram +Inf bucket %s != count %s" % (inf, n))
            total = sum(v for (name, _), v in after.items() if name == "quilex_requests_total")
            check(total == 17, "all requests: %s" % total)
            check(delta("quilex_tls_handshakes_total") == 3, "handshakes: %s" %
                  delta("quilex_tls_handshakes_total"))
            check(delta("quilex_connections_accepted_total") == 3, "accepted")
            check(value(after, "quilex_sent_bytes_total") > 0, "bytes out")
            check(value(after, "quilex_ready") == 1, "ready gauge")

            # quilex-get ends each of its two sessions with a GOAWAY.
            check(delta("quilex_goaways_received_total") == 2, "GOAWAYs received: %s" %
                  delta("quilex_goaways_received_total"))
            # A slow SPDY download keeps the server draining after SIGTERM;
            # the drain tells its client with a GOAWAY.
            slow = subprocess.Popen([get_bin, "--cacert", server.cert, "--limit-rate", "200K",
                                     "-o", "/dev/null", base + "/big.bin"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.time() + 10
                while value(samples(fetch(mport, "/metrics")[2]),
                            "quilex_streams_open") < 1 and time.time() < deadline:
                    time.sleep(0.05)
                server.proc.send_signal(15)
                deadline = time.time() + 5
                status = 200
                while status == 200 and time.time() < deadline:
                    status, _, body = fetch(mport, "/readyz")
                    time.sleep(0.02)
                check(status == 503, "/readyz while draining: %d %s" % (status, body))
                draining = samples(fetch(mport, "/metrics")[2])
                check(value(draining, "quilex_ready") == 0, "ready gauge while draining")
                deadline = time.time() + 5
                while value(draining, "quilex_goaways_sent_total") < 1 and time.time() < deadline:
                    time.sleep(0.02)
                    draining = samples(fetch(mport, "/metrics")[2])
                check(value(draining, "quilex_goaways_sent_total") == 1, "GOAWAY of the drain")
            finally:
                slow.kill()
                slow.wait()
        proxy_figures(server_bin, root, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def proxy_figures(server_bin, root, work):
    """The backend figures of --proxy: connections opened, and a failure by
    kind once the backend is gone."""
    backend = Server(server_bin, root, work, tls=False, name="backend")
    with backend, Server(server_bin, None, work, tls=False, name="proxy",
                         extra=["--proxy", "http://127.0.0.1:%d" % backend.port,
                                "--metrics", "127.0.0.1:0", "--workers", "1"]) as proxy:
        mport = metrics_port(proxy)
        url = "http://127.0.0.1:%d/f001.txt" % proxy.port
        for _ in range(3):
            c = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            check(c.stdout == b"200", "proxied request: %s %s" % (c.stdout, c.stderr))
        backend.stop()
        c = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", url],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        check(c.stdout == b"502", "with the backend gone: %s" % c.stdout)
        got = samples(fetch(mport, "/metrics")[2])
        check(value(got, "quilex_backend_connections_total") >= 1, "backend connections")
        check(value(got, "quilex_backend_errors_total", kind="unavailable") == 1,
              "backend failures: %s" % value(got, "quilex_backend_errors_total",
                                             kind="unavailable"))
        check(value(got, "quilex_requests_total", proto="http/1.1", code="5xx") == 1, "502 counted")


if __name__ == "__main__":
    main_wrapper(main)
