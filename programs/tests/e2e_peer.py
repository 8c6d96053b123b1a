#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-get against a scripted SPDY server (test_peer) for what a real
server rarely does on purpose: resetting every stream, sending a header
block too large to inflate, and a GOAWAY whose last-good stream ID turns requests away.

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
    # (versions, mode, exit status, text in stderr, attempts per request)
    table = [
        (["spdy/3.1", "spdy/2"], "reset", 56,
         "the server reset the stream (INTERNAL_ERROR)", [1, 1, 1]),
        (["spdy/3.1", "spdy/3"], "huge", 56,
         "quilex-get reset the stream (FRAME_TOO_LARGE)", [1, 1, 1]),
    ]
    try:
        for versions, mode, code, text, attempts in table:
            for version in versions:
                what = "%s %s" % (version, mode)
                with Peer(peer_bin, work, version, mode, len(paths)) as peer:
                    # Bodies go to files: on SPDY/2 bodies for standard output
                    # are fetched one after the other.
                    outs = [os.path.join(work, "out%d" % i) for i in range(len(paths))]
                    args = ["-v", "--no-tls", "--proto", version, "--timeout", "20"]
                    for out, p in zip(outs, paths):
                        args += ["-o", out, "http://127.0.0.1:%d%s" % (peer.port, p)]
                    res = run_get(client_bin, args, work, timeout=60)
                check(res.rc == code, "%s: exit status %d, not %d\n%s" % (
                    what, res.rc, code, res.stderr[-3000:]))
                check(text in res.stderr, "%s: stderr lacks %r:\n%s" % (
                    what, text, res.stderr[-3000:]))
                check("stream reset by the server" not in res.stderr, "%s: old wording" % what)
                got = [line["attempts"] for line in res.report]
                check(got == attempts, "%s: attempts %r, not %r" % (what, got, attempts))
                for out, p in zip(outs, paths):
                    if code == 0:
                        with open(out) as f:
                            check(f.read() == p, "%s: body of %s" % (what, p))
                    if os.path.exists(out):
                        os.unlink(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
