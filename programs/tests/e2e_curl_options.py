#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""curl's options in quilex-get, side by side with the real curl: each row
of the table runs against quilex-server (plain TCP and TLS with its
certificate) once with curl (HTTP/1.1) and once with quilex-get (SPDY/3.1),
and the two must agree on the exit status, the output file and the -w
output (-L and --max-redirs on a directory's redirect, -C with and without
a partial file).  Then what needs a server that misbehaves: -m and
--connect-timeout against one that accepts and never answers (curl too),
--retry against a scripted SPDY server that answers 503 before it serves,
-L through scripted redirects (relative, to another origin where -u's
credentials are not sent, a loop past --max-redirs), and -C - after an
interrupted download.

usage: e2e_curl_options.py SERVER CLIENT PEER DATADIR
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

from harness import Failure, Server, check, main_wrapper, sanitizer_env

# -w variables both programs fill; the times are compared by form only.
WRITE_OUT = ("%{http_code}|%{size_download}|%{exitcode}|%{errormsg}|%{num_connects}|"
             "%{url_effective}|%{time_total}|%{time_connect}|%{time_starttransfer}\\n")
TIME = re.compile(r"^\d+\.\d{6}$")


def run(argv, timeout=60):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                       env=sanitizer_env())
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def split_write_out(text):
    """The -w fields, times replaced by whether they have curl's form."""
    fields = text.decode(errors="replace").rstrip("\n").split("|")
    if len(fields) != 9:
        return fields
    return fields[:6] + [bool(TIME.match(t)) for t in fields[6:]]


def compare(what, curl_argv, get_argv, out, prefill=None):
    """Runs both, out holding prefill (bytes) before each; returns quilex-get's
    exit status and stderr."""
    got = []
    for argv in (curl_argv, get_argv):
        for name in (out, out + ".part"):
            if os.path.exists(name):
                os.unlink(name)
        if prefill is not None:
            with open(out, "wb") as f:
                f.write(prefill)
        rc, stdout, stderr = run(argv)
        body = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        got.append((rc, body, split_write_out(stdout), stderr))
    (crc, cbody, cw, cerr), (qrc, qbody, qw, qerr) = got
    check(crc == qrc, "%s: curl exits %d, quilex-get %d\ncurl: %s\nquilex-get: %s" % (
        what, crc, qrc, cerr[-1000:], qerr[-1000:]))
    check(cbody == qbody, "%s: output file differs: curl %r, quilex-get %r" % (
        what, None if cbody is None else cbody[:100], None if qbody is None else qbody[:100]))
    check(cw == qw, "%s: -w differs:\ncurl       %r\nquilex-get %r" % (what, cw, qw))
    return qrc, qerr


def main():
    server_bin, client_bin, peer_bin, data = sys.argv[1:5]
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-curl-options-")
    out = os.path.join(work, "out")
    try:
        with open(os.path.join(root, "f001.txt"), "rb") as f:
            f001 = f.read()
        # (arguments, path, exit status[, what the output file holds first])
        table = [
            (["-L"], "/sub", 0),
            ([], "/sub", 0),
            (["-L", "--max-redirs", "0"], "/sub", 47),
            (["-L", "--max-redirs", "1", "-f"], "/sub", 0),
            (["-C", "-"], "/f001.txt", 0, f001[:1000]),
            (["-C", "-"], "/f001.txt", 0, f001),  # already whole: 416, exit 0
            (["-C", "-"], "/f001.txt", 0),
            (["-C", "100"], "/f001.txt", 0, f001[:100]),
            (["-C", "5"], "/f001.txt", 0),
            ([], "/f001.txt", 0),
            # Without -f an error status succeeds and its body is written.
            ([], "/missing", 0),
            (["-f"], "/missing", 22),
            (["--fail-with-body"], "/missing", 22),
            (["-f"], "/f002.txt", 0),
            (["-sS", "-f"], "/missing", 22),
            (["-A", "tester/1.0", "-e", "http://example.org/", "-u", "bob:secret"],
             "/f003.txt", 0),
            (["-Z"], "/f004.txt", 0),
            (["-m", "20", "--connect-timeout", "10"], "/f005.txt", 0),
            (["--retry", "2"], "/f006.txt", 0),
        ]
        for tls in (False, True):
            with Server(server_bin, root, work, tls=tls, extra=["-q"]) as srv:
                scheme = "https" if tls else "http"
                trust = ["--cacert", srv.cert] if tls else []
                # quilex-get over SPDY, then over HTTP/1.1 (--http1.1): the
                # same answers either way.
                for row, mode in [(row, m) for m in ([], ["--http1.1"]) for row in table]:
                    args, path, code = row[:3]
                    prefill = row[3] if len(row) > 3 else None
                    url = "%s://127.0.0.1:%d%s" % (scheme, srv.port, path)
                    common = ["-s"] + args + trust + ["-o", out, "-w", WRITE_OUT, url]
                    what = "%s %s %s %s" % (scheme, " ".join(mode), " ".join(args), path)
                    rc, _ = compare(what, ["curl", "--http1.1"] + common,
                                    [client_bin, "--no-progress"] + mode + common, out, prefill)
                    check(rc == code, "%s: exit status %d, not %d" % (what, rc, code))
                if not tls:
                    resumed(client_bin, srv.port, os.path.join(root, "big.bin"), work)
                    redirected(client_bin, peer_bin, srv.port, f001, work)
        stalled(client_bin, work)
        retried(client_bin, peer_bin, work)
        cookies(client_bin, peer_bin, work)
        http1_only(client_bin, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def stalled(client_bin, work):
    """A server that accepts and never answers: -m ends the run, and
    --connect-timeout a TLS handshake that never finishes, as curl's do."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    out = os.path.join(work, "stalled")
    try:
        for args, scheme in ((["-m", "1"], "http"), (["--connect-timeout", "1"], "https")):
            url = "%s://127.0.0.1:%d/x" % (scheme, port)
            common = ["-sS"] + args + ["-k", "-o", out, "-w", "%{http_code}|%{exitcode}|%{errormsg}"]
            what = "stalled %s %s" % (scheme, " ".join(args))
            crc, cw, _ = run(["curl"] + common + [url])
            qrc, qw, qerr = run([client_bin] + common + [url])
            check(crc == qrc == 28, "%s: curl %d, quilex-get %d: %s" % (what, crc, qrc, qerr))
            check(cw.split(b"|")[:2] == qw.split(b"|")[:2] == [b"000", b"28"],
                  "%s: -w %r / %r" % (what, cw, qw))
            # curl's own words for each.
            want = b"Operation timed out after" if args[0] == "-m" else b"SSL connection timeout"
            check(qw.split(b"|")[2].startswith(want) and cw.split(b"|")[2].startswith(want),
                  "%s: -w errormsg %r / %r" % (what, cw, qw))
            check(not os.path.exists(out) and not os.path.exists(out + ".part"),
                  "%s: a file was left" % what)
    finally:
        stop.set()
        t.join()
        for s in held:
            s.close()
        listener.close()


def retried(client_bin, peer_bin, work):
    """--retry: 503 is transient (curl's list), so a server that answers 503
    twice and then serves is tried three times; with one retry the second
    503 is the answer (exit 0 without -f, 22 with it)."""
    from e2e_peer import Peer
    out = os.path.join(work, "retried")
    with Peer(peer_bin, work, "spdy/3.1", "script", 1) as peer:
        # (path, arguments, exit status, body, tries announced)
        table = [
            ("/flaky/2", ["--retry", "3"], 0, b"hello", 2),
            ("/flaky/3", ["--retry", "1"], 0, b"busy", 1),
            ("/flaky/4", ["--retry", "1", "-f"], 22, None, 1),
            ("/flaky/5", [], 0, b"busy", 0),
        ]
        for path, args, code, body, tries in table:
            if os.path.exists(out):
                os.unlink(out)
            rc, _, err = run([client_bin, "--no-tls", "--retry-delay", "0.1", "-o", out] + args +
                             ["http://127.0.0.1:%d%s" % (peer.port, path)])
            what = "retry %s %s" % (path, " ".join(args))
            check(rc == code, "%s: exit status %d, not %d\n%s" % (what, rc, code, err))
            got = None
            if os.path.exists(out):
                with open(out, "rb") as f:
                    got = f.read()
            check(got == body, "%s: body %r, not %r" % (what, got, body))
            check(err.count("will retry in 0.1 s") == tries, "%s: retries announced:\n%s" % (
                what, err))


def resumed(client_bin, port, big, work):
    """-C - after an interrupted download: Ctrl-C leaves FILE.part, and the
    next run asks for the rest and completes it."""
    import hashlib
    import signal
    import time
    out = os.path.join(work, "big")
    url = "http://127.0.0.1:%d/big.bin" % port
    p = subprocess.Popen([client_bin, "--no-tls", "-s", "--limit-rate", "8M", "-o", out, url],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=sanitizer_env())
    deadline = time.time() + 20
    while time.time() < deadline and (not os.path.exists(out + ".part") or
                                      os.path.getsize(out + ".part") < (1 << 20)):
        time.sleep(0.05)
    p.send_signal(signal.SIGINT)
    check(p.wait(20) == 130, "interrupted download: exit status")
    part = os.path.getsize(out + ".part")
    check(0 < part < os.path.getsize(big) and not os.path.exists(out),
          "interrupted download: %d bytes in FILE.part" % part)
    rc, stdout, err = run([client_bin, "--no-tls", "-s", "-C", "-", "-o", out,
                           "-w", "%{http_code} %{size_download}", url])
    check(rc == 0 and stdout == b"206 %d" % (os.path.getsize(big) - part),
          "-C - after Ctrl-C: %d %r %s" % (rc, stdout, err))
    digest = []
    for name in (out, big):
        with open(name, "rb") as f:
            digest.append(hashlib.sha256(f.read()).hexdigest())
    check(digest[0] == digest[1] and not os.path.exists(out + ".part"),
          "-C - after Ctrl-C: the file is not the original")


def redirected(client_bin, peer_bin, server_port, f001, work):
    """-L through a scripted server: a relative location keeps -u's
    credentials, another origin gets none and a connection of its own, a
    loop ends at --max-redirs with 47, and a redirect to quilex-server
    brings its file."""
    from e2e_peer import Peer
    other = os.path.join(work, "other")
    os.mkdir(other)
    with Peer(peer_bin, work, "spdy/3.1", "script", 1) as a, \
            Peer(peer_bin, other, "spdy/3.1", "script", 1) as b:
        pa = "http://127.0.0.1:%d" % a.port
        pb = "http://127.0.0.1:%d" % b.port
        server = "http://127.0.0.1:%d/f001.txt" % server_port
        # (URL, extra arguments, exit status, stdout)
        table = [
            (pa + "/to//auth", ["-u", "bob:x"], 0, b"auth=Basic Ym9iOng=|200|" +
             pa.encode() + b"/auth|1"),
            (pa + "/to/" + pb + "/auth", ["-u", "bob:x"], 0, b"auth=|200|" + pb.encode() +
             b"/auth|2"),
            (pa + "/to/" + pa + "/to/../auth", [], 0, b"auth=|200|" + pa.encode() + b"/auth|1"),
            (pa + "/loop", ["--max-redirs", "3"], 47, b"|302|" + pa.encode() + b"/loop|1"),
            (pa + "/to/" + server, [], 0, f001 + b"|200|" + server.encode() + b"|2"),
            (pa + "/to/" + pb + "/auth", [], 0, b"auth=|200|" + pb.encode() + b"/auth|2"),
        ]
        for url, extra, code, want in table:
            rc, stdout, err = run([client_bin, "--no-tls", "-s", "-L"] + extra +
                                  ["-w", "|%{http_code}|%{url_effective}|%{num_connects}", url])
            what = "-L %s %s" % (url, " ".join(extra))
            check(rc == code, "%s: exit status %d, not %d\n%s" % (what, rc, code, err))
            check(stdout == want, "%s: %r, not %r" % (what, stdout[-200:], want[-200:]))
        # Two URLs for standard output, the first led to another origin:
        # the bodies still come in URL order.
        rc, stdout, err = run([client_bin, "--no-tls", "-s", "-L", pa + "/to/" + pb + "/auth",
                               "-u", "bob:x", pa + "/auth"])
        check(rc == 0 and stdout == b"auth=auth=Basic Ym9iOng=",
              "-L, two URLs: %d %r %s" % (rc, stdout, err))


# The cookies test_peer's /cookies sets (kCookies there).
COOKIES = ["a=1; Path=/", "b=two; Path=/; HttpOnly",
           "c=3; Path=/; Expires=Wed, 01 Jan 2031 00:00:00 GMT", "d=4; Path=/sub",
           "s=5; Path=/; Secure", "gone=x; Path=/; Max-Age=0"]


def cookies(client_bin, peer_bin, work):
    """-c writes what the responses set, -b sends it back the next run:
    curl against an HTTP/1.1 server and quilex-get against the scripted
    SPDY one set the same cookies, and the jars and the cookies sent agree."""
    import http.server
    from e2e_peer import Peer

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = ("cookie=" + (self.headers.get("cookie") or "")).encode()
            self.send_response(200)
            for c in COOKIES:
                self.send_header("Set-Cookie", c)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    t = threading.Thread(target=httpd.serve_forever, daemon=True)
    t.start()
    try:
        with Peer(peer_bin, work, "spdy/3.1", "script", 1) as peer:
            jars, sent = [], []
            for who, url in (("curl", "http://127.0.0.1:%d/cookies" % httpd.server_port),
                             ("quilex-get", "http://127.0.0.1:%d/cookies" % peer.port)):
                jar = os.path.join(work, who + ".jar")
                argv = ["curl", "-s"] if who == "curl" else [client_bin, "--no-tls", "-s"]
                rc, first, err = run(argv + ["-c", jar, url])
                check(rc == 0 and first == b"cookie=", "%s: first run %d %r %s" % (
                    who, rc, first, err))
                with open(jar) as f:
                    # The port differs; the rest must not.
                    jars.append([l.replace(str(httpd.server_port), "P").replace(
                        str(peer.port), "P") for l in f.read().splitlines()])
                rc, second, err = run(argv + ["-b", jar, "-c", jar, url])
                check(rc == 0, "%s: second run %d %s" % (who, rc, err))
                sent.append(second)
                rc, literal, err = run(argv + ["-b", "x=1; y=2", url])
                check(rc == 0 and literal == b"cookie=x=1; y=2", "%s: -b literal %r" % (
                    who, literal))
            check(jars[0] == jars[1], "cookie jars differ:\ncurl       %r\nquilex-get %r" % (
                jars[0], jars[1]))
            check(sent[0] == sent[1], "cookies sent differ: curl %r, quilex-get %r" % (
                sent[0], sent[1]))
            check(b"d=4" not in sent[1] and b"a=1" in sent[1] and b"gone" not in sent[1],
                  "cookies sent: %r" % sent[1])
    finally:
        httpd.shutdown()
        httpd.server_close()
        t.join()


def http1_only(client_bin, work):
    """A TLS server whose ALPN offers http/1.1 alone, as most of the web:
    quilex-get speaks HTTP/1.1 to it, keeps the connection for the next
    request, reads chunked bodies, and opens a new connection after a
    "connection: close"; curl gets the same files."""
    import http.server
    import ssl
    cert, key = os.path.join(work, "h1.pem"), os.path.join(work, "h1.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    connections = []
    body = bytes(range(256)) * 400

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            connections.append(self.client_address)

        def do_GET(self):
            if self.path == "/chunked":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(body), 7000):
                    piece = body[i:i + 7000]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            elif self.path == "/close":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
            elif self.path == "/short":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:1000])
                self.wfile.flush()
                self.close_connection = True
            else:
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    t = threading.Thread(target=httpd.serve_forever, daemon=True)
    t.start()
    base = "https://127.0.0.1:%d" % httpd.server_port
    try:
        outs = [os.path.join(work, "h1-%d" % i) for i in range(4)]
        args = [client_bin, "--cacert", cert, "-w", "%{http_code} %{size_download}\n"]
        for out, path in zip(outs, ["/a", "/chunked", "/close", "/b"]):
            args += ["-o", out, base + path]
        rc, stdout, err = run(args)
        check(rc == 0, "http/1.1 only: exit status %d\n%s" % (rc, err))
        check("over HTTP/1.1" in err, "http/1.1 only: not spoken:\n%s" % err)
        check(stdout == b"200 %d\n" % len(body) * 4, "http/1.1 only: -w %r" % stdout)
        for out in outs:
            with open(out, "rb") as f:
                check(f.read() == body, "http/1.1 only: %s" % out)
        # /a, /chunked and /close share one connection; /b needs another.
        check(len(connections) == 2, "http/1.1 only: %d connections" % len(connections))
        rc, stdout, _ = run(["curl", "-s", "--cacert", cert, "-o", outs[0], "-w", "%{http_code}",
                             base + "/chunked"])
        check(rc == 0 and stdout == b"200", "curl against the http/1.1 server: %d" % rc)
        # A body cut short of its length (plain TCP, so that the end is a
        # clean one): curl's 18.
        plain = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        pt = threading.Thread(target=plain.serve_forever, daemon=True)
        pt.start()
        try:
            short = os.path.join(work, "h1-short")
            url = "http://127.0.0.1:%d/short" % plain.server_port
            for argv in (["curl", "-s"], [client_bin, "-s", "--http1.1"]):
                rc, stdout, err = run(argv + ["-o", short, "-w", "%{exitcode}", url])
                check(rc == 18 and stdout == b"18", "%s, body cut short: %d %r %s" % (
                    argv[0], rc, stdout, err))
                if argv[0] != "curl":
                    # Never under its final name (curl keeps it there).
                    check(not os.path.exists(short) and os.path.exists(short + ".part"),
                          "quilex-get, body cut short: not kept as FILE.part")
                elif os.path.exists(short):
                    os.unlink(short)
        finally:
            plain.shutdown()
            plain.server_close()
            pt.join()
    finally:
        httpd.shutdown()
        httpd.server_close()
        t.join()


if __name__ == "__main__":
    main_wrapper(main)
