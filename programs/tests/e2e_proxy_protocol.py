#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server --proxy-protocol behind the real HAProxy and raw clients.

  - HAProxy in TCP mode with send-proxy-v2 (and send-proxy, v1) in front of
    the server, over plain TCP and over TLS (passed through): curl over
    HTTP/1.1 and quilex-get over SPDY get their files, and the access log
    names each client's own address and source port, not HAProxy's;
  - HAProxy's health checks (check-send-proxy) do not disturb the server;
  - raw v1 and v2 headers: whole, split in two writes, v2 LOCAL (the
    connection's own address is logged); a connection without a header, or
    with a malformed one, is closed unanswered, and the next one is served.

usage: e2e_proxy_protocol.py SERVER GET DATADIR
"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from harness import Failure, Server, check, main_wrapper, run_get
from proxy_peers import Peer, free_port, wait_connectable

TIMEOUT = 60
V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"

HAPROXY_CONF = """
global
    noreuseport
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend fe
    bind 127.0.0.1:{port}
    default_backend be
backend be
    server s1 127.0.0.1:{backend} {send} check check-send-proxy inter 200ms
"""


class HAProxy(Peer):
    """HAProxy in the foreground on a loopback port, relaying to backend."""

    def __init__(self, backend, workdir, send="send-proxy-v2"):
        self.err = os.path.join(workdir, "haproxy.err")
        cfg = os.path.join(workdir, "haproxy.cfg")
        for _ in range(20):
            self.port = free_port()
            with open(cfg, "w") as f:
                f.write(HAPROXY_CONF.format(port=self.port, backend=backend, send=send))
            with open(self.err, "wb") as err:
                self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg],
                                             stdout=err, stderr=err)
            try:
                wait_connectable(self.port, self.proc, "haproxy", self.err)
                return
            except Failure:
                # The port was taken between the probe and HAProxy's bind.
                self.stop()
        raise Failure("haproxy did not start")


def curl(args):
    try:
        return subprocess.run(["curl", "-sS", "--max-time", "30"] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failure("curl timed out: %s" % " ".join(args))


def raw_request(port, pieces, pause=0.0):
    """Sends pieces on a new connection, then reads until the server
    closes; returns what came back."""
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    try:
        for i, p in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            s.sendall(p)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def logged_peers(server):
    """The peer field of every access-log line."""
    return [line.split(" ")[1] for line in server.access_log().splitlines() if line.strip()]


def wait_logged(server, want, what):
    deadline = time.time() + 10
    while time.time() < deadline:
        if want in logged_peers(server):
            return
        time.sleep(0.05)
    raise Failure("%s: %s not in the access log:\n%s" % (what, want, server.access_log()))


def v2_tcp4(src, sport, dst, dport):
    body = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack(">HH", sport, dport)
    return V2_SIG + bytes([0x21, 0x11]) + struct.pack(">H", len(body)) + body


def raw_cases(server):
    port = server.port
    get = b"GET /f001.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    cases = [
        ("v1", [b"PROXY TCP4 198.51.100.7 127.0.0.1 4242 %d\r\n" % port + get],
         "198.51.100.7:4242"),
        ("v1 TCP6", [b"PROXY TCP6 2001:db8::7 ::1 4343 %d\r\n" % port + get], "2001:db8::7:4343"),
        ("v2", [v2_tcp4("203.0.113.9", 5151, "127.0.0.1", port) + get], "203.0.113.9:5151"),
        ("v2 split", [v2_tcp4("203.0.113.10", 5252, "127.0.0.1", port)[:9],
                      v2_tcp4("203.0.113.10", 5252, "127.0.0.1", port)[9:] + get],
         "203.0.113.10:5252"),
        ("v1 split", [b"PROXY TCP4 198.51.100.8 127.0.0", b".1 4444 80\r\n" + get],
         "198.51.100.8:4444"),
    ]
    for name, pieces, peer in cases:
        out = raw_request(port, pieces, pause=0.15)
        check(out.startswith(b"HTTP/1.1 200"), "%s: %r" % (name, out[:200]))
        wait_logged(server, peer, name)
    # LOCAL: the balancer's own connection, logged with its real address.
    before = len(logged_peers(server))
    out = raw_request(port, [V2_SIG + bytes([0x20, 0x00, 0, 0]) + get])
    check(out.startswith(b"HTTP/1.1 200"), "v2 LOCAL: %r" % out[:200])
    deadline = time.time() + 10
    while len(logged_peers(server)) == before and time.time() < deadline:
        time.sleep(0.05)
    check(logged_peers(server)[-1].startswith("127.0.0.1:"),
          "v2 LOCAL logged as %s" % logged_peers(server)[-1])
    # No header, a malformed one, or a closed connection: nothing answered,
    # and the server goes on.
    for name, pieces in [("no header", [get]),
                         ("malformed v1", [b"PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n" + get]),
                         ("bad v2 command", [V2_SIG + bytes([0x23, 0x11, 0, 0]) + get]),
                         ("SPDY frame", [b"\x80\x03\x00\x01\x00\x00\x00\x00"])]:
        out = raw_request(port, pieces)
        check(out == b"", "%s was answered: %r" % (name, out[:200]))
    out = raw_request(port, [b"PROXY UNKNOWN\r\n" + get])
    check(out.startswith(b"HTTP/1.1 200"), "after refusals: %r" % out[:200])


def through_haproxy(server, server_bin, get_bin, root, manifest, work, tls, send):
    with HAProxy(server.port, work, send=send) as ha:
        scheme = "https" if tls else "http"
        base = "%s://127.0.0.1:%d" % (scheme, ha.port)
        # curl from a source port of its own choosing, so the log can tell
        # it from HAProxy's connection to the server.
        for attempt in range(5):
            local = free_port()
            args = ["--local-port", str(local), "-o", os.path.join(work, "c.out"),
                    "-w", "%{http_code}", base + "/f002.txt"]
            if tls:
                args = ["--cacert", server.cert, "--http1.1"] + args
            res = curl(args)
            if res.returncode != 45:  # 45: the local port was taken meanwhile
                break
        check(res.returncode == 0 and res.stdout == b"200",
              "curl through haproxy (%s): %s %s" % (send, res.returncode, res.stderr))
        with open(os.path.join(work, "c.out"), "rb") as f:
            import hashlib
            check(hashlib.sha256(f.read()).hexdigest() == manifest["root/f002.txt"],
                  "curl body differs")
        wait_logged(server, "127.0.0.1:%d" % local, "curl via %s" % send)
        common = ["--timeout", "30"]
        common += ["--cacert", server.cert] if tls else ["--no-tls"]
        out = os.path.join(work, "g.out")
        res = run_get(get_bin, common + ["-o", out, base + "/f003.txt"], work)
        check(res.rc == 0, "quilex-get through haproxy (%s): %r" % (send, res))
        check(res.report[0]["sha256"] == manifest["root/f003.txt"], "quilex-get body differs")
        # HAProxy's side of its connections to the server is never logged as
        # the client: every logged peer is a client port HAProxy relayed.
        ha_ports = set()
        for line in subprocess.run(["ss", "-tnH", "state", "established", "dst",
                                    "127.0.0.1:%d" % server.port],
                                   stdout=subprocess.PIPE, text=True).stdout.splitlines():
            ha_ports.add(line.split()[2].rsplit(":", 1)[1])
        for peer in logged_peers(server):
            check(peer.rsplit(":", 1)[1] not in ha_ports,
                  "HAProxy's own address %s logged as the client" % peer)


def main():
    server_bin, get_bin, data = sys.argv[1:4]
    if shutil.which("haproxy") is None:
        print("SKIP: haproxy is not installed (scripts/install-deps.sh)")
        sys.exit(77)
    with open(os.path.join(data, "manifest.json")) as f:
        manifest = json.load(f)
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-pp-")
    try:
        with Server(server_bin, root, work, tls=False, extra=["--proxy-protocol"]) as server:
            raw_cases(server)
            through_haproxy(server, server_bin, get_bin, root, manifest, work, False,
                            "send-proxy-v2")
            through_haproxy(server, server_bin, get_bin, root, manifest, work, False,
                            "send-proxy")
            check(server.alive(), "server died:\n" + server.stderr())
        with Server(server_bin, root, work, tls=True, name="tls",
                    extra=["--proxy-protocol"]) as server:
            through_haproxy(server, server_bin, get_bin, root, manifest, work, True,
                            "send-proxy-v2")
            check(server.alive(), "server died:\n" + server.stderr())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
