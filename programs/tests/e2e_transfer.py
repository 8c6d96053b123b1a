#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-get against quilex-server over loopback, for one protocol version
and one transport (plain TCP, TLS with NPN, TLS with ALPN):

  50 files at once, a 64 MiB file, HEAD, 404, 405, POST (echo), gzip with
  --compressed, the path traversal attempts; every body compared by SHA-256.

usage: e2e_transfer.py SERVER CLIENT DATADIR PROTO TRANSPORT
"""
import json
import os
import shutil
import sys
import tempfile

from harness import Failure, Server, check, main_wrapper, run_get, sha256_file


def main():
    server_bin, client_bin, data, proto, transport = sys.argv[1:6]
    with open(os.path.join(data, "manifest.json")) as f:
        manifest = json.load(f)
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-e2e-")
    try:
        run(server_bin, client_bin, data, root, manifest, proto, transport, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(server_bin, client_bin, data, root, manifest, proto, transport, work):
    tls = transport != "tcp"
    # Over TLS the server offers every version and the client only the one
    # under test, so the negotiation itself is exercised.
    server = Server(server_bin, root, work, tls=tls,
                    proto=None if tls else proto)
    with server:
        base = "%s://127.0.0.1:%d" % ("https" if tls else "http", server.port)
        common = ["--proto", proto, "--timeout", "60"]
        if tls:
            common += ["--" + transport, "--cacert", server.cert]
        else:
            common += ["--no-tls"]

        def get(args, **kw):
            return run_get(client_bin, common + list(args), work, **kw)

        def expect_via(res):
            want = "over %s " % proto
            check(want in res.stderr, "summary does not say %r:\n%s" % (want, res.stderr))
            if tls:
                check(transport.upper() in res.stderr,
                      "not negotiated via %s:\n%s" % (transport, res.stderr))

        # 50 files at once, written to a directory.
        outdir = os.path.join(work, "out")
        os.mkdir(outdir)
        names = ["f%03d.txt" % i for i in range(50)]
        res = get(["-O", "--output-dir", outdir] + ["%s/%s" % (base, n) for n in names])
        check(res.rc == 0, "50 files: %r" % res)
        expect_via(res)
        check(len(res.report) == 50, "50 files: %d report lines" % len(res.report))
        for n, line in zip(names, res.report):
            want = manifest["root/" + n]
            check(line["status"] == 200, "%s: status %s" % (n, line["status"]))
            check(line["sha256"] == want, "%s: body sha256 differs" % n)
            check(sha256_file(os.path.join(outdir, n)) == want, "%s: file differs" % n)
            hdrs = line["headers"]
            check(hdrs.get("content-length") == str(os.path.getsize(os.path.join(root, n))),
                  "%s: content-length %r" % (n, hdrs.get("content-length")))
            check(hdrs.get("content-type", "").startswith("text/plain"),
                  "%s: content-type %r" % (n, hdrs.get("content-type")))
            check("last-modified" in hdrs, "%s: no last-modified" % n)

        # More requests than the server's 100 concurrent streams: the rest
        # wait in the client's queue and all complete.
        names150 = ["f%03d.txt" % (i % 50) for i in range(150)]
        res = get(["--max-concurrent", "150", "-s"] + ["%s/%s" % (base, n) for n in names150])
        check(res.rc == 0, "150 requests: %r" % res)
        for n, line in zip(names150, res.report):
            check(line["sha256"] == manifest["root/" + n], "150 requests: %s differs" % n)

        # -v traces every frame with its headers.
        res = get(["-v", "-o", "/dev/null", base + "/f007.txt"])
        check(res.rc == 0, "-v: %r" % res)
        for want in ("send SETTINGS", "send SYN_STREAM stream=1", ":path: /f007.txt",
                     "recv SYN_REPLY stream=1", ":status: 200", "recv DATA stream=1",
                     "send GOAWAY"):
            check(want in res.stderr, "-v: %r missing:\n%s" % (want, res.stderr))

        # The 64 MiB file, to a file.
        big = os.path.join(work, "big.bin")
        res = get(["-o", big, base + "/big.bin"])
        check(res.rc == 0, "64 MiB: %r" % res)
        check(res.report[0]["sha256"] == manifest["root/big.bin"], "64 MiB: sha256 differs")
        check(sha256_file(big) == manifest["root/big.bin"], "64 MiB: file differs")
        os.unlink(big)

        # Standard output keeps URL order even though bodies interleave.
        res = get([base + "/f001.txt", base + "/f000.txt", base + "/empty.txt",
                   base + "/f002.txt"])
        check(res.rc == 0, "stdout: %r" % res)
        want = b"".join(open(os.path.join(root, n), "rb").read()
                        for n in ["f001.txt", "f000.txt", "empty.txt", "f002.txt"])
        check(res.stdout == want, "stdout: bodies out of order or damaged")

        # HEAD: headers only.
        res = get(["-I", base + "/f003.txt"])
        check(res.rc == 0, "HEAD: %r" % res)
        line = res.report[0]
        check(line["status"] == 200 and line["bytes"] == 0, "HEAD: %r" % line)
        check(line["headers"].get("content-length") ==
              str(os.path.getsize(os.path.join(root, "f003.txt"))), "HEAD: content-length")

        # With -f, 404 and 405 fail the run with a clear message (without
        # it they succeed, as with curl: e2e_curl_options).
        res = get(["-f", base + "/missing.txt", base + "/f004.txt"])
        check(res.rc == 22, "404: exit status %d" % res.rc)
        check(res.report[0]["status"] == 404, "404: %r" % res.report[0])
        check(res.report[1]["status"] == 200 and
              res.report[1]["sha256"] == manifest["root/f004.txt"], "404: neighbour damaged")
        check("404" in res.stderr and "missing.txt" in res.stderr, "404: message %r" % res.stderr)
        res = get(["-f", "-X", "DELETE", base + "/f004.txt"])
        check(res.rc == 22 and res.report[0]["status"] == 405, "405: %r" % res)
        check(res.report[0]["headers"].get("allow") == "GET, HEAD, POST", "405: allow")

        # POST: the server echoes the body; asked for, its SHA-256 follows
        # in trailing HEADERS, and only then.
        upload = os.path.join(data, "upload.bin")
        res = get(["-H", "x-quilex-want-digest: sha-256", "--data", "@" + upload,
                   base + "/echo", base + "/echo2"])
        check(res.rc == 0, "POST: %r" % res)
        for line in res.report:
            check(line["status"] == 200, "POST: status %s" % line["status"])
            check(line["sha256"] == manifest["upload.bin"], "POST: echoed body differs")
            check(line["headers"].get("x-quilex-body-sha256") == manifest["upload.bin"],
                  "POST: server saw a different body")
        res = get(["--data", "@" + upload, base + "/echo"])
        check(res.rc == 0 and res.report[0]["sha256"] == manifest["upload.bin"],
              "POST without digest: %r" % res)
        check("x-quilex-body-sha256" not in res.report[0]["headers"],
              "POST without digest: a trailer came: %r" % res.report[0]["headers"])

        # gzip: the .gz sibling is sent and decoded by the client.
        res = get(["--compressed", base + "/text.txt"])
        check(res.rc == 0, "gzip: %r" % res)
        line = res.report[0]
        check(line["headers"].get("content-encoding") == "gzip", "gzip: not compressed")
        check(line["sha256"] == manifest["root/text.txt"], "gzip: decoded body differs")
        check(line["raw_bytes"] == os.path.getsize(os.path.join(root, "text.txt.gz")),
              "gzip: raw size")

        # Inside the root: a symlink that stays inside, a directory index, an
        # escaped name.
        res = get([base + "/inside-link", base + "/sub/", base + "/odd%20name%25.txt",
                   base + "/./sub//page.html"])
        check(res.rc == 0, "inside: %r" % res)
        check(res.report[0]["sha256"] == manifest["root/f000.txt"], "inside-link")
        check(res.report[1]["sha256"] == manifest["root/sub/index.html"], "index")
        check(res.report[2]["sha256"] == manifest["root/odd name%.txt"], "escaped name")
        check(res.report[3]["sha256"] == manifest["root/sub/page.html"], "dot segments")

        # Path traversal: every attempt is 404 and nothing secret comes back.
        secret = os.path.join(data, "secret.txt")
        urls = ["/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
                "/sub/../../secret.txt", "/%2e%2e%2fsecret.txt", "/..%2fsecret.txt",
                "/sub/%2e%2e/%2e%2e/secret.txt", "/link-out/inner.txt",
                "/link-file-out", "/link-out/", "/%00secret.txt", "/%zz"]
        raw_paths = ["../secret.txt", "..%2fsecret.txt", secret, "/" + secret,
                     "http://127.0.0.1" + "/../secret.txt", "", "*", "/%zz"]
        res = get([base + u for u in urls])
        check(len(res.report) == len(urls), "traversal: report")
        for u, line in zip(urls, res.report):
            check(line["status"] == 404, "traversal %s: status %s" % (u, line["status"]))
        for p in raw_paths:
            res = get(["-H", ":path: " + p if p else ":path:", base + "/f000.txt"])
            line = res.report[0]
            # An empty :path is refused by the library or answered 400/404.
            check(line["status"] in (404, 400, 0), "raw path %r: status %s" % (p, line["status"]))
            check(line["status"] != 200, "raw path %r served" % p)
            check(b"SECRET" not in res.stdout, "raw path %r leaked the secret" % p)
        check(server.alive(), "server died")

        log = server.access_log()
        check('"GET /f000.txt"' in log or '"GET /inside-link"' in log,
              "access log lacks requests:\n" + log[:2000])
        rc = server.stop()
        check(rc == 0, "server exit status %d:\n%s" % (rc, server.stderr()[-3000:]))


if __name__ == "__main__":
    main_wrapper(main)
