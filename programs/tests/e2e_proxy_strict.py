#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server --proxy passes on only what its client can accept, in front
of a scripted backend:

  a control byte in the backend's reason phrase or in a header value gives
  the client a 502, as does framing two recipients could read differently
  (two Content-Length values), with the parser's reason in the access log (quilex-get over SPDY/3.1 and SPDY/2, curl over
  HTTP/1.1) with the reason in the access log; over SPDY/2 backend fields
  named Status, Version, Host, Method, Url or Scheme never reach the wire
  names of the stream's own fields; push hints with relative references
  resolve against the request's origin-form path when the client sent an
  absolute URL as :path (the npm spdy-transport client); a SPDY request
  body without content-length that grows past --max-body resets the stream.

usage: e2e_proxy_strict.py SERVER GET
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

from harness import CLIENT_TIMEOUT, Failure, Server, check, main_wrapper, run_get

HERE = os.path.dirname(os.path.abspath(__file__))
INTEROP = os.path.join(HERE, "..", "..", "interop")

RESPONSES = {
    b"/bad-reason": b"HTTP/1.1 200 O\x01K\r\nContent-Length: 2\r\n\r\nok",
    b"/bad-value": b"HTTP/1.1 200 OK\r\nX-A: a\x01b\r\nContent-Length: 2\r\n\r\nok",
    b"/reserved": (b"HTTP/1.1 200 OK\r\nStatus: 500 Evil\r\nVersion: HTTP/9.9\r\nHost: evil\r\n"
                   b"Method: EVIL\r\nUrl: /evil\r\nScheme: evil\r\nX-Kept: yes\r\n"
                   b"Content-Length: 2\r\n\r\nok"),
    b"/dir/page": (b"HTTP/1.1 200 OK\r\nLink: <style.css>; rel=preload; as=style\r\n"
                   b"Content-Length: 4\r\n\r\npage"),
    b"/dir/style.css": b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nbody{}\n",
    b"/two-lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk",
}


class ScriptedBackend:
    """Answers each request (heads only; no request bodies here) with the
    response scripted for its path, or 404."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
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
                    buf += d
                head, _, buf = buf.partition(b"\r\n\r\n")
                path = head.split(b" ")[1]
                if path == b"/sink":
                    # Reads a request body for as long as it comes.
                    while c.recv(65536):
                        pass
                    return
                c.sendall(RESPONSES.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
        except (OSError, IndexError):
            pass
        finally:
            c.close()

    def stop(self):
        self.sock.close()


def spdy_checks(get_bin, work, proto, base):
    for path in ("/bad-reason", "/bad-value"):
        res = run_get(get_bin, ["--proto", proto, "-s", "-o", "/dev/null", base + path], work)
        check(res.report[0]["status"] == 502, "%s %s: %r" % (proto, path, res))
    res = run_get(get_bin, ["--proto", proto, "-s", "-o", os.path.join(work, "r"),
                            base + "/reserved"], work)
    line = res.report[0]
    check(res.rc == 0 and line["status"] == 200, "%s reserved: %r" % (proto, res))
    h = line["headers"]
    check(h.get("x-kept") == "yes", "%s reserved: %r" % (proto, h))
    check(h.get(":status") == "200 OK" and h.get(":version") == "HTTP/1.1",
          "%s reserved: %r" % (proto, h))
    if proto == "spdy/2":
        # On SPDY/2's wire these would be the stream's own fields.
        for name in ("status", "version", "method", "url", "scheme", "host"):
            check(name not in h, "spdy/2 %s passed on: %r" % (name, h))
        for v in h.values():
            check("evil" not in v.lower() and "9.9" not in v, "spdy/2 merged: %r" % h)


def count_errors(server, n):
    """The backend parser refuses both heads, and the log says why."""
    log = server.access_log()
    check(log.count("backend_detail=invalid-character-in-reason-phrase") == n and
          log.count("backend_detail=invalid-character-in-header-value") == n and
          log.count("backend_error=invalid-response") >= 2 * n, "access log:\n" + log + server.stderr())


def main():
    server_bin, get_bin = sys.argv[1:3]
    if not os.path.isdir(os.path.join(INTEROP, "node_modules", "spdy-transport")):
        raise Failure("the spdy-transport client is not installed (run: cd interop && npm ci)")
    work = tempfile.mkdtemp(prefix="quilex-proxy-strict-")
    backend = ScriptedBackend()
    proxy = ["--proxy", "http://127.0.0.1:%d" % backend.port]
    try:
        # Plain TCP speaks one SPDY version per server: SPDY/2 on its own.
        with Server(server_bin, None, work, tls=False, name="proxy2", proto="spdy/2",
                    extra=proxy) as server:
            spdy_checks(get_bin, work, "spdy/2", "http://127.0.0.1:%d" % server.port)
            check(server.stop() == 0, "exit status:\n" + server.stderr()[-3000:])
            count_errors(server, 1)
        with Server(server_bin, None, work, tls=False, name="proxy",
                    extra=proxy + ["--max-body", "4000"]) as server:
            base = "http://127.0.0.1:%d" % server.port
            spdy_checks(get_bin, work, "spdy/3.1", base)
            # A body without content-length that grows past --max-body: the
            # stream is reset and the backend's request cancelled.
            post = os.path.join(work, "post")
            with open(post, "wb") as f:
                f.write(b"z" * 8000)
            res = run_get(get_bin, ["-s", "--timeout", "10", "-H", "content-length:", "--data", "@" + post,
                                    base + "/sink"], work)
            check(res.rc != 0 and "reset" in (res.report[0]["error"] or ""),
                  "streamed past --max-body: %r" % res)
            for path in ("/bad-reason", "/bad-value", "/two-lengths"):
                p = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", base + path],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CLIENT_TIMEOUT)
                check(p.stdout == b"502", "HTTP/1.1 %s: %r %r" % (path, p.stdout, p.stderr))

            # Push hints of a request whose :path is an absolute URL.
            p = subprocess.run(["node", os.path.join(HERE, "proxy_push_client.js"), "--port",
                                str(server.port), "--version", "3.1", base + "/dir/page"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CLIENT_TIMEOUT)
            check(p.returncode == 0, "push client: %r" % p.stderr)
            rec = json.loads(p.stdout.decode().splitlines()[0])
            check(rec["status"] == 200, "push page: %r" % rec)
            paths = [x["path"] for x in rec["pushes"]]
            check(len(paths) == 1 and paths[0].endswith("/dir/style.css"), "pushes: %r" % rec)
            check(rec["pushes"][0]["status"] == 200 and rec["pushes"][0]["length"] == 7,
                  "pushed body: %r" % rec)
            check(server.alive(), "server died")
            check(server.stop() == 0, "exit status:\n" + server.stderr()[-3000:])
            count_errors(server, 2)
            check("backend_detail=unexpected-content-length-header" in server.access_log(),
                  "two lengths: " + server.access_log())
            check('"POST /sink" - ' in server.access_log() and
                  "backend_error=body-too-large" in server.access_log(), server.access_log())
    finally:
        backend.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
