#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Hostile and broken peers, for both programs.

quilex-server (plain TCP and TLS) meets: garbage bytes, a frame cut off by
a close, a header block that is not zlib, a peer that stalls mid-frame, a
PING flood from a peer that never reads, TLS garbage and TLS without any
SPDY protocol, many clients at once.  After each it must still serve
others, and a stalled connection must be closed by the idle timeout.

quilex-get meets fake servers that send garbage, close at once, stall, or
close in the middle of a body: it must exit 1 with a message, not crash or
hang.

usage: e2e_bad_input.py SERVER CLIENT DATADIR
"""
import json
import os
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from harness import Failure, Server, check, main_wrapper, run_get


def ctrl(type_, flags, payload, version=3):
    return struct.pack(">HHI", 0x8000 | version, type_,
                       (flags << 24) | len(payload)) + payload


def ping(i):
    return ctrl(6, 0, struct.pack(">I", i))


def settings_frame():
    # One entry: INITIAL_WINDOW_SIZE (7) = 65536, SPDY/3 layout.
    return ctrl(4, 0, struct.pack(">II", 1, 7) + struct.pack(">I", 65536))


def syn_stream_garbage(stream_id):
    block = bytes(random.Random(stream_id).randbytes(40))
    return ctrl(1, 1, struct.pack(">IIBB", stream_id, 0, 0, 0) + block)


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def wait_closed(sock, timeout):
    """Reads until the peer closes; True if it did within timeout."""
    sock.settimeout(0.5)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except (ConnectionResetError, ssl.SSLError, OSError):
            return True
        if not data:
            return True
    return False


def server_side(server_bin, client_bin, data, work):
    root = os.path.join(data, "root")
    with open(os.path.join(data, "manifest.json")) as f:
        manifest = json.load(f)

    def healthy(server, tls, what):
        check(server.alive(), "%s: server died:\n%s" % (what, server.stderr()[-3000:]))
        base = "%s://127.0.0.1:%d" % ("https" if tls else "http", server.port)
        args = ["--timeout", "30", "-s"]
        args += ["-k"] if tls else ["--no-tls", "--proto", "spdy/3"]
        res = run_get(client_bin, args + [base + "/f005.txt"], work)
        check(res.rc == 0 and res.report[0]["sha256"] == manifest["root/f005.txt"],
              "%s: server no longer serves: %r" % (what, res))

    # Plain TCP, SPDY/3, with a short idle timeout.
    with Server(server_bin, root, work, tls=False, proto="spdy/3",
                extra=["--timeout", "2", "--max-body", "2000000"], name="plain") as server:
        port = server.port
        rng = random.Random(7)

        # POST bodies over the connection's limit are answered 413, without
        # being kept.
        res = run_get(client_bin, ["--no-tls", "--proto", "spdy/3", "-s", "-f", "--data",
                                   "@" + os.path.join(data, "upload.bin"),
                                   "http://127.0.0.1:%d/echo" % port], work)
        check(res.rc == 22 and res.report[0]["status"] == 413, "413: %r" % res)
        healthy(server, False, "413")

        s = connect(port)
        s.sendall(rng.randbytes(64 * 1024))
        check(wait_closed(s, 10), "garbage: connection not closed")
        s.close()
        healthy(server, False, "garbage")

        # A control frame head promising 16 MiB - 1, then a close.
        s = connect(port)
        s.sendall(settings_frame() + struct.pack(">HHI", 0x8003, 1, 0xFFFFFF) + b"x" * 100)
        s.close()
        healthy(server, False, "close mid-frame")

        # A DATA frame head for a stream never opened, cut short.
        s = connect(port)
        s.sendall(struct.pack(">II", 1, 1000) + b"y" * 10)
        s.close()
        healthy(server, False, "close mid-DATA")

        # A SYN_STREAM whose header block is not zlib at all.
        s = connect(port)
        s.sendall(settings_frame() + syn_stream_garbage(1) + syn_stream_garbage(3))
        check(wait_closed(s, 10), "bad header block: connection not closed")
        s.close()
        healthy(server, False, "bad header block")

        # A 4 MiB SYN_STREAM: more than the server buffers for one control
        # frame; it is skipped or refused, never a reason to fall over.
        s = connect(port)
        big = struct.pack(">IIBB", 1, 0, 0, 0) + rng.randbytes(4 << 20)
        try:
            s.sendall(settings_frame() + ctrl(1, 1, big))
        except OSError:
            pass
        s.close()
        healthy(server, False, "huge control frame")

        # A peer that stalls in the middle of a frame, while others are served.
        stalled = connect(port)
        stalled.sendall(settings_frame()[:5])
        healthy(server, False, "stall")
        check(wait_closed(stalled, 15), "stall: idle connection not closed")
        stalled.close()

        # A PING flood from a peer that never reads: the server stops reading
        # it instead of queueing answers without bound, and serves others.
        flood = connect(port)
        flood.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        payload = b"".join(ping(2 * i + 1) for i in range(20000))
        flood.settimeout(5)
        sent = 0
        try:
            while sent < 40:
                flood.sendall(payload)
                sent += 1
        except (socket.timeout, OSError):
            pass
        healthy(server, False, "ping flood")
        flood.close()

        # A very slow reader of a large file holds its connection open while
        # everybody else is served.
        slow = subprocess.Popen(
            [client_bin, "-s", "--no-tls", "--proto", "spdy/3", "--limit-rate", "64K",
             "-o", "/dev/null", "http://127.0.0.1:%d/big.bin" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            healthy(server, False, "slow reader")
            check(slow.poll() is None, "slow reader ended early")
        finally:
            slow.kill()
            slow.wait()

        # Many clients at once.
        procs = []
        for i in range(20):
            urls = ["http://127.0.0.1:%d/f%03d.txt" % (port, (i * 3 + k) % 50)
                    for k in range(3)]
            procs.append(subprocess.Popen(
                [client_bin, "-s", "--no-tls", "--proto", "spdy/3", "--timeout", "60",
                 "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null"] + urls,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        try:
            for p in procs:
                _, err = p.communicate(timeout=180)
                check(p.returncode == 0, "parallel client failed: %s" % err.decode()[-2000:])
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        healthy(server, False, "parallel")
        rc = server.stop()
        check(rc == 0, "plain server exit status %d:\n%s" % (rc, server.stderr()[-3000:]))

    # TLS with a certificate and key from files, and certificate checks.
    cert = os.path.join(work, "cert.pem")
    key = os.path.join(work, "key.pem")
    other = os.path.join(work, "other.pem")
    for out, k in ((cert, key), (other, os.path.join(work, "other-key.pem"))):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", k, "-out", out,
                        "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with Server(server_bin, root, work, tls=True, name="files",
                extra=["--cert", cert, "--key", key]) as server:
        url = "https://127.0.0.1:%d/f005.txt" % server.port
        res = run_get(client_bin, ["--cacert", cert, url], work)
        check(res.rc == 0 and res.report[0]["sha256"] == manifest["root/f005.txt"],
              "certificate from files: %r" % res)
        res = run_get(client_bin, ["--cacert", cert, "--alpn",
                                   "https://localhost:%d/f005.txt" % server.port], work)
        check(res.rc == 0, "certificate by host name: %r" % res)
        for args in (["--cacert", other], []):
            res = run_get(client_bin, args + [url], work)
            check(res.rc == 60 and "certificate could not be verified" in res.stderr,
                  "untrusted certificate accepted (%r): %r" % (args, res))
            check("--cacert" in res.stderr and "-k/--insecure" in res.stderr,
                  "certificate failure does not name --cacert and -k: %r" % res)
        check(server.alive(), "server died after failed handshakes")
        rc = server.stop()
        check(rc == 0, "files server exit status %d" % rc)

    # TLS.
    with Server(server_bin, root, work, tls=True, extra=["--timeout", "2"],
                name="tls") as server:
        port = server.port
        s = connect(port)
        s.sendall(random.Random(3).randbytes(20000))
        check(wait_closed(s, 10), "TLS garbage: connection not closed")
        s.close()
        healthy(server, True, "TLS garbage")

        # A TLS client that offers no SPDY protocol.
        for alpn in (None, ["http/1.1"]):
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            if alpn:
                ctx.set_alpn_protocols(alpn)
            raw = connect(port)
            try:
                tls = ctx.wrap_socket(raw, server_hostname="localhost")
                check(wait_closed(tls, 10), "TLS without SPDY: not closed")
            except (ssl.SSLError, OSError):
                pass  # refusing the handshake is just as good
            raw.close()
            healthy(server, True, "TLS without SPDY %r" % alpn)

        # A handshake that stalls half way.
        s = connect(port)
        s.sendall(b"\x16\x03\x01\x02\x00\x01")
        check(wait_closed(s, 15), "TLS stall: not closed")
        s.close()
        healthy(server, True, "TLS stall")
        rc = server.stop(signal.SIGINT)
        check(rc == 0, "TLS server exit status %d:\n%s" % (rc, server.stderr()[-3000:]))


class FakeServer:
    """Accepts one connection and runs behaviour(sock) on it."""

    def __init__(self, behaviour):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.behaviour = behaviour
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        try:
            self.behaviour(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()
        self.thread.join(10)


def drain(conn, seconds):
    conn.settimeout(0.2)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if not conn.recv(65536):
                return
        except socket.timeout:
            pass


def client_side(client_bin, work):
    def garbage(conn):
        conn.sendall(random.Random(5).randbytes(10000))
        drain(conn, 10)

    def close_at_once(conn):
        pass

    def stall(conn):
        conn.sendall(settings_frame()[:6])
        drain(conn, 10)

    def cut_body(conn):
        # A SYN_REPLY cannot be made without zlib and the dictionary; cut a
        # frame instead: SETTINGS, then half of a DATA frame, then close.
        conn.sendall(settings_frame() + struct.pack(">II", 1, 4000) + b"z" * 100)
        time.sleep(0.2)

    # (name, behaviour, exit status: 56 receive failure, 28 timeout)
    cases = [("garbage", garbage, 28), ("close at once", close_at_once, 56),
             ("stall", stall, 28), ("close mid-frame", cut_body, 56)]
    for name, behaviour, code in cases:
        fake = FakeServer(behaviour)
        try:
            t0 = time.time()
            res = run_get(client_bin, ["--no-tls", "--proto", "spdy/3", "--timeout", "2",
                                       "http://127.0.0.1:%d/a" % fake.port,
                                       "http://127.0.0.1:%d/b" % fake.port], work, timeout=60)
            check(res.rc == code, "client vs %s: exit status %d, not %d\n%s" % (
                name, res.rc, code, res.stderr))
            check("FAILED" in res.stderr, "client vs %s: no failure message:\n%s" % (name, res.stderr))
            check(time.time() - t0 < 30, "client vs %s: took too long" % name)
        finally:
            fake.close()

    # Connection refused.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    res = run_get(client_bin, ["--no-tls", "--timeout", "5", "http://127.0.0.1:%d/" % port],
                  work, timeout=60)
    check(res.rc == 7 and "FAILED" in res.stderr, "refused: %r" % res)


def main():
    server_bin, client_bin, data = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="quilex-bad-")
    try:
        server_side(server_bin, client_bin, data, work)
        client_side(client_bin, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
