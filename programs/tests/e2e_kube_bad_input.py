#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-kube-stream against malformed and unexpected input on its HTTP/1.1
side and right after an upgrade; the server must answer or close, and stay
up for the next client.

usage: e2e_kube_bad_input.py KUBE_STREAM
"""
import json
import os
import shutil
import socket
import sys
import tempfile

from e2e_kube import KubeStream
from harness import check, main_wrapper

PODS = "/api/v1/namespaces/default/pods/"


def exchange(port, data, timeout=10, until=None):
    """Sends data, reads until the server closes (or until the bytes `until`
    have come); returns all it sent."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        got = b""
        while until is None or until not in got:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
        return got
    finally:
        s.close()


def request(method, path, headers=(), close=True):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: x"] + list(headers)
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def status_of(response):
    return int(response.split(b" ", 2)[1]) if response.startswith(b"HTTP/1.1 ") else 0


def upgrade(endpoint, protocol):
    return request("POST", PODS + "foo/" + endpoint,
                   ["Connection: Upgrade", "Upgrade: SPDY/3.1",
                    "X-Stream-Protocol-Version: " + protocol], close=False)


def run(server):
    port = server.port
    # Not HTTP at all.
    r = exchange(port, b"\x80\x03\x00\x01garbage\r\n\r\n")
    check(status_of(r) == 400, "garbage: %r" % r[:80])
    # A head far beyond the parser's limit.
    r = exchange(port, b"GET /version HTTP/1.1\r\nX: " + b"a" * 200000 + b"\r\n\r\n")
    check(status_of(r) in (0, 400), "huge head: %r" % r[:80])
    # Unknown pod, unknown path, wrong method.
    r = exchange(port, request("GET", PODS + "bar"))
    check(status_of(r) == 404 and b"NotFound" in r, "other pod: %r" % r[:200])
    r = exchange(port, request("GET", "/nothing"))
    check(status_of(r) == 404, "unknown path: %r" % r[:80])
    r = exchange(port, request("DELETE", PODS + "foo"))
    check(status_of(r) == 405, "DELETE: %r" % r[:80])
    # A streaming endpoint without an upgrade.
    r = exchange(port, request("POST", PODS + "foo/exec?command=true"))
    check(status_of(r) == 400 and b"Upgrade request required" in r, "no upgrade: %r" % r[:200])
    # Three pipelined requests answered in order on one connection.
    r = exchange(port, request("GET", "/version", close=False) + request("GET", "/api", close=False)
                 + request("GET", PODS + "foo"))
    check(r.count(b"HTTP/1.1 200 OK") == 3, "pipelined: %r" % r[:300])
    bodies = [part.split(b"\r\n\r\n", 1)[1] for part in r.split(b"HTTP/1.1 ")[1:]]
    docs = [json.loads(b[:int(h.split(b"Content-Length: ")[1].split(b"\r\n")[0])])
            for h, b in zip(r.split(b"HTTP/1.1 ")[1:], bodies)]
    check("gitVersion" in docs[0] and docs[1]["kind"] == "APIVersions" and
          docs[2]["status"]["phase"] == "Running", "pipelined documents: %r" % docs)
    # No protocol in common.
    r = exchange(port, upgrade("exec?command=true", "v9.channel.k8s.io"))
    check(status_of(r) == 403, "unknown protocol: %r" % r[:200])
    # A WebSocket attempt: refused with a non-101 answer (clients fall back).
    r = exchange(port, request("GET", PODS + "foo/exec?command=true",
                               ["Connection: Upgrade", "Upgrade: websocket",
                                "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA=="],
                               close=False))
    check(status_of(r) == 400, "WebSocket: %r" % r[:200])
    # Upgraded, then a SYN_STREAM too short to hold its fields: the session
    # ends the connection (GOAWAY, then the close).
    r = exchange(port, upgrade("portforward", "portforward.k8s.io") +
                 b"\x80\x03\x00\x01\x00\x00\x00\x02\x00\x00")
    check(status_of(r) == 101, "upgrade before garbage: %r" % r[:200])
    # A PING in the same packet as the head: it belongs to the session,
    # which answers it.
    ping = b"\x80\x03\x00\x06\x00\x00\x00\x04\x00\x00\x00\x01"
    r = exchange(port, upgrade("exec?command=true&stdout=true", "v4.channel.k8s.io") + ping,
                 until=ping)
    check(status_of(r) == 101 and b"X-Stream-Protocol-Version: v4.channel.k8s.io" in r and
          r.endswith(b"\r\n\r\n" + ping), "upgrade with a PING behind it: %r" % r[:300])
    # Upgraded and gone at once.
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(upgrade("exec?command=true", "v4.channel.k8s.io"))
    s.close()
    # Still serving.
    r = exchange(port, request("GET", "/version"))
    check(status_of(r) == 200, "after all that: %r" % r[:80])


def main():
    work = tempfile.mkdtemp(prefix="quilex-kube-bad-")
    try:
        with KubeStream(sys.argv[1], work, False) as server:
            run(server)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
