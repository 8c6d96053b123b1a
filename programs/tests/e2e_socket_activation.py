#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server started the way systemd starts a socket-activated service:
the test binds and listens, and passes the socket as descriptor 3 with
LISTEN_PID and LISTEN_FDS.  Requests are served from it by every worker;
while no server runs, a connection waits in the socket's queue and the next
instance answers it (a restart refuses nobody); a socket meant for another
process is ignored, and a passed descriptor that is not a listening socket
is refused at start.

usage: e2e_socket_activation.py SERVER DATADIR
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from harness import Failure, check, main_wrapper, sanitizer_env, _die_with_parent

# Execs the server with its own PID in LISTEN_PID, as systemd does (the
# socket is put at descriptor 3 before).
WRAPPER = 'LISTEN_PID=${LISTEN_PID_OVERRIDE:-$$} LISTEN_FDS=1 exec "$@"'


def start(server_bin, root, sock, work, name, pid_override=None):
    env = sanitizer_env()
    if pid_override:
        env["LISTEN_PID_OVERRIDE"] = pid_override
    err = open(os.path.join(work, name + ".err"), "wb")
    port_file = os.path.join(work, name + ".port")
    cmd = ["sh", "-c", WRAPPER, "sh", server_bin, "--no-tls",
           "--port", "0", "--port-file", port_file, "--workers", "2", "--grace", "2", root]
    fd = sock.fileno()

    def prepare():
        _die_with_parent()
        os.dup2(fd, 3)

    proc = subprocess.Popen(cmd, pass_fds=[3], stdout=subprocess.DEVNULL, stderr=err, env=env,
                            preexec_fn=prepare)
    deadline = time.time() + 20
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.time() > deadline:
            break
        time.sleep(0.02)
    return proc, err, port_file


def fetch(port, path="/f002.txt"):
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                        "20", "http://127.0.0.1:%d%s" % (port, path)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return r.stdout.decode()


def stop(proc):
    proc.terminate()
    try:
        return proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise Failure("server did not stop")


def main():
    server_bin, data = sys.argv[1:3]
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-activation-")
    sock = socket.socket()
    try:
        sock.bind(("127.0.0.1", 0))
        sock.listen(64)
        port = sock.getsockname()[1]
        proc, err, port_file = start(server_bin, root, sock, work, "first")
        check(proc.poll() is None, "server exited at start")
        with open(port_file) as f:
            check(int(f.read()) == port, "the server did not take the passed socket")
        for _ in range(8):
            check(fetch(port) == "200", "request on the passed socket")
        check(stop(proc) == 0, "first server's exit")
        err.close()
        # No server now: a connection waits in the queue the test holds, and
        # the next instance answers it.
        waiting = socket.create_connection(("127.0.0.1", port), timeout=20)
        waiting.sendall(b"GET /f002.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        proc, err, _ = start(server_bin, root, sock, work, "second")
        reply = waiting.recv(64)
        waiting.close()
        check(reply.startswith(b"HTTP/1.1 200"), "queued request: %r" % reply)
        check(stop(proc) == 0, "second server's exit")
        err.close()
        # Variables meant for another process: the server binds its own port.
        proc, err, port_file = start(server_bin, root, sock, work, "other", pid_override="1")
        with open(port_file) as f:
            own = int(f.read())
        check(own != port, "took a socket meant for another process")
        check(fetch(own) == "200", "request on its own port")
        stop(proc)
        err.close()
        # A descriptor that is not listening is refused at start.
        plain = socket.socket()
        proc, err, _ = start(server_bin, root, plain, work, "bad")
        rc = proc.wait(20)
        err.close()
        plain.close()
        with open(os.path.join(work, "bad.err")) as f:
            text = f.read()
        check(rc != 0 and "not listening" in text, "bad socket: rc %s: %s" % (rc, text))
    finally:
        sock.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
