#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server's file bodies over SPDY, for one transport (plain TCP or
TLS with ALPN) and every protocol version, read by quilex-get through a
small fixed window at a limited rate, so that every body waits for the
window and for the connection's output many times:

  - three large files at once (one of them twice; on SPDY/3 with gathered
    output), a single range of one at an odd offset, its gzip sibling, a multipart range request, HEAD
    and a 304: every body compared byte for byte;
  - a file that shrinks while it is sent: its stream is reset (each frame
    is read before it is committed); what arrived is the file's first
    bytes, never anything else, and the server goes on serving.

usage: e2e_file_bodies.py SERVER CLIENT TRANSPORT
"""
import gzip
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

from harness import (Failure, Server, check, main_wrapper, run_get, sanitizer_env,
                     sha256_file)

PROTOS = ["spdy/3.1", "spdy/3", "spdy/2"]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def main():
    server_bin, client_bin, transport = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="quilex-files-")
    try:
        run(server_bin, client_bin, transport, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(server_bin, client_bin, transport, work):
    tls = transport == "alpn"
    root = os.path.join(work, "root")
    os.mkdir(root)
    # Sizes that are no multiple of a frame, a TLS record or a read block.
    bodies = {
        "a.bin": os.urandom((3 << 20) + 777),
        "b.bin": os.urandom((1 << 20) + 16376 * 3 + 5),
        "c.bin": os.urandom(200001),
    }
    text = b"".join(b"line %d of a text that compresses %s\n" % (i, os.urandom(8).hex().encode())
                    for i in range(40000))
    bodies["t.txt"] = text
    for name, data in bodies.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    gz = gzip.compress(text, 6)
    check(len(gz) > 256 << 10, "the gzip sibling is too small to be sent from the file")
    with open(os.path.join(root, "t.txt.gz"), "wb") as f:
        f.write(gz)

    for proto in PROTOS:
        # Over plain TCP SPDY/3 and 3.1 look alike on the wire: the server
        # is told which one it speaks.
        # On SPDY/3 frames are also gathered into larger writes: a frame the
        # server writes itself ends each batch.
        extra = ["--gather", "65536"] if proto == "spdy/3" else []
        server = Server(server_bin, root, work, tls=tls, proto=None if tls else proto,
                        extra=extra)
        with server:
            base = "%s://127.0.0.1:%d" % ("https" if tls else "http", server.port)
            common = ["--proto", proto, "--timeout", "60", "--window", "65536",
                      "--limit-rate", "16M"]
            common += ["--alpn", "--cacert", server.cert] if tls else ["--no-tls"]

            def get(args):
                return run_get(client_bin, common + list(args), work)

            names = ["a.bin", "b.bin", "c.bin", "a.bin"]
            res = get([base + "/" + n for n in names])
            check(res.rc == 0, "%s: large files: %r" % (proto, res))
            for n, line in zip(names, res.report):
                check(line["status"] == 200 and line["sha256"] == sha(bodies[n]),
                      "%s: %s differs: %r" % (proto, n, {k: line[k] for k in ("status", "bytes")}))

            a = bodies["a.bin"]
            first, last = 12345, (2 << 20) + 4321
            res = get(["-H", "range: bytes=%d-%d" % (first, last), base + "/a.bin"])
            line = res.report[0]
            check(res.rc == 0 and line["status"] == 206 and
                  line["sha256"] == sha(a[first:last + 1]),
                  "%s: single range: %r" % (proto, res))
            check(line["headers"].get("content-range") == "bytes %d-%d/%d" % (first, last, len(a)),
                  "%s: content-range %r" % (proto, line["headers"].get("content-range")))

            res = get(["-H", "range: bytes=0-99,300000-", base + "/b.bin"])
            line = res.report[0]
            b = bodies["b.bin"]
            check(res.rc == 0 and line["status"] == 206, "%s: multipart: %r" % (proto, res))
            check(line["headers"].get("content-type", "").startswith("multipart/byteranges"),
                  "%s: multipart: content-type %r" % (proto, line["headers"]))
            check(res.stdout.count(b[:100]) == 1 and res.stdout.count(b[300000:]) == 1,
                  "%s: multipart: parts differ" % proto)

            res = get(["--compressed", base + "/t.txt"])
            line = res.report[0]
            check(res.rc == 0 and line["headers"].get("content-encoding") == "gzip" and
                  line["raw_bytes"] == len(gz) and line["sha256"] == sha(text),
                  "%s: gzip: %r" % (proto, res))

            res = get(["-I", base + "/a.bin"])
            line = res.report[0]
            check(res.rc == 0 and line["status"] == 200 and line["bytes"] == 0 and
                  line["headers"].get("content-length") == str(len(a)),
                  "%s: HEAD: %r" % (proto, res))
            etag = line["headers"].get("etag")
            res = get(["-H", "if-none-match: %s" % etag, base + "/a.bin"])
            check(res.rc == 0 and res.report[0]["status"] == 304 and res.report[0]["bytes"] == 0,
                  "%s: 304: %r" % (proto, res))

            shrinking(server, client_bin, common, base, root, work, proto)
            check(server.alive(), "server died")
            rc = server.stop()
            check(rc == 0, "%s: server exit status %d:\n%s" % (proto, rc, server.stderr()[-3000:]))


def shrinking(server, client_bin, common, base, root, work, proto):
    """A 32 MiB file is cut to 16 MiB once its first bytes have arrived.
    The client writes the body to a pipe that is not read meanwhile, so
    it holds the rest back: at most its window (SPDY/3, 3.1) or the
    socket buffers (SPDY/2, without flow control) have left the server
    by then."""
    path = os.path.join(root, "shrinks.bin")
    data = os.urandom(32 << 20)
    cut = 16 << 20
    with open(path, "wb") as f:
        f.write(data)
    args = [a for a in common if a not in ("--limit-rate", "16M")]
    p = subprocess.Popen([client_bin] + args + [base + "/shrinks.bin"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=sanitizer_env())
    try:
        got = p.stdout.read(128 << 10)
        check(len(got) == 128 << 10, "%s: shrink: the body ended early" % proto)
        with open(path, "r+b") as f:
            f.truncate(cut)
        rest, err = p.communicate(timeout=30)
        got += rest
    except subprocess.TimeoutExpired:
        raise Failure("%s: shrink: the client did not end" % proto)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    err = err.decode(errors="replace")
    check(p.returncode != 0, "%s: shrink: the client reported success:\n%s" % (proto, err))
    check(len(got) <= cut and data.startswith(got),
          "%s: shrink: %d bytes arrived, not the file's first bytes" % (proto, len(got)))
    check("reset the stream" in err, "%s: shrink: not a reset: %s" % (proto, err))
    os.unlink(path)
    # The server goes on.
    res = run_get(client_bin, common + [base + "/c.bin"], work)
    check(res.rc == 0 and res.report[0]["sha256"] == sha256_file(os.path.join(root, "c.bin")),
          "%s: after the shrink: %r" % (proto, res))
    check(server.alive(), "%s: shrink: server died" % proto)


if __name__ == "__main__":
    main_wrapper(main)
