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
        (["spdy/3.1", "spdy/3", "spdy/2"], "goaway", 0,
         "refused by the server's GOAWAY, will retry on a new connection", [1, 2, 2]),
        (["spdy/3.1"], "goaway-all", 56,
         "refused by the server's GOAWAY again", [1, 2, 2]),
    ]
    try:
        for versions, mode, code, text, attempts in table:
            for version in versions:
                what = "%s %s" % (version, mode)
                with Peer(peer_bin, work, version, mode, len(paths)) as peer:
                    urls = ["http://127.0.0.1:%d%s" % (peer.port, p) for p in paths]
                    res = run_get(client_bin, ["-v", "--no-tls", "--proto", version,
                                               "--timeout", "20"] + urls, work, timeout=60)
                check(res.rc == code, "%s: exit status %d, not %d\n%s" % (
                    what, res.rc, code, res.stderr[-3000:]))
                check(text in res.stderr, "%s: stderr lacks %r:\n%s" % (
                    what, text, res.stderr[-3000:]))
                check("stream reset by the server" not in res.stderr, "%s: old wording" % what)
                got = [line["attempts"] for line in res.report]
                check(got == attempts, "%s: attempts %r, not %r" % (what, got, attempts))
                if code == 0:
                    bodies = res.stdout.decode()
                    check(bodies == "".join(paths), "%s: bodies %r" % (what, bodies))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
