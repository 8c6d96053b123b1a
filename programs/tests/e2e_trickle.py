#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""TLS connections whose first bytes arrive a few at a time: a relay
between quilex-get and the server passes the first 4,000 bytes of each
direction in pieces of 7 bytes, 1 ms apart, so that both sides' handshakes
(the client's connect, the server's accept) and the first frames or
request heads come in many reads, each with a part of a record.  The rest
goes through at once.

  - quilex-get to quilex-server over SPDY/3.1 (ALPN) and over HTTP/1.1;
  - quilex-get to quilex-kube-stream's API over HTTP/1.1;
  - a kept-alive TLS connection quiet for longer than the second after
    which it gives back its buffers, then used again;
  - --limit-rate over TLS still limits: 16 KiB at 8K takes about 2 s.

usage: e2e_trickle.py SERVER CLIENT [KUBE]
"""
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time

from harness import Failure, KubeStream, Server, check, main_wrapper, run_get

SLOW_BYTES = 4000
PIECE = 7
GAP = 0.001


class Relay:
    """Listens on a loopback port and relays every connection to target,
    trickling the first SLOW_BYTES of each direction."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.stopped = False
        self.sockets = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopped:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            up = socket.create_connection(("127.0.0.1", self.target_port))
            for s in (down, up):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sockets += [down, up]
            threading.Thread(target=self.pump, args=(down, up), daemon=True).start()
            threading.Thread(target=self.pump, args=(up, down), daemon=True).start()

    @staticmethod
    def pump(src, dst):
        sent = 0
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                while data and sent < SLOW_BYTES:
                    dst.sendall(data[:PIECE])
                    sent += len(data[:PIECE])
                    data = data[PIECE:]
                    time.sleep(GAP)
                if data:
                    dst.sendall(data)
                    sent += len(data)
        except OSError:
            pass

    def close(self):
        self.stopped = True
        self.listener.close()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass


def fetch(client_bin, work, url, extra=()):
    out = os.path.join(work, "out.bin")
    if os.path.exists(out):
        os.unlink(out)
    t0 = time.time()
    res = run_get(client_bin, ["-k", "-s", "-o", out] + list(extra) + [url], work)
    took = time.time() - t0
    body = b""
    if os.path.exists(out):
        with open(out, "rb") as f:
            body = f.read()
    return res, body, took


def main():
    server_bin, client_bin = sys.argv[1:3]
    kube_bin = sys.argv[3] if len(sys.argv) > 3 else None
    work = tempfile.mkdtemp(prefix="quilex-trickle-")
    try:
        root = os.path.join(work, "root")
        os.mkdir(root)
        big = os.urandom(256 << 10)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(big)
        with open(os.path.join(root, "rate.bin"), "wb") as f:
            f.write(os.urandom(16 << 10))
        with Server(server_bin, root, work, tls=True) as server:
            relay = Relay(server.port)
            try:
                url = "https://127.0.0.1:%d/big.bin" % relay.port
                for name, extra in (("SPDY/3.1", ["--proto", "spdy/3.1"]),
                                    ("HTTP/1.1", ["--http1.1"])):
                    res, body, _ = fetch(client_bin, work, url, extra)
                    check(res.rc == 0, "%s through the trickling relay: %r" % (name, res))
                    check(hashlib.sha256(body).digest() == hashlib.sha256(big).digest(),
                          "%s through the trickling relay: %d bytes, not the file" %
                          (name, len(body)))
            finally:
                relay.close()
            res, body, took = fetch(client_bin, work,
                                    "https://127.0.0.1:%d/rate.bin" % server.port,
                                    ["--limit-rate", "8K"])
            check(res.rc == 0 and len(body) == 16 << 10, "--limit-rate over TLS: %r" % res)
            check(took > 0.9, "--limit-rate 8K over TLS fetched 16 KiB in %.2f s" % took)
            check(server.alive(), "server died")
        if kube_bin:
            with KubeStream(kube_bin, work, tls=True, verbose=False) as kube:
                relay = Relay(kube.port)
                try:
                    res, body, _ = fetch(client_bin, work,
                                         "https://127.0.0.1:%d/api" % relay.port,
                                         ["--http1.1"])
                    check(res.rc == 0, "kube API through the trickling relay: %r" % res)
                    check(json.loads(body).get("kind") == "APIVersions",
                          "kube API through the trickling relay: %r" % body[:200])
                finally:
                    relay.close()
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                c = http.client.HTTPSConnection("127.0.0.1", kube.port, context=ctx, timeout=20)
                try:
                    for i in range(2):
                        if i > 0:
                            time.sleep(1.3)
                        c.request("GET", "/api")
                        r = c.getresponse()
                        body = r.read()
                        check(r.status == 200 and json.loads(body).get("kind") == "APIVersions",
                              "kube API, request %d on a kept-alive TLS connection: %d %r" %
                              (i + 1, r.status, body[:200]))
                finally:
                    c.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
