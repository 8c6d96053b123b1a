#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-get against a scripted SPDY server (test_peer) for what a real
server rarely does on purpose: resetting every stream, sending a header
block too large to inflate, a GOAWAY whose last-good stream ID turns requests
away, and bodies that are not what they claim (a gzip stream cut short or
followed by bytes, a content-length that is not a plain decimal, DATA past
the connection window).

usage: e2e_peer.py PEER CLIENT
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import Failure, check, main_wrapper, run_get, sanitizer_env, _die_with_parent


class Peer:
    def __init__(self, binary, work, version, mode, n):
        self.port_file = os.path.join(work, "peer.port")
        if os.path.exists(self.port_file):
            os.unlink(self.port_file)
        self.proc = subprocess.Popen([binary, self.port_file, version, mode, str(n)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=sanitizer_env(), preexec_fn=_die_with_parent)
        deadline = time.time() + 20
        while not os.path.exists(self.port_file):
            check(self.proc.poll() is None and time.time() < deadline, "test peer did not start")
            time.sleep(0.01)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        return False


def main():
    peer_bin, client_bin = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="quilex-peer-")
    paths = ["/one", "/two", "/three"]
    grew = "stream 1 receive window 1048576 -> 2097152"
    # (versions, mode, extra arguments, exit status, text in stderr, text
    # not in stderr, attempts per request)
    table = [
        (["spdy/3.1", "spdy/2"], "reset", [], 56,
         "the server reset the stream (INTERNAL_ERROR)", None, [1, 1, 1]),
        (["spdy/3.1", "spdy/3"], "huge", [], 56,
         "quilex-get reset the stream (FRAME_TOO_LARGE)", None, [1, 1, 1]),
        # The first PING's answer took a second, 4 MiB come far faster: the
        # window is what holds the transfer back, so it grows; unless forced.
        (["spdy/3.1", "spdy/3"], "bulk", [], 0, grew, None, [1]),
        (["spdy/3.1"], "bulk", ["--window", "1M"], 0, None, "receive window", [1]),
        # Streams above the GOAWAY's last-good ID are asked again, once, on a
        # new connection; refused a second time, they fail.
        (["spdy/3.1", "spdy/3", "spdy/2"], "goaway", [], 0,
         "refused by the server's GOAWAY, will retry on a new connection", None, [1, 2, 2]),
        (["spdy/3.1"], "goaway-all", [], 56,
         "refused by the server's GOAWAY again", None, [1, 2, 2]),
        # With --retry, a refusal after the one free try counts as transient:
        # each connection serves one more, so all three get through.
        (["spdy/3.1"], "goaway-all", ["--retry", "2", "--retry-delay", "0.1"], 0,
         "refused by the server's GOAWAY again; will retry in 0.1 s", None, [1, 2, 3]),
    ]
    try:
        for versions, mode, extra, code, text, absent, attempts in table:
            # One bulk stream, so that it has the link to itself.
            urls = paths[:1] if mode == "bulk" else paths
            for version in versions:
                what = "%s %s %s" % (version, mode, " ".join(extra))
                with Peer(peer_bin, work, version, mode, len(urls)) as peer:
                    # Bodies go to files: on SPDY/2 bodies for standard output
                    # are fetched one after the other.
                    outs = [os.path.join(work, "out%d" % i) for i in range(len(urls))]
                    args = ["-v", "--no-tls", "--proto", version, "--timeout", "20"] + extra
                    for out, p in zip(outs, urls):
                        args += ["-o", out, "http://127.0.0.1:%d%s" % (peer.port, p)]
                    res = run_get(client_bin, args, work, timeout=60)
                check(res.rc == code, "%s: exit status %d, not %d\n%s" % (
                    what, res.rc, code, res.stderr[-3000:]))
                check(text is None or text in res.stderr, "%s: stderr lacks %r:\n%s" % (
                    what, text, res.stderr[-3000:]))
                check(absent is None or absent not in res.stderr, "%s: stderr has %r" % (
                    what, absent))
                check("stream reset by the server" not in res.stderr, "%s: old wording" % what)
                got = [line["attempts"] for line in res.report]
                check(got == attempts, "%s: attempts %r, not %r" % (what, got, attempts))
                for out, p in zip(outs, urls):
                    if code == 0 and mode != "bulk":
                        with open(out) as f:
                            check(f.read() == p, "%s: body of %s" % (what, p))
                    if code == 0 and mode == "bulk":
                        check(os.path.getsize(out) == 4 << 20, "%s: body size" % what)
                    if os.path.exists(out):
                        os.unlink(out)
        integrity(peer_bin, client_bin, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def integrity(peer_bin, client_bin, work):
    """A body is good only when it is exactly what its headers say; a failed
    one never stands under its final name."""
    bad_length = "quilex-get reset the stream (PROTOCOL_ERROR): the server sent content-length"
    # (paths, exit status, texts in stderr, whether the first body is kept)
    table = [
        (["/gzip-ok"], 0, [], True),
        (["/gzip-short"], 61, ["bad content encoding: the body ended before its compressed "
                               "stream did"], False),
        (["/gzip-trailing"], 61, ["bad content encoding: 7 bytes after the end of the "
                                  "compressed body"], False),
        (["/length/-5"], 8, [bad_length + ' "-5", not one plain non-negative decimal'], False),
        (["/length/+5"], 8, [bad_length + ' "+5"'], False),
        (["/length/5x"], 8, [bad_length + ' "5x"'], False),
        (["/length/0x5"], 8, [bad_length + ' "0x5"'], False),
        (["/length2"], 8, [bad_length + ' "5, 5"'], False),
        (["/length/05"], 0, [], True),
        # The first stream is reset for its length, and the server goes on
        # sending on it: the session, not the server, ends the second.
        (["/flood", "/hang"], 8, [
            bad_length + ' "-1"',
            "/hang: quilex-get ended the session (PROTOCOL_ERROR): the server sent past the "
            "connection window"], False),
    ]
    with Peer(peer_bin, work, "spdy/3.1", "script", 1) as peer:
        for paths, code, texts, kept in table:
            what = "integrity %s" % " ".join(paths)
            outs = [os.path.join(work, "body%d" % i) for i in range(len(paths))]
            args = ["--compressed", "--no-tls", "--timeout", "20"]
            for out, p in zip(outs, paths):
                args += ["-o", out, "http://127.0.0.1:%d%s" % (peer.port, p)]
            res = run_get(client_bin, args, work, timeout=60)
            check(res.rc == code, "%s: exit status %d, not %d\n%s" % (
                what, res.rc, code, res.stderr[-3000:]))
            for text in texts:
                check(text in res.stderr, "%s: stderr lacks %r:\n%s" % (
                    what, text, res.stderr[-3000:]))
            check("the connection was closed" not in res.stderr, "%s: unattributed close" % what)
            check(os.path.exists(outs[0]) == kept, "%s: final file %s" % (
                what, "missing" if kept else "kept"))
            if kept and paths[0] == "/gzip-ok":
                with open(outs[0], "rb") as f:
                    check(f.read().startswith(b"line 0\nline 7919\n"), "%s: body" % what)
            for out in outs:
                for name in (out, out + ".part"):
                    if os.path.exists(name):
                        os.unlink(name)


if __name__ == "__main__":
    main_wrapper(main)
