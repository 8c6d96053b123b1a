#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server speaking HTTP/1.1 on its SPDY port, to the real curl and
wget, over plain TCP (told apart by the first byte) and over TLS (ALPN
http/1.1, or no ALPN at all):

  GET, HEAD, POST echo (with its SHA-256 trailer), --compressed, keep-alive
  over several URLs, a chunked request body, pipelined requests answered in
  order, 404/405/413, symlinks in and out of the root, curl --http2 and
  prior-knowledge HTTP/2, and a TLS client offering only h2.

usage: e2e_http1.py SERVER DATADIR
"""
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile

from harness import Failure, Server, check, main_wrapper

TIMEOUT = 120


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def run(cmd, **kw):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=TIMEOUT, **kw)
    except subprocess.TimeoutExpired:
        raise Failure("timed out: %s" % " ".join(cmd))


def curl(args):
    return run(["curl", "-sS", "--max-time", "60"] + list(args))


def main():
    server_bin, data = sys.argv[1:3]
    for tool in ("curl", "wget"):
        if shutil.which(tool) is None:
            raise Failure("%s is not installed (scripts/install-deps.sh)" % tool)
    with open(os.path.join(data, "manifest.json")) as f:
        manifest = json.load(f)
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-http1-")
    try:
        for tls in (False, True):
            one_transport(server_bin, data, root, manifest, work, tls)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def one_transport(server_bin, data, root, manifest, work, tls):
    name = "tls" if tls else "plain"
    with Server(server_bin, root, work, tls=tls, name=name,
                extra=["--max-body", "4000000", "--workers", "2"]) as server:
        scheme = "https" if tls else "http"
        base = "%s://127.0.0.1:%d" % (scheme, server.port)
        sec = ["--cacert", server.cert] if tls else []
        wsec = ["--ca-certificate=" + server.cert] if tls else []

        # GET of several URLs over one kept-alive connection.
        names = ["f001.txt", "f002.txt", "empty.txt", "sub/"]
        outs = [os.path.join(work, "out%d" % i) for i in range(len(names))]
        args = sec + ["-w", "%{http_code} %{http_version} %{num_connects}\\n"]
        for n, o in zip(names, outs):
            args += ["-o", o, base + "/" + n]
        res = curl(args)
        check(res.returncode == 0, "%s GET: %s" % (name, res.stderr))
        lines = res.stdout.decode().split()
        check(lines[0::3] == ["200"] * 4, "%s GET: codes %r" % (name, lines))
        check(lines[1::3] == ["1.1"] * 4, "%s GET: not HTTP/1.1: %r" % (name, lines))
        check(lines[2::3][1:] == ["0"] * 3, "%s GET: connection not reused: %r" % (name, lines))
        for n, o in zip(names, outs):
            key = "root/" + (n + "index.html" if n.endswith("/") else n)
            with open(o, "rb") as f:
                check(sha256(f.read()) == manifest[key], "%s GET %s: body differs" % (name, n))

        # HEAD: the file's headers, no body.
        res = curl(sec + ["-I", base + "/f003.txt"])
        head = res.stdout.decode()
        size = os.path.getsize(os.path.join(root, "f003.txt"))
        check(res.returncode == 0 and head.startswith("HTTP/1.1 200"), "%s HEAD: %r" % (name, head))
        check("content-length: %d" % size in head.lower(), "%s HEAD: length: %r" % (name, head))

        # --compressed: the .gz sibling, decoded by curl.
        res = curl(sec + ["--compressed", "-D", "-", "-o", os.path.join(work, "t"),
                          base + "/text.txt"])
        check("content-encoding: gzip" in res.stdout.decode().lower(), "%s gzip: not gzip" % name)
        with open(os.path.join(work, "t"), "rb") as f:
            check(sha256(f.read()) == manifest["root/text.txt"], "%s gzip: body differs" % name)

        # POST: echoed as it arrives, its SHA-256 in the trailer when asked
        # for; once with a content-length, once chunked.
        upload = os.path.join(data, "upload.bin")
        want = ["-H", "x-quilex-want-digest: sha-256"]
        for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
            echo = os.path.join(work, "echo")
            res = curl(sec + want + extra + ["--data-binary", "@" + upload, "-D", "-", "-o", echo,
                                             base + "/echo"])
            dump = res.stdout.decode().replace("HTTP/1.1 100 Continue\r\n\r\n", "")
            check(res.returncode == 0 and dump.startswith("HTTP/1.1 200"),
                  "%s POST %r: %r %s" % (name, extra, dump, res.stderr))
            with open(echo, "rb") as f:
                check(sha256(f.read()) == manifest["upload.bin"], "%s POST %r: echo differs" % (name, extra))
            check("x-quilex-body-sha256: " + manifest["upload.bin"] in dump,
                  "%s POST %r: no sha256 trailer: %r" % (name, extra, dump))
        # Not asked for: the body alone.
        res = curl(sec + ["--raw", "--data-binary", "@" + upload, "-D", "-", "-o", echo,
                          base + "/echo"])
        check(res.returncode == 0 and b"x-quilex-body-sha256" not in res.stdout,
              "%s POST without digest: %r" % (name, res.stdout))
        with open(echo, "rb") as f:
            raw = f.read()
        check(b"x-quilex-body-sha256" not in raw, "%s POST without digest: a trailer came" % name)

        # Errors: 404 for traversal and a symlink out of the root, 200 for
        # one that stays inside, 405, 413 for a body over --max-body.
        cases = [("/../secret.txt", 404), ("/%2e%2e/secret.txt", 404),
                 ("/link-file-out", 404), ("/link-out/inner.txt", 404),
                 ("/inside-link", 200), ("/missing", 404)]
        args = sec + ["--path-as-is", "-w", "%{http_code}\\n"]
        for path, _ in cases:
            args += ["-o", "/dev/null", base + path]
        res = curl(args)
        codes = [int(c) for c in res.stdout.decode().split()]
        check(codes == [c for _, c in cases], "%s paths: %r" % (name, codes))
        res = curl(sec + ["-X", "DELETE", "-D", "-", "-o", "/dev/null", base + "/f001.txt"])
        dump = res.stdout.decode().lower()
        check(dump.startswith("http/1.1 405") and "allow: get, head, post" in dump,
              "%s 405: %r" % (name, dump))
        big = os.path.join(work, "big-upload")
        with open(big, "wb") as f:
            f.write(b"x" * 5000000)
        res = curl(sec + ["--data-binary", "@" + big, "-o", "/dev/null", "-w", "%{http_code}",
                          base + "/echo"])
        check(res.stdout.decode() == "413", "%s 413: %r %s" % (name, res.stdout, res.stderr))

        # wget: two URLs, kept alive.
        wdir = os.path.join(work, "wget-" + name)
        os.mkdir(wdir)
        res = run(["wget", "-q", "-P", wdir] + wsec + [base + "/f005.txt", base + "/f006.txt"])
        check(res.returncode == 0, "%s wget: %s" % (name, res.stderr))
        for n in ("f005.txt", "f006.txt"):
            with open(os.path.join(wdir, n), "rb") as f:
                check(sha256(f.read()) == manifest["root/" + n], "%s wget %s differs" % (name, n))

        # curl --http2 settles on HTTP/1.1 (TLS: ALPN; plain: the h2c upgrade
        # is declined); prior-knowledge HTTP/2 fails at once.
        res = curl(sec + ["--http2", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                          base + "/f001.txt"])
        check(res.stdout.decode() == "200 1.1", "%s --http2: %r %s" % (name, res.stdout, res.stderr))
        if not tls:
            res = curl(["--http2-prior-knowledge", "-o", "/dev/null", base + "/f001.txt"])
            check(res.returncode != 0, "%s h2 prior knowledge succeeded?" % name)

        # Pipelining: three requests in one write, answered in order; a
        # request trickled a byte at a time is one request all the same.
        raw = pipelined(server.port, server.cert if tls else None)
        statuses = re.findall(rb"HTTP/1\.1 (\d+)", raw)
        check(statuses == [b"200", b"404", b"200"], "%s pipelining: %r" % (name, statuses))
        f0 = open(os.path.join(root, "f000.txt"), "rb").read()
        f7 = open(os.path.join(root, "f007.txt"), "rb").read()
        check(raw.endswith(f7) and f0 in raw, "%s pipelining: bodies out of order" % name)

        if tls:
            # Only h2 offered: the handshake fails with no_application_protocol.
            ctx = ssl.create_default_context(cafile=server.cert)
            ctx.set_alpn_protocols(["h2"])
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            try:
                ctx.wrap_socket(s, server_hostname="localhost")
                raise Failure("TLS with only h2: handshake completed")
            except ssl.SSLError as e:
                check("NO APPLICATION PROTOCOL" in str(e).upper().replace("_", " "), "TLS h2 only: %s" % e)
            finally:
                s.close()
        check(server.alive(), "%s: server died" % name)
        rc = server.stop()
        check(rc == 0, "%s: exit status %d:\n%s" % (name, rc, server.stderr()[-3000:]))
        log = server.access_log()
        check('http/1.1 "GET /f001.txt" 200' in log, "%s: access log: %s" % (name, log[:1500]))
        if tls:
            check("offered no protocol this server speaks (ALPN: h2)" in server.stderr(),
                  "TLS h2 only: not logged:\n" + server.stderr()[-2000:])


def pipelined(port, cafile):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    if cafile:
        ctx = ssl.create_default_context(cafile=cafile)
        s = ctx.wrap_socket(s, server_hostname="localhost")
    req = (b"GET /f000.txt HTTP/1.1\r\nHost: x\r\n\r\n"
           b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
    s.sendall(req)
    last = b"GET /f007.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    for i in range(len(last)):
        s.sendall(last[i:i + 1])
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return out


if __name__ == "__main__":
    main_wrapper(main)
