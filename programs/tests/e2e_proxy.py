#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server --proxy in front of real HTTP/1.1 servers (nginx from
Debian, node's http module), for one SPDY version and transport:

  files (many, and a 64 MiB one) through the proxy with quilex-get and with
  the npm spdy-transport client, compared by SHA-256; 200 requests over 100
  concurrent streams on a small backend pool; a 3 MB POST echoed; header
  mapping both ways; a client slower than the backend and a SPDY/2 upload
  faster than it, each held back without the proxy buffering the bytes;
  pushes from Link rel=preload and X-Associated-Content received once per
  URL, refused by a client that allows no server streams, and ended with a
  cancelled request; 502, 504 and a body cut mid-way, each on its own
  stream beside healthy ones; curl through the HTTP/1.1 front end on the
  same port (files, POST, headers, a cut body); an idle backend connection
  closed after --backend-idle-timeout.

usage: e2e_proxy.py SERVER CLIENT DATADIR PROTO TRANSPORT(tcp|tls)
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from harness import (CLIENT_TIMEOUT, Failure, PeakRss, Server, built_with_asan, check,
                     main_wrapper, run_get, sha256_file)
from proxy_peers import Nginx, NodeBackend, RefusedPort

HERE = os.path.dirname(os.path.abspath(__file__))
INTEROP = os.path.join(HERE, "..", "..", "interop")


def node_run(args, timeout=CLIENT_TIMEOUT):
    try:
        p = subprocess.run(["node"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise Failure("node %s timed out\n%s" % (" ".join(args[:6]),
                                                 (e.stderr or b"").decode(errors="replace")))
    return p.returncode, p.stdout.decode(), p.stderr.decode(errors="replace")


def log_lines(server, pattern):
    return [line for line in server.access_log().splitlines() if re.search(pattern, line)]


def main():
    server_bin, client_bin, data, proto, transport = sys.argv[1:6]
    if not os.path.exists(os.path.join(INTEROP, "node_modules", "spdy-transport")):
        raise Failure("the spdy-transport client is not installed (run: cd interop && npm ci)")
    with open(os.path.join(data, "manifest.json")) as f:
        manifest = json.load(f)
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-proxy-")
    try:
        run(server_bin, client_bin, data, root, manifest, proto, transport == "tls", work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(server_bin, client_bin, data, root, manifest, proto, tls, work):
    version = proto.split("/")[1]
    pushes = version != "2"
    # The pages whose responses name pushes live beside the served files.
    webroot = os.path.join(work, "web")
    shutil.copytree(root, webroot, symlinks=True)
    os.makedirs(os.path.join(webroot, "push"))
    for name, body in (("page.html", b"<html>page</html>\n"), ("style.css", b"body{}\n"),
                       ("app.js", b"run();\n")):
        with open(os.path.join(webroot, "push", name), "wb") as f:
            f.write(body)

    def proxy(backend_url, name, *extra):
        args = ["--proxy", backend_url, "--timeout", "60"] + list(extra)
        return Server(server_bin, None, work, tls=tls, proto=None if tls else proto,
                      extra=args, name=name)

    with Nginx(webroot, work) as nginx, NodeBackend(work) as node, \
            proxy(nginx.url, "p-nginx", "--backend-connections", "8") as pn, \
            proxy(node.url, "p-node", "--backend-timeout", "2") as pb:
        scheme = "https" if tls else "http"

        def get(server, args, **kw):
            common = ["--proto", proto, "--timeout", "60"]
            common += ["--alpn", "--cacert", server.cert] if tls else ["--no-tls"]
            return run_get(client_bin, common + list(args), work, **kw)

        def url(server, path):
            return "%s://127.0.0.1:%d%s" % (scheme, server.port, path)

        # Files through nginx, the 64 MiB one among them.
        names = ["f%03d.txt" % i for i in range(0, 50, 3)] + ["big.bin", "empty.txt"]
        res = get(pn, [url(pn, "/" + n) for n in names] + [url(pn, "/gone")])
        check(res.rc == 0 and len(res.report) == len(names) + 1, "files: %r" % res)
        for n, line in zip(names, res.report):
            check(line["status"] == 200, "%s: status %s (%r)" % (n, line["status"], res))
            check(line["sha256"] == manifest["root/" + n], "%s: body differs" % n)
        check(res.report[-1]["status"] == 404, "/gone: %s" % res.report[-1]["status"])
        hdrs = res.report[0]["headers"]
        check(hdrs.get("server", "").startswith("nginx"), "backend headers: %r" % hdrs)
        check("connection" not in hdrs and "keep-alive" not in hdrs, "hop-by-hop: %r" % hdrs)

        # 200 requests, at most 100 at once on one connection, over 8
        # backend connections.
        many = ["f%03d.txt" % (i % 50) for i in range(200)]
        log_before = len(pn.access_log())
        res = get(pn, ["--max-concurrent", "100"] + [url(pn, "/" + n) for n in many])
        check(res.rc == 0 and len(res.report) == 200, "200 requests: %r" % res)
        for n, line in zip(many, res.report):
            check(line["status"] == 200 and line["sha256"] == manifest["root/" + n],
                  "200 requests: %s: %s" % (n, line["status"]))
        # (Counted over these requests only: connections that sat idle
        # through the transfers before may have been closed since.)
        ids = {int(m) for m in re.findall(r" backend=#(\d+)", pn.access_log()[log_before:])}
        check(0 < len(ids) <= 8 + 2, "backend connections used: %s" % sorted(ids))

        # The npm spdy-transport client (plain TCP only: over TLS it would
        # use the `spdy` agent, which the interop matrix covers).
        if not tls:
            paths = ["/f%03d.txt" % i for i in range(0, 50, 5)] + ["/big.bin"]
            rc, out, err = node_run([os.path.join(INTEROP, "peer-client.js"), "--port",
                                     str(pn.port), "--version", version] + paths)
            got = [l.split() for l in out.splitlines() if l.startswith("RESPONSE ")]
            check(rc == 0 and len(got) == len(paths), "spdy-transport client: %s\n%s" % (out, err))
            for p, line in zip(paths, got):
                check(line[2] == "200" and line[4] == manifest["root" + p],
                      "spdy-transport client: %s: %s" % (p, " ".join(line)))
            # And a POST it makes, echoed by node.
            rc, out, err = node_run([os.path.join(INTEROP, "peer-client.js"), "--port",
                                     str(pb.port), "--version", version, "--post", "1000000",
                                     "/echo"])
            want = subprocess.run(
                ["node", "-e", "const b=require(%r);process.stdout.write(b.sha256(b.makeBody(1000000)))"
                 % os.path.join(INTEROP, "lib", "body.js")], stdout=subprocess.PIPE).stdout.decode()
            line = [l.split() for l in out.splitlines() if l.startswith("RESPONSE ")]
            check(rc == 0 and line and line[0][2] == "200" and line[0][4] == want,
                  "spdy-transport POST: %s\n%s" % (out, err))

        # A 3 MB POST, streamed both ways.
        body = os.path.join(work, "post.bin")
        with open(body, "wb") as f:
            f.write(os.urandom(3_000_000))
        res = get(pb, ["-d", "@" + body, "-H", "content-type: application/x-test", url(pb, "/echo")])
        check(res.rc == 0 and res.report[0]["status"] == 200, "POST: %r" % res)
        check(res.report[0]["sha256"] == sha256_file(body), "POST: echoed body differs")
        check(res.report[0]["headers"].get("content-type") == "application/x-test",
              "POST: %r" % res.report[0]["headers"])

        # SPDY/2 has no flow control: an upload faster than the backend
        # reads is held back by the proxy no longer reading the client's
        # connection, not buffered by it.  The backend reads nothing for a
        # while; the proxy's memory must not take the 64 MiB upload in.
        if version == "2":
            big = os.path.join(root, "big.bin")
            with proxy(node.url, "p-hold") as ph:
                with PeakRss(ph.proc.pid) as mem:
                    res = get(ph, ["-d", "@" + big, "-o", "-", url(ph, "/hold?ms=1000")])
                check(res.rc == 0 and res.report[0]["status"] == 200, "held upload: %r" % res)
                got = json.loads(res.stdout)
                check(got["bytes"] == os.path.getsize(big) and
                      got["sha256"] == manifest["root/big.bin"], "held upload: the backend got %r" % got)
                check(built_with_asan(server_bin) or mem.growth < 24 * 1024,
                      "held upload: the proxy grew by %d KiB" % mem.growth)

        # A client slower than the backend: the proxy stops reading the
        # backend response while the stream's window and its buffer are
        # full, and resumes as the client takes more; the bytes arrive whole
        # and in order, and the proxy does not hold the response.
        if version == "3.1" and not tls:
            n = 24_000_000
            blocks = [bytes((7 * j + k) & 0xff for j in range(256)) for k in range(256)]
            pattern = (b"".join(blocks[k % 256] for k in range(n // 256)) +
                       blocks[(n // 256) % 256][:n % 256])
            with PeakRss(pb.proc.pid) as mem:
                res = get(pb, ["--window", "65536", "--limit-rate", "8M", url(pb, "/big?n=%d" % n)])
            check(res.rc == 0 and res.report[0]["status"] == 200 and
                  res.report[0]["sha256"] == hashlib.sha256(pattern).hexdigest(),
                  "slow client: %r" % res)
            check(built_with_asan(server_bin) or mem.growth < 8 * 1024,
                  "slow client: the proxy grew by %d KiB" % mem.growth)

        # Header mapping both ways.
        res = get(pb, ["-H", "connection: x-secret", "-H", "x-secret: 1",
                       "-H", "x-forwarded-for: 198.51.100.9", "-o", "-", url(pb, "/headers")])
        check(res.rc == 0, "headers: %r" % res)
        seen = json.loads(res.stdout)
        h = seen["headers"]
        check(seen["httpVersion"] == "1.1" and seen["url"] == "/headers", "request line: %r" % seen)
        check(h.get("host") == "127.0.0.1:%d" % pb.port, "host: %r" % h)
        check(h.get("x-forwarded-for") == "198.51.100.9, 127.0.0.1", "x-forwarded-for: %r" % h)
        check(h.get("x-forwarded-proto") == scheme, "x-forwarded-proto: %r" % h)
        check("x-secret" not in h and "connection" not in h, "hop-by-hop sent: %r" % h)
        rh = res.report[0]["headers"]
        check(rh.get("set-cookie") == "a=1\0b=2", "set-cookie not NUL-joined: %r" % rh)
        check("x-hop" not in rh and "connection" not in rh, "hop-by-hop answered: %r" % rh)

        # Failures stay on their own streams: 504, a cut body, and healthy
        # requests beside them on one connection.
        res = get(pb, [url(pb, "/slow?ms=20000"), url(pb, "/cut"), url(pb, "/chunked"),
                       url(pb, "/big?n=300000")])
        by_path = {r["url"].rsplit("/", 1)[1]: r for r in res.report}
        check(by_path["slow?ms=20000"]["status"] == 504, "504: %r" % by_path)
        cut = by_path["cut"]
        check("INTERNAL_ERROR" in (cut.get("error") or ""), "cut body: %r" % cut)
        check(by_path["chunked"]["status"] == 200 and
              by_path["chunked"]["sha256"] == hashlib.sha256(
                  b"".join(bytes([0x61 + i]) * 1000 for i in range(5))).hexdigest(),
              "chunked: %r" % by_path["chunked"])
        check(by_path["big?n=300000"]["status"] == 200 and by_path["big?n=300000"]["bytes"] == 300000,
              "big: %r" % by_path["big?n=300000"])
        check(log_lines(pb, r'"GET /cut" 200 .* reset=INTERNAL_ERROR .*backend_error=broken-body'),
              "access log for /cut:\n" + pb.access_log())

        # A backend that refuses: 502, and the connection goes on.
        with RefusedPort() as refused, \
                proxy("http://127.0.0.1:%d" % refused.port, "p-refused") as pr:
            res = get(pr, [url(pr, "/a"), url(pr, "/b")])
            check([r["status"] for r in res.report] == [502, 502], "502: %r" % res)
            # The proxy's own answer has the same form on every front end.
            page = b"502 Bad Gateway\n"
            local_fields = {"content-type", "content-length", "date", "server"}
            for r in res.report:
                check(local_fields <= set(r["headers"]) and
                      r["sha256"] == hashlib.sha256(page).hexdigest(), "502 over SPDY: %r" % r)
            if version == "3.1":
                cmd = [shutil.which("curl"), "-sS", "--http1.1", "-D", "-", "--max-time", "60"]
                cmd += ["--cacert", pr.cert] if tls else []
                p = subprocess.run(cmd + [url(pr, "/a")], stdout=subprocess.PIPE, timeout=CLIENT_TIMEOUT)
                head, _, got = p.stdout.partition(b"\r\n\r\n")
                names = {l.split(b":")[0].decode().lower() for l in head.split(b"\r\n")[1:]}
                check(head.startswith(b"HTTP/1.1 502 Bad Gateway") and local_fields <= names and
                      got == page, "502 over HTTP/1.1: %r" % p.stdout)

        # Pushes (SPDY/3 and 3.1) from nginx's Link header, once per URL per
        # connection; none for a client that allows no server streams.
        if pushes and not tls:
            want = {"/push/style.css": hashlib.sha256(b"body{}\n").hexdigest(),
                    "/push/app.js": hashlib.sha256(b"run();\n").hexdigest()}
            client = os.path.join(HERE, "proxy_push_client.js")
            rc, out, err = node_run([client, "--port", str(pn.port), "--version", version,
                                     "/push/page.html", "/push/page.html"])
            recs = [json.loads(l) for l in out.splitlines()]
            check(rc == 0 and len(recs) == 2, "push: %s\n%s\n%s" % (out, err, pn.access_log()))
            check(recs[0]["status"] == 200 and recs[0]["ended"], "push page: %r" % recs[0])
            got = {p["path"]: p for p in recs[0]["pushes"]}
            check(set(got) == set(want), "pushed: %r" % recs[0]["pushes"])
            for p, digest in want.items():
                check(got[p]["status"] == 200 and got[p]["sha256"] == digest, "push %s: %r" % (p, got[p]))
            check(recs[1]["pushes"] == [], "pushed twice: %r" % recs[1])
            rc, out, err = node_run([client, "--port", str(pn.port), "--version", version,
                                     "--max-streams", "0", "/push/page.html"])
            check(rc == 0 and json.loads(out)["pushes"] == [], "push despite 0 streams: %s" % out)
            # X-Associated-Content from node; the client cancels the request
            # as soon as its head is in, which ends the push as well.
            rc, out, err = node_run([client, "--port", str(pb.port), "--version", version,
                                     "--cancel-after-head", "/associated"])
            rec = json.loads(out)
            check(rc == 0 and rec["cancelled"] and len(rec["pushes"]) == 1, "cancel: %s\n%s" % (out, err))
            check(rec["pushes"][0]["path"] == "/slow-body" and not rec["pushes"][0]["ended"],
                  "push outlived its cancelled request: %r" % rec)
            check([l for l in log_lines(pb, r'"GET /slow-body" ') if " push" in l and "reset=CANCEL" in l],
                  "access log for the cancelled push:\n" + pb.access_log())
            # Only a 200 is pushed: a push the backend answers 404, or not
            # within --backend-timeout (504), is dropped, and the page its
            # request waited with goes out once they are settled.
            rc, out, err = node_run([client, "--port", str(pb.port), "--version", version,
                                     "/mixed-pushes"])
            rec = json.loads(out) if rc == 0 else {}
            check(rc == 0 and rec["status"] == 200 and
                  rec["sha256"] == hashlib.sha256(b"<html>mixed</html>\n").hexdigest(),
                  "page with mixed pushes: %s\n%s" % (out, err))
            check([(p["path"], p["status"], p["length"], p["ended"]) for p in rec["pushes"]] ==
                  [("/big?n=1000", 200, 1000, True)], "mixed pushes: %r" % rec["pushes"])
        elif not pushes:
            res = get(pn, [url(pn, "/push/page.html")])
            check(res.rc == 0, "page: %r" % res)
            check(not log_lines(pn, r" push"), "pushed on SPDY/2:\n" + pn.access_log())

        # curl through the HTTP/1.1 front end on the same port.
        if version == "3.1":
            curl = shutil.which("curl")
            check(curl is not None, "curl not found (scripts/install-deps.sh installs it)")

            def run_curl(server, args):
                cmd = [curl, "-sS", "--http1.1", "--max-time", "60"]
                cmd += ["--cacert", server.cert] if tls else []
                p = subprocess.run(cmd + list(args), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=CLIENT_TIMEOUT)
                return p.returncode, p.stdout, p.stderr.decode(errors="replace")

            out1, out2 = os.path.join(work, "c1"), os.path.join(work, "c2")
            rc, _, err = run_curl(pn, ["-o", out1, url(pn, "/big.bin"), "-o", out2,
                                       url(pn, "/f003.txt")])
            check(rc == 0 and sha256_file(out1) == manifest["root/big.bin"] and
                  sha256_file(out2) == manifest["root/f003.txt"], "curl GET: %s" % err)
            check(log_lines(pn, r' http/1\.1 "GET /f003.txt" 200 .* backend=#'),
                  "curl access log:\n" + pn.access_log())
            # The backend's head passes on as it does over SPDY; HTTP/1.1
            # cannot push, so a page naming pushes comes alone.
            rc, out, err = run_curl(pn, ["-D", "-", "-o", os.devnull, url(pn, "/push/page.html")])
            head = out.decode(errors="replace").lower()
            check(rc == 0 and head.startswith("http/1.1 200") and "\r\nserver: nginx" in head and
                  "\r\nlink: </push/style.css>" in head, "curl page with pushes: %r %s" % (out, err))
            check(not log_lines(pn, r' http/1\.1 "GET /push/(style\.css|app\.js)"'),
                  "pushed over HTTP/1.1:\n" + pn.access_log())
            rc, out, err = run_curl(pb, ["--data-binary", "@" + body, "-H",
                                         "content-type: application/x-test", url(pb, "/echo")])
            check(rc == 0 and hashlib.sha256(out).hexdigest() == sha256_file(body),
                  "curl POST: rc %d %s" % (rc, err))
            rc, out, err = run_curl(pb, ["-H", "x-forwarded-for: 203.0.113.5", url(pb, "/headers")])
            h = json.loads(out)["headers"]
            check(rc == 0 and h.get("x-forwarded-for") == "203.0.113.5, 127.0.0.1" and
                  h.get("x-forwarded-proto") == scheme and "connection" not in h, "curl headers: %r" % h)
            rc, out, err = run_curl(pb, ["-w", "%{http_code}", "-o", os.devnull, url(pb, "/gone")])
            check(out == b"404", "curl 404: %r %s" % (out, err))
            # A body cut by the backend: the connection ends, and curl says
            # the transfer is incomplete.
            rc, out, err = run_curl(pb, [url(pb, "/cut")])
            check(rc == 18 and len(out) == 1000, "curl cut body: rc %d, %d bytes" % (rc, len(out)))

        # A kept-alive backend connection is closed once it has been idle
        # for --backend-idle-timeout, and the next request opens another
        # (the pool is the same for every version and transport: once).
        if version == "3.1":
            idle_work = os.path.join(work, "idle")
            os.makedirs(idle_work)
            with NodeBackend(idle_work) as node2, \
                    proxy(node2.url, "p-idle", "--workers", "1", "--backend-idle-timeout", "1") as pi:
                def backend_count():
                    with urllib.request.urlopen(node2.url + "/count", timeout=CLIENT_TIMEOUT) as r:
                        return json.loads(r.read())

                res = get(pi, [url(pi, "/headers")])
                check(res.rc == 0 and res.report[0]["status"] == 200, "idle: %r" % res)
                check(backend_count()["open"] == 1, "idle: connection not kept alive")
                deadline = time.time() + CLIENT_TIMEOUT
                while backend_count()["open"] != 0:
                    check(time.time() < deadline, "idle backend connection never closed")
                    time.sleep(0.1)
                res = get(pi, [url(pi, "/headers")])
                check(res.rc == 0 and res.report[0]["status"] == 200, "after idle: %r" % res)
                ids = re.findall(r" backend=#(\d+)", pi.access_log())
                check(ids == ["1", "2"], "idle: backend connections %r" % ids)

        for s in (pn, pb):
            check(s.alive(), "a proxy died:\n" + s.stderr())
        check(pn.stop() == 0 and pb.stop() == 0, "proxy exit status")


if __name__ == "__main__":
    main_wrapper(main)
