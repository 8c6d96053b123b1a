#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server's HTTP/1.1 front end refuses what HTTP/1.1 says must be
refused, over plain TCP and TLS, serving files and as a reverse proxy:

  every case of the table is answered 400 and the connection closed, and a
  normal request on a new connection is served right after; through the
  proxy, a recording backend shows that none of the refused bytes reached
  it.  An absolute-form target's authority replaces Host (in the proxied
  Host too).  Expect: 100-continue gets 100 only for a body that will be
  read, and a 413 at once for one over --max-body (also with --proxy, where
  a chunked body growing past it ends the connection before the backend has
  all of it).

usage: e2e_http1_strict.py SERVER DATADIR
"""
import os
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time

from harness import Failure, Server, check, main_wrapper

H = b"Host: h\r\n"
# (name, request bytes, bytes that must never reach a backend)
CASES = [
    ("no Host", b"GET /bad-nohost HTTP/1.1\r\n\r\n", b"/bad-nohost"),
    ("two Hosts", b"GET /bad-2host HTTP/1.1\r\n" + H + H + b"\r\n", b"/bad-2host"),
    ("space before colon", b"POST /bad-cl HTTP/1.1\r\n" + H + b"Content-Length : 5\r\n\r\nhello",
     b"/bad-cl"),
    ("TE space before colon", b"POST /bad-te HTTP/1.1\r\n" + H +
     b"Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", b"/bad-te"),
    ("obs-fold", b"GET /bad-fold HTTP/1.1\r\n" + H + b"X-A: 1\r\n 2\r\n\r\n", b"/bad-fold"),
    ("first line folded", b"GET /bad-fold1 HTTP/1.1\r\n Host: h\r\n\r\n", b"/bad-fold1"),
    ("TE gzip", b"POST /bad-gzip HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip\r\n\r\nxx",
     b"/bad-gzip"),
    ("TE chunked, gzip", b"POST /bad-cg HTTP/1.1\r\n" + H +
     b"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", b"/bad-cg"),
    ("TE identity, chunked", b"POST /bad-ic HTTP/1.1\r\n" + H +
     b"Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", b"/bad-ic"),
    ("TE twice", b"POST /bad-tt HTTP/1.1\r\n" + H +
     b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"/bad-tt"),
    ("TE and CL", b"POST /bad-tecl HTTP/1.1\r\n" + H +
     b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"/bad-tecl"),
    ("TE in HTTP/1.0", b"POST /bad-te10 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     b"/bad-te10"),
    ("two lengths", b"POST /bad-2cl HTTP/1.1\r\n" + H +
     b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", b"/bad-2cl"),
    ("control byte in value", b"GET /bad-ctl HTTP/1.1\r\n" + H + b"X-A: a\x01b\r\n\r\n",
     b"/bad-ctl"),
    ("bare LF", b"GET /bad-lf HTTP/1.1\n" + H + b"\r\n", b"/bad-lf"),
    ("chunk data without CRLF", b"GET /f001.txt HTTP/1.1\r\n" + H +
     b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcXX0\r\n\r\n", b"XX0"),
    ("chunk size junk", b"GET /f001.txt HTTP/1.1\r\n" + H +
     b"Transfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n0\r\n\r\n", b"3x"),
]


class RecordingBackend:
    """An HTTP/1.1 origin that answers every request it reads in full with
    200 and keeps every byte it was sent."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.lock = threading.Lock()
        self.stopping = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        buf = b""
        c.settimeout(30)
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(65536)
                    if not d:
                        return
                    self.keep(d)
                    buf += d
                head, _, buf = buf.partition(b"\r\n\r\n")
                lower = head.lower()
                if b"transfer-encoding: chunked" in lower:
                    while b"\r\n0\r\n\r\n" not in b"\r\n" + buf:
                        d = c.recv(65536)
                        if not d:
                            return
                        self.keep(d)
                        buf += d
                    buf = (b"\r\n" + buf).split(b"\r\n0\r\n\r\n", 1)[1]
                else:
                    n = 0
                    for line in lower.split(b"\r\n"):
                        if line.startswith(b"content-length:"):
                            n = int(line.split(b":")[1])
                    while len(buf) < n:
                        d = c.recv(65536)
                        if not d:
                            return
                        self.keep(d)
                        buf += d
                    buf = buf[n:]
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except OSError:
            pass
        finally:
            c.close()

    def keep(self, d):
        with self.lock:
            self.received += d

    def stop(self):
        self.stopping = True
        self.sock.close()


def connect(port, cafile):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    if cafile:
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.set_alpn_protocols(["http/1.1"])
        s = ctx.wrap_socket(s, server_hostname="localhost")
    return s


def exchange(port, cafile, data, wait_close=True):
    """Sends data; returns (everything read until the server closed, closed)."""
    s = connect(port, cafile)
    try:
        s.sendall(data)
        out = b""
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                d = s.recv(65536)
            except socket.timeout:
                return out, False
            except (ssl.SSLError, ConnectionResetError):
                return out, True
            if not d:
                return out, True
            out += d
            if not wait_close and b"\r\n\r\n" in out:
                return out, False
        return out, False
    finally:
        s.close()


def table(port, cafile, what, backend=None):
    for name, data, marker in CASES:
        out, closed = exchange(port, cafile, data)
        check(out.startswith(b"HTTP/1.1 400 "), "%s %s: %r" % (what, name, out[:200]))
        check(out.count(b"HTTP/1.1 ") == 1, "%s %s: more than one response: %r" % (what, name, out))
        check(closed, "%s %s: connection left open" % (what, name))
        ok, _ = exchange(port, cafile, b"GET /f001.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        check(ok.startswith(b"HTTP/1.1 200 "), "%s after %s: %r" % (what, name, ok[:200]))
    if backend is not None:
        time.sleep(0.2)
        with backend.lock:
            got = backend.received
        for name, _, marker in CASES:
            check(marker not in got, "%s %s: the backend was sent %r:\n%r" % (what, name, marker, got[-3000:]))


def expect_continue(port, cafile, what):
    # A body that will be read: 100 first, then the answer.
    body = b"x" * 1000
    s = connect(port, cafile)
    try:
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n")
        first = s.recv(65536)
        check(first.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), "%s 100: %r" % (what, first[:200]))
        s.sendall(body)
    finally:
        s.close()
    # Over --max-body: the 413 at once, no 100, and the connection ends.
    out, closed = exchange(port, cafile, b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n"
                           b"Expect: 100-continue\r\n\r\n")
    check(out.startswith(b"HTTP/1.1 413 ") and b"100 Continue" not in out and closed,
          "%s 413: %r closed=%s" % (what, out[:300], closed))


def main():
    server_bin, data = sys.argv[1:3]
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-strict-")
    backend = RecordingBackend()
    try:
        for tls in (False, True):
            name = "tls" if tls else "plain"
            with Server(server_bin, root, work, tls=tls, name="files-" + name,
                        extra=["--max-body", "4000"]) as server:
                cafile = server.cert if tls else None
                table(server.port, cafile, "files " + name)
                expect_continue(server.port, cafile, "files " + name)
                # The absolute form's authority wins over Host.
                out, _ = exchange(server.port, cafile, b"GET http://a.example/f001.txt HTTP/1.1\r\n"
                                  b"Host: other\r\nConnection: close\r\n\r\n")
                check(out.startswith(b"HTTP/1.1 200 "), "%s absolute form: %r" % (name, out[:200]))
                check(server.alive(), "%s: server died" % name)
                check(server.stop() == 0, "%s: exit status:\n%s" % (name, server.stderr()[-3000:]))
            # The backend serves /f001.txt too (200 "ok"): the table's
            # normal requests go through it.
            with Server(server_bin, None, work, tls=tls, name="proxy-" + name,
                        extra=["--proxy", "http://127.0.0.1:%d" % backend.port,
                               "--max-body", "4000"]) as server:
                cafile = server.cert if tls else None
                table(server.port, cafile, "proxy " + name, backend)
                out, _ = exchange(server.port, cafile, b"GET http://a.example/abs HTTP/1.1\r\n"
                                  b"Host: other\r\nConnection: close\r\n\r\n")
                check(out.startswith(b"HTTP/1.1 200 "), "proxy %s absolute form: %r" % (name, out[:200]))
                with backend.lock:
                    got = backend.received
                at = got.rfind(b"GET /abs HTTP/1.1\r\n")
                check(at >= 0, "proxy %s absolute form: not forwarded in origin form" % name)
                head = got[at:got.index(b"\r\n\r\n", at)].lower()
                check(b"\r\nhost: a.example\r\n" in head and b"other" not in head,
                      "proxy %s absolute form: %r" % (name, head))
                # --max-body holds in proxy mode: 413 before anything is sent on.
                out, closed = exchange(server.port, cafile, b"POST /big-post HTTP/1.1\r\nHost: h\r\n"
                                       b"Content-Length: 10000\r\nExpect: 100-continue\r\n\r\n")
                check(out.startswith(b"HTTP/1.1 413 ") and b"100 Continue" not in out,
                      "proxy %s 413: %r" % (name, out[:300]))
                with backend.lock:
                    check(b"/big-post" not in backend.received, "proxy %s 413: forwarded" % name)
                # A chunked body that grows past --max-body: the connection
                # ends, and the backend never gets a complete request.
                chunk = b"%x\r\n%s\r\n" % (1000, b"y" * 1000)
                out, closed = exchange(server.port, cafile, b"POST /streamed-%s HTTP/1.1\r\nHost: h\r\n"
                                       b"Transfer-Encoding: chunked\r\n\r\n" % name.encode() +
                                       chunk * 8 + b"0\r\n\r\n")
                check(closed and b"HTTP/1.1 200 " not in out, "proxy %s streamed past --max-body: %r" % (name, out[:300]))
                time.sleep(0.2)
                with backend.lock:
                    got = backend.received
                at = got.find(b"/streamed-" + name.encode())
                check(at < 0 or b"\r\n0\r\n\r\n" not in got[at:],
                      "proxy %s streamed past --max-body: the backend got the whole body" % name)
                check(server.alive(), "proxy %s: server died" % name)
                check(server.stop() == 0, "proxy %s: exit status:\n%s" % (name, server.stderr()[-3000:]))
    finally:
        backend.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
