#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server --access-log FILE --log-format json|combined, and SIGUSR1
reopening the file the way logrotate uses it: while four keep-alive clients
send 1,600 requests, the file is renamed and SIGUSR1 sent again and again;
every request must then appear in exactly one of the files, each line
whole.  Also: the combined format as nginx writes it, with curl's referer
and user agent.

usage: e2e_access_log.py SERVER DATADIR
"""
import glob
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from harness import Failure, Server, check, main_wrapper

CLIENTS = 4
PER_CLIENT = 400


def client(port, k, errors):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for i in range(PER_CLIENT):
            conn.request("GET", "/f001.txt?c=%d&i=%d" % (k, i))
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                errors.append("status %d" % r.status)
        conn.close()
    except Exception as e:  # noqa: BLE001 - reported by the main thread
        errors.append(repr(e))


def wait_lines(paths, want, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        n = sum(len(open(p, "rb").read().splitlines()) for p in paths() if os.path.exists(p))
        if n >= want:
            return
        time.sleep(0.05)


def rotation(server_bin, root, work):
    log = os.path.join(work, "access.log")
    with Server(server_bin, root, work, tls=False,
                extra=["--access-log", log, "--log-format", "json", "--workers", "4"]) as server:
        errors = []
        threads = [threading.Thread(target=client, args=(server.port, k, errors))
                   for k in range(CLIENTS)]
        for t in threads:
            t.start()
        rotations = 0
        while any(t.is_alive() for t in threads):
            time.sleep(0.03)
            os.rename(log, "%s.%d" % (log, rotations))
            rotations += 1
            server.proc.send_signal(signal.SIGUSR1)
        for t in threads:
            t.join()
        check(not errors, "client errors: %s" % errors[:5])
        files = lambda: [log] + glob.glob(log + ".*")  # noqa: E731
        wait_lines(files, CLIENTS * PER_CLIENT)
        check(server.alive(), "server died:\n" + server.stderr())
    seen = {}
    for path in files():
        with open(path, "rb") as f:
            data = f.read()
        check(data == b"" or data.endswith(b"\n"), "%s ends inside a line" % path)
        for line in data.splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                raise Failure("not a whole JSON line in %s: %r" % (path, line[:200]))
            seen[rec["path"]] = seen.get(rec["path"], 0) + 1
            check(rec["status"] == 200 and rec["proto"] == "http/1.1", "record %r" % rec)
    want = {"/f001.txt?c=%d&i=%d" % (k, i) for k in range(CLIENTS) for i in range(PER_CLIENT)}
    missing = want - set(seen)
    dup = [p for p, n in seen.items() if n > 1]
    check(not missing, "%d requests not logged, e.g. %s" % (len(missing), sorted(missing)[:3]))
    check(not dup, "logged twice: %s" % dup[:3])
    check(set(seen) == want, "unexpected lines: %s" % sorted(set(seen) - want)[:3])
    check(rotations >= 5, "only %d rotations happened" % rotations)
    used = [p for p in files() if os.path.getsize(p) > 0]
    check(len(used) >= 3, "lines went to only %d files" % len(used))


def combined(server_bin, root, work):
    log = os.path.join(work, "combined.log")
    with Server(server_bin, root, work, tls=False, name="combined",
                extra=["--access-log", log, "--log-format", "combined"]) as server:
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-A", "tester/1.0 \"x\"",
                            "-e", "http://ref.example/", "http://127.0.0.1:%d/f002.txt" % server.port],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        check(r.returncode == 0, "curl: %s" % r.stderr)
        wait_lines(lambda: [log], 1)
    with open(log) as f:
        line = f.read()
    size = os.path.getsize(os.path.join(root, "f002.txt"))
    pat = (r'^127\.0\.0\.1 - - \[\d\d/\w\w\w/\d{4}:\d\d:\d\d:\d\d \+0000\] '
           r'"GET /f002\.txt HTTP/1\.1" 200 %d "http://ref\.example/" '
           r'"tester/1\.0 \\x22x\\x22"\n$' % size)
    check(re.match(pat, line), "combined line: %r" % line)


def main():
    server_bin, data = sys.argv[1:3]
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-log-")
    try:
        rotation(server_bin, root, work)
        combined(server_bin, root, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
