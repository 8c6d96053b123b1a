#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The command-line conventions of quilex-get (and quilex-server's shared
ones), against a real quilex-server over plain TCP:

  usage errors (one line and a pointer to --help) and --version for both
  programs; curl's exit statuses; -d DATA, -d @FILE and -d -; -i, -I, -D;
  -o pairing; -O names (no control characters, no error pages); FILE.part
  downloads and Ctrl-C; --limit-rate at a small rate; several bodies to
  standard output held back by the stream window, not memory.

usage: e2e_cli.py SERVER CLIENT DATADIR
"""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from harness import (Failure, Server, check, main_wrapper, run_get,
                     sanitizer_env)


def run(cmd, stdin=None, timeout=60):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       input=stdin, timeout=timeout, env=sanitizer_env())
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def usage_and_version(server_bin, client_bin, url):
    # (program, arguments): each must exit 2 with one line naming --help.
    cases = [
        (client_bin, ["--timeout", "abc", url]),
        (client_bin, ["--timeout", "-5", url]),
        (client_bin, ["--timeout", "5x", url]),
        (client_bin, ["--max-concurrent", "0", url]),
        (client_bin, ["--window", "1000", url]),
        (client_bin, ["--limit-rate", "1Q", url]),
        (client_bin, ["--bogus", url]),
        (client_bin, ["-o"]),
        (client_bin, ["-o", "a", "-o", "b", url]),
        (client_bin, []),
        (client_bin, ["not a url"]),
        (server_bin, ["--timeout", "abc", "."]),
        (server_bin, ["--port", "-1", "."]),
        (server_bin, ["--grace", "x", "."]),
        (server_bin, ["--window", "5", "."]),
        (server_bin, ["--bogus", "."]),
        (server_bin, ["--port"]),
        (server_bin, []),
    ]
    for prog, args in cases:
        rc, out, err = run([prog] + args)
        name = os.path.basename(prog)
        lines = err.strip().splitlines()
        check(rc == 2, "%s %s: exit status %d" % (name, args, rc))
        check(len(lines) == 1 and ("try '%s --help'" % name) in lines[0],
              "%s %s: not one line with a pointer to --help:\n%s" % (name, args, err))
    for prog in (client_bin, server_bin):
        rc, out, err = run([prog, "--version"])
        text = out.decode()
        check(rc == 0, "%s --version: exit status %d" % (prog, rc))
        for word in (os.path.basename(prog), "libquilex", "zlib", "OpenSSL", "libevent"):
            check(word in text, "%s --version lacks %s:\n%s" % (prog, word, text))


def main():
    server_bin, client_bin, data = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="quilex-cli-")
    try:
        root = os.path.join(work, "root")
        os.mkdir(root)
        files = {"small.txt": b"small body\n", "a\nb": b"newline name\n",
                 "medium.bin": os.urandom(16 << 20), "part.bin": os.urandom(1 << 20)}
        for name, body in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(body)
        with Server(server_bin, root, work, tls=False, proto="spdy/3.1") as server:
            base = "http://127.0.0.1:%d" % server.port
            usage_and_version(server_bin, client_bin, base + "/small.txt")
            cases(client_bin, work, base, files)
            held_back(client_bin, work, base, files)
            interrupt(client_bin, work, base)
            limit_rate(client_bin, work, base)
            check(server.alive(), "server died")
    finally:
        shutil.rmtree(work, ignore_errors=True)


class PlainTextServer:
    """Answers every connection with a line of plain text and closes."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept()
        self.listener.close()
        self.thread.join(10)


def cases(client_bin, work, base, files):
    junk = PlainTextServer()
    try:
        request_table(client_bin, work, base, files, junk)
    finally:
        junk.close()
    output_cases(client_bin, work, base, files)


def request_table(client_bin, work, base, files, junk):
    small = files["small.txt"]
    upload = os.path.join(work, "upload.txt")
    with open(upload, "wb") as f:
        f.write(b"from a file")
    report_dir = os.path.join(work, "no-such-dir")
    # (arguments, standard input, exit status, what stdout must be or hold)
    table = [
        (["/small.txt"], None, 0, small),
        (["/missing"], None, 0, None),
        (["-f", "/missing"], None, 22, b""),
        (["--fail-with-body", "/missing"], None, 22, None),
        (["-d", "literal", "/echo"], None, 0, b"literal"),
        (["-d", "@" + upload, "/echo"], None, 0, b"from a file"),
        (["-d", "-", "/echo"], b"from stdin", 0, b"from stdin"),
        (["-d", "@-", "/echo"], b"from stdin", 0, b"from stdin"),
        (["-d", "a=1", "-d", "@" + upload, "/echo"], None, 0, b"a=1&from a file"),
        (["-d", "@" + upload + ".missing", "/echo"], None, 26, None),
        (["-i", "/small.txt"], None, 0, ("HTTP/1.1 200", b"\r\n\r\n" + small)),
        (["-I", "/small.txt"], None, 0, ("HTTP/1.1 200", b"content-length: %d\r\n" % len(small))),
        (["--report", os.path.join(report_dir, "r"), "/small.txt"], None, 23, None),
        (["-f", "/missing", "/small.txt"], None, 22, small),
        # TLS to a server that answers in plain text: the handshake fails.
        (["-k", "https://127.0.0.1:%d/x" % junk.port], None, 35, None),
    ]
    for args, stdin, code, want in table:
        plain = [] if any(a.startswith("https:") for a in args) else ["--no-tls"]
        argv = [client_bin, "--proto", "spdy/3.1"] + plain + [
            base + a if a.startswith("/") else a for a in args]
        rc, out, err = run(argv, stdin=stdin)
        check(rc == code, "%s: exit status %d, not %d\n%s" % (args, rc, code, err))
        if isinstance(want, bytes):
            check(out == want, "%s: stdout %r, not %r" % (args, out[:200], want))
        elif isinstance(want, tuple):
            check(out.startswith(want[0].encode()) and want[1] in out,
                  "%s: stdout %r" % (args, out[:300]))



def output_cases(client_bin, work, base, files):
    small = files["small.txt"]
    # -D writes the headers to a file and the body where it goes anyway.
    hdrs = os.path.join(work, "headers.txt")
    res = run_get(client_bin, ["--no-tls", "-D", hdrs, base + "/small.txt"], work)
    with open(hdrs, "rb") as f:
        text = f.read()
    check(res.rc == 0 and res.stdout == small and text.startswith(b"HTTP/1.1 200 OK\r\n")
          and text.endswith(b"\r\n\r\n"), "-D: %r %r" % (res, text))

    # -o pairs with URLs in order, wherever it stands; -O names the rest.
    out = os.path.join(work, "out")
    os.mkdir(out)
    a, b = os.path.join(out, "first"), os.path.join(out, "second")
    res = run_get(client_bin, ["--no-tls", "-f", "-o", a, base + "/small.txt", base + "/part.bin",
                               "-o", b, "-O", "--output-dir", out, base + "/a%0ab",
                               base + "/missing", base + "/sp%20ace"], work)
    check(res.rc == 22, "-o/-O: %r" % res)
    with open(a, "rb") as f:
        check(f.read() == small, "-o before its URL")
    with open(b, "rb") as f:
        check(f.read() == files["part.bin"], "-o after the URLs")
    names = sorted(os.listdir(out))
    # The decoded newline became '_'; the 404s were not saved, nor left
    # as .part files.
    check(names == ["a_b", "first", "second"], "-O names: %r" % names)

    # A URL with a space goes out percent-encoded; the report stays JSON
    # even for bytes that are not UTF-8.
    res = run_get(client_bin, ["--no-tls", "-f", base + "/sp ace", base + "/\xff"], work)
    check(res.rc == 22 and len(res.report) == 2, "encoded URLs: %r" % res)
    check(all(line["status"] == 404 for line in res.report), "encoded URLs: %r" % res.report)


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def held_back(client_bin, work, base, files):
    """Two 16 MiB bodies to standard output, read slowly: the second waits
    in its stream window while the first is written, so the client's peak
    memory grows by far less than a body."""
    peaks = {}
    env = sanitizer_env()
    # The address sanitizer keeps freed blocks aside, which would count
    # every byte that passed through; memory actually held is what counts.
    env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    for urls in (1, 2):
        p = subprocess.Popen([client_bin, "-s", "--no-tls", "--proto", "spdy/3.1"] +
                             [base + "/medium.bin"] * urls,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        h = hashlib.sha256()
        peak = 0
        try:
            while True:
                chunk = p.stdout.read(1 << 20)
                if not chunk:
                    break
                h.update(chunk)
                peak = max(peak, vm_hwm(p.pid))
                time.sleep(0.02)  # about 50 MiB/s: slower than loopback
        finally:
            p.wait(60)
        check(p.returncode == 0, "held back: exit status %d: %s" % (
            p.returncode, p.stderr.read().decode(errors="replace")))
        check(h.hexdigest() == hashlib.sha256(files["medium.bin"] * urls).hexdigest(),
              "held back: standard output differs")
        peaks[urls] = peak
    grew = peaks[2] - peaks[1]
    check(grew < 8 << 20, "a held-back body cost %d bytes of memory" % grew)


def interrupt(client_bin, work, base):
    """Ctrl-C in the middle of a download: exit 130, the summary line, the
    partial body in FILE.part and nothing under FILE."""
    target = os.path.join(work, "big.out")
    p = subprocess.Popen([client_bin, "--no-tls", "--limit-rate", "1M", "--progress",
                          "-o", target, base + "/medium.bin"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=sanitizer_env())
    try:
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(target + ".part") and os.path.getsize(target + ".part") > 0:
                break
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    err = err.decode(errors="replace")
    check(p.returncode == 130, "Ctrl-C: exit status %d\n%s" % (p.returncode, err))
    check("interrupted; 1 request, 0 ok, 1 failed" in err, "Ctrl-C: no summary:\n%s" % err)
    check("\n" in err.split("interrupted;")[0], "Ctrl-C: progress line not finished")
    check(not os.path.exists(target), "Ctrl-C: partial body under its final name")
    check(os.path.getsize(target + ".part") > 0, "Ctrl-C: partial body not kept")


def limit_rate(client_bin, work, base):
    """--limit-rate 8K over a 16 KiB body takes at least about a second
    (before small rates were honoured, it took a few milliseconds)."""
    body = os.path.join(work, "rate.out")
    with open(os.path.join(work, "root", "rate.bin"), "wb") as f:
        f.write(os.urandom(16 << 10))
    t0 = time.time()
    res = run_get(client_bin, ["--no-tls", "--limit-rate", "8K", "-o", body,
                               base + "/rate.bin"], work)
    took = time.time() - t0
    check(res.rc == 0 and os.path.getsize(body) == 16 << 10, "limit-rate: %r" % res)
    check(took > 0.9, "--limit-rate 8K fetched 16 KiB in %.2f s" % took)


if __name__ == "__main__":
    main_wrapper(main)
