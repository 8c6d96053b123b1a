#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Attacks on the connection limits every server program shares, each run
on a child whose descriptor limit is 64, with an ordinary request that must
still be answered during the attack:

  - 100 slow connections (idle, or trickling a request head or a TLS
    handshake) against quilex-server and quilex-kube-stream: the cap is
    reached, the connections that made the least progress are closed
    (oldest first, one log line per burst) and a normal GET is answered;
  - the same with a cap above the descriptor limit, so that accept() fails
    for want of descriptors: the program pauses accepting instead of
    spinning (bounded CPU), logs once per burst, and still answers;
  - a request head, or a TLS handshake, trickled one byte at a time is
    closed at its deadline on every program that takes HTTP/1.1 (bytes are
    no progress), while one whole request made slowly is still answered.

usage: e2e_limits.py SERVER KUBE_STREAM DATADIR
"""
import os
import select
import shutil
import socket
import ssl
import sys
import tempfile
import time

from harness import Failure, KubeStream, Server, check, main_wrapper

NOFILE = 64
ATTACKERS = 100


def Kube(binary, work, tls, extra=(), name="kube"):
    """quilex-kube-stream with the attack's descriptor limit; stop() returns
    its exit status."""
    return KubeStream(binary, work, tls, extra, name=name, verbose=False, nofile=NOFILE,
                      check_exit=False)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def attackers(port, count, first=b""):
    """count connections, each having sent `first` (maybe nothing)."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    if first:
        for s in socks:
            select.select([], [s], [], 5)
            try:
                s.send(first)
            except OSError:
                pass
    return socks


def get(port, path, tls, host="x", timeout=10):
    """One HTTP/1.1 GET on a new connection; returns (status, seconds)."""
    t0 = time.time()
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError as e:
        return ("error: %s" % e, time.time() - t0)
    s = raw
    try:
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(raw, server_hostname="localhost")
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" %
                   (path, host)).encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError as e:
        return ("error: %s" % e, time.time() - t0)
    finally:
        s.close()
    if not got.startswith(b"HTTP/1.1 "):
        return ("no answer: %r" % got[:80], time.time() - t0)
    return (int(got.split(b" ", 2)[1]), time.time() - t0)


def get_soon(port, path, tls, what, proc, tries=5):
    """The GET during an attack: a client that finds the door shut tries
    again, a few times; the answer must come long before any timeout of the
    attackers."""
    for _ in range(tries):
        status, took = get(port, path, tls)
        if status == 200:
            print("%s: answered in %.2f s" % (what, took))
            return
        time.sleep(0.2)
    raise Failure("%s: the ordinary GET failed: %s\n%s" % (what, status, proc.stderr()[-3000:]))


def close_all(socks):
    for s in socks:
        s.close()


def trickle_until_closed(port, data, tls_bytes, limit):
    """Sends data one byte per 0.2 s until the server closes; returns the
    seconds it took (or None past `limit`)."""
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.time()
    try:
        i = 0
        while time.time() - t0 < limit:
            if i < len(data):
                try:
                    s.send(data[i:i + 1])
                except OSError:
                    return time.time() - t0
                i += 1
            r, _, _ = select.select([s], [], [], 0.2)
            if r:
                try:
                    if s.recv(65536) == b"":
                        return time.time() - t0
                except OSError:
                    return time.time() - t0
        return None
    finally:
        s.close()


HEAD = b"GET /f000.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 2000
HELLO = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x11" * 2000


def lines_with(text, word):
    return [l for l in text.splitlines() if word in l]


def main():
    server_bin, kube_bin, data = sys.argv[1:4]
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-limits-")
    try:
        # --- The connection cap, reached by slow clients -----------------
        for tls in (False, True):
            name = "tls" if tls else "tcp"
            # The attackers would be cut off at --timeout 60: the GET is
            # answered because room is made, not because they time out.
            with Server(server_bin, root, work, tls=tls, name="cap-" + name, nofile=NOFILE,
                        extra=["--workers", "1", "--timeout", "60"]) as server:
                idle = attackers(server.port, ATTACKERS // 2)
                slow = attackers(server.port, ATTACKERS // 2,
                                 HELLO[:40] if tls else HEAD[:40])
                time.sleep(0.3)
                get_soon(server.port, "/f000.txt", tls, "quilex-server cap, " + name, server)
                close_all(idle + slow)
                err = server.stderr()
                bursts = lines_with(err, "least progress")
                check(1 <= len(bursts) <= 5, "server cap %s: %d eviction lines:\n%s" %
                      (name, len(bursts), err[-2000:]))
                check(len(err.splitlines()) < 15, "server cap: %d log lines (one per "
                      "close?):\n%s" % (len(err.splitlines()), err[-2000:]))
                check(server.stop() == 0, "server cap: exit status")
            with Kube(kube_bin, work, tls, name="kcap-" + name,
                      extra=["--http-timeout", "60"]) as kube:
                idle = attackers(kube.port, ATTACKERS // 2)
                slow = attackers(kube.port, ATTACKERS // 2, HELLO[:40] if tls else HEAD[:40])
                time.sleep(0.3)
                get_soon(kube.port, "/api", tls, "quilex-kube-stream cap, " + name, kube)
                close_all(idle + slow)
                err = kube.stderr()
                bursts = lines_with(err, "least progress")
                check(1 <= len(bursts) <= 5, "kube cap %s: %d eviction lines:\n%s" %
                      (name, len(bursts), err[-2000:]))
                check(len(err.splitlines()) < 15, "kube cap: %d log lines:\n%s" %
                      (len(err.splitlines()), err[-2000:]))
                check(kube.stop() == 0, "kube cap: exit status")

        # --- At the descriptor limit: accept() fails --------------------
        # A cap far above the 64 descriptors: accept fails with EMFILE.
        with Kube(kube_bin, work, False, name="kfds",
                  extra=["--max-connections", "100000", "--http-timeout", "60"]) as kube:
            cpu0, t0 = cpu_seconds(kube.proc.pid), time.time()
            socks = attackers(kube.port, ATTACKERS)
            time.sleep(1.5)
            get_soon(kube.port, "/api", False, "quilex-kube-stream out of descriptors", kube)
            time.sleep(0.5)
            cpu = (cpu_seconds(kube.proc.pid) - cpu0) / (time.time() - t0)
            close_all(socks)
            err = kube.stderr()
            check(cpu < 0.5, "kube out of descriptors: %.0f%% of a CPU" % (cpu * 100))
            check(len(err.splitlines()) < 20, "kube out of descriptors: %d log lines:\n%s" %
                  (len(err.splitlines()), err[-2000:]))
            check(len(lines_with(err, "Too many open files")) >= 1,
                  "kube: the descriptor limit was not reached:\n" + err[-2000:])
            check(kube.stop() == 0, "kube fds: exit status")
        with Server(server_bin, root, work, tls=False, name="fds", nofile=NOFILE,
                    extra=["--workers", "1", "--max-connections", "100000", "--timeout", "60"]) as server:
            cpu0, t0 = cpu_seconds(server.proc.pid), time.time()
            socks = attackers(server.port, ATTACKERS)
            time.sleep(1.5)
            get_soon(server.port, "/f000.txt", False, "quilex-server out of descriptors", server)
            time.sleep(0.5)
            cpu = (cpu_seconds(server.proc.pid) - cpu0) / (time.time() - t0)
            close_all(socks)
            err = server.stderr()
            check(cpu < 0.5, "server out of descriptors: %.0f%% of a CPU" % (cpu * 100))
            check(len(lines_with(err, "accept:")) < 5, "server: accept failures logged per "
                  "failure:\n" + err[-2000:])
            check(server.stop() == 0, "server fds: exit status")

        # --- Trickled heads and handshakes meet their deadline -----------
        cases = []
        for tls in (False, True):
            name = "tls" if tls else "tcp"
            server = Server(server_bin, root, work, tls=tls, name="slow-" + name,
                            extra=["--timeout", "2", "-q"])
            kube = Kube(kube_bin, work, tls, name="kslow-" + name, extra=["--http-timeout", "2"])
            cases.append(("quilex-server " + name, server, server.port))
            cases.append(("quilex-kube-stream " + name, kube, kube.port))
        try:
            for what, proc, port in cases:
                tls = what.endswith("tls")
                took = trickle_until_closed(port, HELLO if tls else HEAD, tls, 12)
                check(took is not None and took >= 1.5,
                      "%s: a trickled %s was %s" % (what, "handshake" if tls else "head",
                                                    "kept" if took is None else
                                                    "closed after %.1f s" % took))
                print("%s: trickled %s closed after %.1f s" %
                      (what, "handshake" if tls else "request head", took))
                path = "/api" if "kube" in what else "/f000.txt"
                status, _ = get(port, path, tls)
                check(status == 200, "%s: after the trickle: %s" % (what, status))
        finally:
            for _, proc, _ in cases:
                proc.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
