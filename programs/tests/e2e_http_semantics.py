#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a static file server owes its clients, with the real curl and wget
over HTTP/1.1 (plain TCP and TLS) and quilex-get over SPDY:

  ranges (single, suffix, several as multipart/byteranges parsed back, past
  the end -> 416, 8 MiB to a rate-limited client), a download interrupted and resumed with curl -C - and
  wget -c (byte-identical), curl -z and --etag-save/--etag-compare (304),
  If-Match (412), If-Range with an old tag (the whole file), ranges of the
  gzip variant (its own tag), HEAD with GET's headers, and a directory
  without its slash (301 keeping the query, followed by curl -L and
  quilex-get -L).

usage: e2e_http_semantics.py SERVER GET DATADIR
"""
import email.parser
import email.policy
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import Failure, Server, check, main_wrapper, run_get

TIMEOUT = 120


def run(cmd, **kw):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=TIMEOUT, **kw)
    except subprocess.TimeoutExpired:
        raise Failure("timed out: %s" % " ".join(cmd))


def heads(dump):
    """Response heads in a curl -D dump: a list of (status, {name: value})."""
    out = []
    for block in dump.decode(errors="replace").split("\r\n\r\n"):
        lines = [l for l in block.split("\r\n") if l]
        if not lines or not lines[0].startswith("HTTP/"):
            continue
        fields = {}
        for l in lines[1:]:
            n, _, v = l.partition(":")
            fields[n.strip().lower()] = v.strip()
        out.append((int(lines[0].split()[1]), fields))
    return out


def main():
    server_bin, get_bin, data = sys.argv[1:4]
    for tool in ("curl", "wget"):
        if shutil.which(tool) is None:
            raise Failure("%s is not installed (scripts/install-deps.sh)" % tool)
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-sem-")
    try:
        for tls in (False, True):
            with Server(server_bin, root, work, tls=tls, name="tls" if tls else "plain") as server:
                http1(server, root, work, tls)
                if tls:
                    spdy(server, get_bin, root, work)
                check(server.alive(), "server died")
                rc = server.stop()
                check(rc == 0, "exit status %d:\n%s" % (rc, server.stderr()[-3000:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def http1(server, root, work, tls):
    name = "tls" if tls else "plain"
    base = "%s://127.0.0.1:%d" % ("https" if tls else "http", server.port)
    sec = ["--cacert", server.cert] if tls else []

    def curl(args):
        return run(["curl", "-sS", "--max-time", "60"] + sec + list(args))

    def fetch(path, args=()):
        """(status, fields, body) of one GET."""
        out = os.path.join(work, "body")
        if os.path.exists(out):
            os.unlink(out)
        res = curl(["-D", "-", "-o", out] + list(args) + [base + path])
        check(res.returncode == 0, "%s %s %r: %s" % (name, path, args, res.stderr))
        h = heads(res.stdout)
        body = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        return h[-1][0], h[-1][1], body

    big = open(os.path.join(root, "big.bin"), "rb").read()
    small = open(os.path.join(root, "f001.txt"), "rb").read()

    # One range, a suffix, an open end; past the end is 416.
    for args, want in ((["-r", "0-99"], big[:100]), (["-r", "-10"], big[-10:]),
                       (["-r", "%d-" % (len(big) - 5000)], big[-5000:]),
                       (["-r", "1000-1000"], big[1000:1001])):
        st, f, body = fetch("/big.bin", args)
        check(st == 206 and body == want, "%s range %r: %d %d bytes" % (name, args, st, len(body)))
        check(f.get("content-length") == str(len(want)) and
              f.get("content-range", "").endswith("/%d" % len(big)), "%s range %r: %r" % (name, args, f))
    st, f, _ = fetch("/big.bin", ["-r", "%d-" % len(big)])
    check(st == 416 and f.get("content-range") == "bytes */%d" % len(big), "%s 416: %d %r" % (name, st, f))

    # Several ranges: multipart/byteranges, parsed back part by part.
    st, f, body = fetch("/f001.txt", ["-r", "0-9,20-29,-5"])
    check(st == 206 and f.get("content-type", "").startswith("multipart/byteranges; boundary="),
          "%s multipart: %d %r" % (name, st, f))
    check(f.get("content-length") == str(len(body)), "%s multipart: length" % name)
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + f["content-type"].encode() + b"\r\n\r\n" + body)
    parts = [(p["Content-Range"], p.get_payload(decode=True)) for p in msg.iter_parts()]
    n = len(small)
    check(parts == [("bytes 0-9/%d" % n, small[0:10]), ("bytes 20-29/%d" % n, small[20:30]),
                    ("bytes %d-%d/%d" % (n - 5, n - 1, n), small[-5:])],
          "%s multipart parts: %r" % (name, [p[0] for p in parts]))

    # A client slower than the server: the socket fills and drains many
    # times within one body (over plain TCP the body leaves with sendfile).
    st, f, body = fetch("/big.bin", ["-r", "0-8388607", "--limit-rate", "16M"])
    check(st == 206 and body == big[:8 << 20], "%s slow client: %d %d bytes" % (name, st, len(body)))

    # A download cut off part way, resumed by curl -C -: the same bytes.
    out = os.path.join(work, "resumed-%s.bin" % name)
    p = subprocess.Popen(["curl", "-sS", "--limit-rate", "4M", "-o", out] + sec + [base + "/big.bin"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    while time.time() < deadline and (not os.path.exists(out) or os.path.getsize(out) < (1 << 20)):
        time.sleep(0.05)
    p.send_signal(signal.SIGKILL)
    p.wait()
    cut = os.path.getsize(out)
    check(0 < cut < len(big), "%s resume: nothing to resume (%d bytes)" % (name, cut))
    res = curl(["-C", "-", "-o", out, "-w", "%{http_code}", base + "/big.bin"])
    check(res.returncode == 0 and res.stdout == b"206", "%s curl -C -: %r %s" % (name, res.stdout, res.stderr))
    check(open(out, "rb").read() == big, "%s curl -C -: file differs (cut at %d)" % (name, cut))

    # wget -c on a partial copy.
    wdir = os.path.join(work, "wget-" + name)
    os.mkdir(wdir)
    with open(os.path.join(wdir, "f001.txt"), "wb") as fh:
        fh.write(small[:12345])
    wsec = ["--ca-certificate=" + server.cert] if tls else []
    res = run(["wget", "-q", "-c", "-P", wdir] + wsec + [base + "/f001.txt"])
    check(res.returncode == 0, "%s wget -c: %s" % (name, res.stderr))
    check(open(os.path.join(wdir, "f001.txt"), "rb").read() == small, "%s wget -c: differs" % name)

    # curl -z: not modified since the file's own time; modified since earlier.
    stamp = os.path.join(work, "stamp")
    open(stamp, "wb").close()
    mtime = os.stat(os.path.join(root, "f001.txt")).st_mtime
    for t, want in ((mtime, "304"), (mtime - 3600, "200")):
        os.utime(stamp, (t, t))
        res = curl(["-z", stamp, "-o", "/dev/null", "-w", "%{http_code}", base + "/f001.txt"])
        check(res.stdout.decode() == want, "%s curl -z: %r, want %s" % (name, res.stdout, want))

    # --etag-save, then --etag-compare: 304 with the validators, no body.
    etag = os.path.join(work, "etag")
    res = curl(["--etag-save", etag, "-o", "/dev/null", base + "/f001.txt"])
    saved = open(etag).read().strip()
    check(res.returncode == 0 and saved.startswith('"'), "%s --etag-save: %r" % (name, saved))
    st, f, body = fetch("/f001.txt", ["--etag-compare", etag])
    check(st == 304 and body == b"" and f.get("etag") == saved and "last-modified" in f,
          "%s --etag-compare: %d %r" % (name, st, f))

    # If-Match with another tag: 412.  If-Range with an old tag: the whole.
    st, _, _ = fetch("/f001.txt", ["-H", 'If-Match: "other"'])
    check(st == 412, "%s If-Match: %d" % (name, st))
    st, _, body = fetch("/f001.txt", ["-r", "0-9", "-H", 'If-Range: "old"'])
    check(st == 200 and body == small, "%s If-Range old: %d" % (name, st))
    st, _, body = fetch("/f001.txt", ["-r", "0-9", "-H", "If-Range: " + saved])
    check(st == 206 and body == small[:10], "%s If-Range current: %d" % (name, st))

    # Ranges of the gzip variant are ranges of its bytes, under its own tag.
    gz = open(os.path.join(root, "text.txt.gz"), "rb").read()
    st, f, body = fetch("/text.txt", ["-r", "0-99", "-H", "Accept-Encoding: gzip"])
    check(st == 206 and body == gz[:100] and f.get("content-encoding") == "gzip" and
          f.get("content-range") == "bytes 0-99/%d" % len(gz), "%s gzip range: %d %r" % (name, st, f))
    _, plain_f, _ = fetch("/text.txt", ["-r", "0-99"])
    check(plain_f.get("etag") != f.get("etag"), "%s gzip variant shares the tag" % name)

    # HEAD: GET's headers.
    for args in ([], ["-r", "0-99"], ["-r", "0-9,20-29"]):
        res = curl(["-I"] + args + [base + "/f001.txt"])
        hh = heads(res.stdout)[-1]
        _, gf, _ = fetch("/f001.txt", args)
        for k in ("date", "content-type"):
            hh[1].pop(k, None)
            gf.pop(k, None)
        check(hh[1] == gf, "%s HEAD %r: %r vs %r" % (name, args, hh[1], gf))

    # A directory without its slash: 301 with the query kept; -L follows.
    st, f, _ = fetch("/sub?a=1")
    check(st == 301 and f.get("location") == "/sub/?a=1", "%s dir 301: %d %r" % (name, st, f))
    res = curl(["-L", "-o", os.path.join(work, "idx"), "-w", "%{http_code} %{url_effective}",
                base + "/sub"])
    check(res.stdout.decode() == "200 %s/sub/" % base, "%s curl -L: %r" % (name, res.stdout))
    check(open(os.path.join(work, "idx"), "rb").read() ==
          open(os.path.join(root, "sub", "index.html"), "rb").read(), "%s curl -L: body" % name)


def spdy(server, get_bin, root, work):
    """The same rules over SPDY, the status in :status."""
    small = open(os.path.join(root, "f001.txt"), "rb").read()
    for proto in ("spdy/3.1", "spdy/2"):
        base = "https://127.0.0.1:%d" % server.port

        def get(args):
            return run_get(get_bin, ["--cacert", server.cert, "--proto", proto, "-s",
                                     "-o", os.path.join(work, "g")] + args, work)

        res = get(["-H", "range: bytes=0-99", base + "/f001.txt"])
        line = res.report[0]
        check(res.rc == 0 and line["status"] == 206 and
              line["headers"].get("content-range") == "bytes 0-99/%d" % len(small) and
              open(os.path.join(work, "g"), "rb").read() == small[:100], "%s range: %r" % (proto, line))
        etag = line["headers"].get("etag")
        res = get(["-H", "if-none-match: " + etag, base + "/f001.txt"])
        check(res.report[0]["status"] == 304 and res.report[0]["bytes"] == 0,
              "%s 304: %r" % (proto, res.report[0]))
        res = get(["-H", "range: bytes=%d-" % len(small), base + "/f001.txt"])
        check(res.report[0]["status"] == 416 and
              res.report[0]["headers"].get("content-range") == "bytes */%d" % len(small),
              "%s 416: %r" % (proto, res.report[0]))
        res = get(["-I", base + "/sub?x"])
        check(res.report[0]["status"] == 301 and res.report[0]["headers"].get("location") == "/sub/?x",
              "%s 301: %r" % (proto, res.report[0]))
        # quilex-get -L follows it, as curl -L does.
        res = get(["-L", base + "/sub?x"])
        check(res.rc == 0 and res.report[0]["status"] == 200 and
              open(os.path.join(work, "g"), "rb").read() ==
              open(os.path.join(root, "sub", "index.html"), "rb").read(), "%s -L: %r" % (proto, res))


if __name__ == "__main__":
    main_wrapper(main)
