#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server against clients that try to hold it, each case next to an
ordinary request that must still be answered:

  - slow clients: SPDY frames, HTTP/1.1 request heads and TLS handshakes
    sent a byte at a time are cut off at --timeout (bytes alone are no
    progress);
  - --max-connections: past the limit, connections that have not made a
    request are closed (oldest first) to make room; when every connection
    has made one, a new one is closed at once; a place freed is usable again;
  - descriptors: many streams of large files that are never read, on a
    server with 256 descriptors, leave room for other clients;
  - requests without a single :method or :path are answered 400;
  - --stats prints its line;
  - a few connections are spread one per worker, wherever the kernel's
    SO_REUSEPORT hash put them.

usage: e2e_hostile.py SERVER CLIENT DATADIR
"""
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from harness import Failure, Server, check, main_wrapper, run_get


def trickle(sockets, chunks, deadline):
    """Sends chunks[i] one byte per round to every socket (0.25 s apart)
    until each is closed by the server or the deadline passes.  Returns how
    many were closed."""
    open_ = {s: 0 for s in sockets}
    closed = 0
    while open_ and time.time() < deadline:
        for s in list(open_):
            i = open_[s]
            try:
                if i < len(chunks):
                    s.send(chunks[i:i + 1])
                    open_[s] = i + 1
            except OSError:
                del open_[s]
                closed += 1
        r, _, _ = select.select(list(open_), [], [], 0.25)
        for s in r:
            try:
                if s.recv(65536) == b"":
                    del open_[s]
                    closed += 1
            except OSError:
                del open_[s]
                closed += 1
    for s in sockets:
        s.close()
    return closed


def main():
    server_bin, client_bin, data = sys.argv[1:4]
    with open(os.path.join(data, "manifest.json")) as f:
        manifest = json.load(f)
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-hostile-")

    def healthy(port, what, tls=False, name="f005.txt"):
        args = ["--timeout", "30", "-s"] + (["-k"] if tls else ["--no-tls"])
        res = run_get(client_bin, args + ["%s://127.0.0.1:%d/%s" % (
            "https" if tls else "http", port, name)], work)
        check(res.rc == 0 and res.report[0]["sha256"] == manifest["root/" + name],
              "%s: an ordinary request failed: %r" % (what, res))

    try:
        # Slow clients, plain TCP: 20 SPDY connections dribbling a frame and
        # 20 HTTP/1.1 connections dribbling a request head.
        with Server(server_bin, root, work, tls=False, name="slow",
                    extra=["--timeout", "2", "--stats", "0.5"]) as server:
            spdy = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(20)]
            http = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(20)]
            frame = struct.pack(">HHI", 0x8003, 4, 1000) + b"\0" * 1000  # a SETTINGS frame
            head = b"GET /f000.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 1000
            t0 = time.time()
            healthy(server.port, "slow clients")
            closed = trickle(spdy, frame, t0 + 12) + trickle(http, head, t0 + 12)
            check(closed == 40, "slow clients: %d of 40 cut off" % closed)
            healthy(server.port, "after slow clients")
            check("stats: conns" in server.stderr(), "--stats: no line:\n" + server.stderr()[-2000:])

            # Several :method or :path values, or a missing one: 400.
            for hdrs in ([":method: GET", ":method: POST"], [":path: /f000.txt", ":path: /f001.txt"]):
                args = ["--no-tls", "-s"]
                for h in hdrs:
                    args += ["-H", h]
                res = run_get(client_bin, args + ["http://127.0.0.1:%d/f000.txt" % server.port], work)
                check(res.report and res.report[0]["status"] == 400, "%r: %r" % (hdrs, res))
            rc = server.stop()
            check(rc == 0, "slow: exit status %d" % rc)

        # Slow TLS handshakes.
        with Server(server_bin, root, work, tls=True, name="slowtls",
                    extra=["--timeout", "2"]) as server:
            socks = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(20)]
            hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x11" * 500
            t0 = time.time()
            closed = trickle(socks, hello, t0 + 12)
            check(closed == 20, "slow TLS handshakes: %d of 20 cut off" % closed)
            healthy(server.port, "after slow TLS handshakes", tls=True)
            check(server.stop() == 0, "slowtls: exit status")

        # The connection limit.
        with Server(server_bin, root, work, tls=False, name="limit",
                    extra=["--max-connections", "4", "--timeout", "30", "--workers", "1"]) as server:
            # Four connections that have made a request (and keep it
            # open): they are never closed for room, so a fifth is refused.
            idle = []
            for _ in range(4):
                s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                s.sendall(b"GET /f000.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                got = b""
                while b"\r\n\r\n" not in got:
                    got += s.recv(65536)
                idle.append(s)
            extra = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            try:
                got = extra.recv(1)
            except OSError:
                got = b""
            check(got == b"", "connection past the limit was kept")
            extra.close()
            idle.pop().close()
            deadline = time.time() + 10
            while True:
                res = run_get(client_bin, ["--no-tls", "-s", "--timeout", "10",
                                           "http://127.0.0.1:%d/f005.txt" % server.port], work)
                if res.rc == 0 or time.time() > deadline:
                    break
                time.sleep(0.1)
            check(res.rc == 0, "limit: a freed place was not usable: %r" % res)
            for s in idle:
                s.close()
            # Four connections that have sent nothing: a new one takes the
            # place of the oldest, which is closed.
            time.sleep(0.2)
            idle = [socket.create_connection(("127.0.0.1", server.port), timeout=5)
                    for _ in range(4)]
            time.sleep(0.2)
            res = run_get(client_bin, ["--no-tls", "-s", "--timeout", "10",
                                       "http://127.0.0.1:%d/f005.txt" % server.port], work)
            check(res.rc == 0, "limit: no room made for a new client: %r" % res)
            try:
                got = idle[0].recv(1)
            except OSError:
                got = b""
            check(got == b"", "limit: the oldest connection without a request was kept")
            check("least progress" in server.stderr(), "limit: no eviction line:\n" +
                  server.stderr()[-2000:])
            for s in idle:
                s.close()
            check(server.stop() == 0, "limit: exit status")

        # 300 unread streams of a 64 MiB file on a server with 256
        # descriptors: other clients are still served, with no descriptor
        # shortage.
        with Server(server_bin, root, work, tls=False, name="fds", nofile=256,
                    extra=["--timeout", "60", "--workers", "1", "--stats", "0.2"]) as server:
            url = "http://127.0.0.1:%d/big.bin" % server.port
            hogs = [subprocess.Popen([client_bin, "--no-tls", "-s", "--limit-rate", "1K",
                                      "--max-concurrent", "100", "-o", "/dev/null"] +
                                     [url] * 100, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL) for _ in range(3)]
            try:
                # Wait until the server holds the 300 streams (the access log
                # has no line yet: none has finished).
                deadline = time.time() + 30
                while time.time() < deadline and "conns 4" not in server.stderr():
                    time.sleep(0.1)
                check("streams 300" in server.stderr(), "unread streams not all open:\n" +
                      server.stderr()[-1500:])
                # A file small enough for one read block is served at once;
                # larger ones wait for a descriptor of the budget.
                for i in range(3):
                    healthy(server.port, "unread streams", name="f000.txt")
                check(all(h.poll() is None for h in hogs), "unread streams ended early")
            finally:
                for h in hogs:
                    h.kill()
                    h.wait()
            healthy(server.port, "after unread streams", name="f000.txt")
            err = server.stderr()
            check("Too many open files" not in err, "descriptors ran out:\n" + err[-2000:])
            check(server.stop() == 0, "fds: exit status")
        # Four connections on four workers, twice: each worker serves one.
        # The kernel's hash alone puts all four on distinct workers less than
        # one time in ten.
        with Server(server_bin, root, work, tls=False, name="spread",
                    extra=["--workers", "4", "--stats", "0.05"]) as server:
            def stats_when(total):
                deadline = time.time() + 20
                while time.time() < deadline:
                    lines = [l for l in server.stderr().splitlines() if "stats: conns %d " % total in l]
                    if lines:
                        return lines[-1]
                    time.sleep(0.05)
                raise Failure("no stats line with %d connections:\n%s" % (total, server.stderr()[-1500:]))
            for _ in range(2):
                socks = []
                try:
                    for i in range(1, 5):
                        socks.append(socket.create_connection(("127.0.0.1", server.port)))
                        line = stats_when(i)
                    per = re.findall(r"w\d+ conns (\d+)", line)
                    check(per == ["1"] * 4, "connections per worker: %s" % line)
                finally:
                    for s in socks:
                        s.close()
                stats_when(0)
            check(server.stop() == 0, "spread: exit status")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
