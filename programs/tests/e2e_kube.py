#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The real kubectl against quilex-kube-stream on a loopback port, through a
generated kubeconfig.

usage: e2e_kube.py KUBE_STREAM CASE TRANSPORT
  CASE: echo | exit-code | stdin | tty | port-forward | exec-disabled |
        client-vanishes
  TRANSPORT: tcp | tls

Exits 77 (skipped) when kubectl is not installed.  kubectl first tries a
WebSocket upgrade; the server refuses it and every case relies on kubectl
falling back to SPDY by itself (no environment variables are set).
"""
import hashlib
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness import Failure, KubeStream, _die_with_parent, check, main_wrapper
from proxy_peers import RefusedPort

KUBECTL = shutil.which("kubectl")
TIMEOUT = 120


def write_kubeconfig(work, server, tls):
    path = os.path.join(work, "kubeconfig")
    scheme = "https" if tls else "http"
    ca = "    certificate-authority: %s\n" % server.cert if tls else ""
    with open(path, "w") as f:
        f.write("apiVersion: v1\nkind: Config\nclusters:\n- name: quilex\n  cluster:\n"
                "%s    server: %s://127.0.0.1:%d\n"
                "contexts:\n- name: quilex\n  context: {cluster: quilex, user: quilex, "
                "namespace: default}\ncurrent-context: quilex\n"
                # Over https kubectl asks for credentials unless it has some;
                # the server takes any.
                "users:\n- name: quilex\n  user: {token: unused}\n" % (ca, scheme, server.port))
    return path


def kube_env(work, kubeconfig):
    env = dict(os.environ)
    env["KUBECONFIG"] = kubeconfig
    env["HOME"] = work  # discovery cache and nothing else
    for k in ("KUBECTL_REMOTE_COMMAND_WEBSOCKETS", "KUBECTL_PORT_FORWARD_WEBSOCKETS"):
        env.pop(k, None)
    return env


def kubectl(env, args, stdin=None, timeout=TIMEOUT):
    try:
        return subprocess.run([KUBECTL] + args, stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("kubectl %s timed out" % " ".join(args))


def case_echo(env, server, work):
    r = kubectl(env, ["exec", "foo", "--", "echo", "hi"])
    check(r.returncode == 0 and r.stdout == b"hi\n",
          "echo: rc=%d out=%r err=%r" % (r.returncode, r.stdout, r.stderr))
    log = server.log()
    # The WebSocket attempt came first and was refused.
    check("GET /api/v1/namespaces/default/pods/foo/exec" in log, "no WebSocket attempt:\n" + log)
    check("POST /api/v1/namespaces/default/pods/foo/exec" in log, "no SPDY upgrade:\n" + log)


def case_exit_code(env, server, work):
    r = kubectl(env, ["exec", "foo", "--", "sh", "-c", "echo out; echo err >&2; exit 3"])
    check(r.returncode == 3, "exit code: rc=%d err=%r" % (r.returncode, r.stderr))
    check(r.stdout == b"out\n" and b"err\n" in r.stderr, "output: %r %r" % (r.stdout, r.stderr))


def case_stdin(env, server, work):
    data = os.urandom(5 * 1000 * 1000)
    path = os.path.join(work, "stdin.bin")
    with open(path, "wb") as f:
        f.write(data)
    with open(path, "rb") as f:
        r = kubectl(env, ["exec", "-i", "foo", "--", "sha256sum"], stdin=f)
    want = hashlib.sha256(data).hexdigest()
    check(r.returncode == 0 and r.stdout.split()[:1] == [want.encode()],
          "sha256sum over stdin: rc=%d out=%r want %s" % (r.returncode, r.stdout, want))


def case_tty(env, server, work):
    if shutil.which("tmux") is None:
        raise Failure("tmux is needed for the terminal case")
    sock = os.path.join(work, "tmux.sock")
    status = os.path.join(work, "status")
    cmd = "%s exec -it foo -- sh; echo $? > %s; sleep 30" % (KUBECTL, status)
    tmux = ["tmux", "-S", sock]
    tenv = dict(env, TERM="xterm")
    subprocess.run(tmux + ["new-session", "-d", "-s", "k", "-x", "100", "-y", "30", cmd],
                   env=tenv, check=True)
    try:
        def screen():
            return subprocess.run(tmux + ["capture-pane", "-p", "-t", "k"], env=tenv,
                                  stdout=subprocess.PIPE, check=True).stdout.decode()

        def wait_for(text, what):
            deadline = time.time() + 60
            while text not in screen():
                if time.time() > deadline:
                    raise Failure("%s: not on the screen:\n%s\n%s" % (what, screen(),
                                                                       server.log()[-2000:]))
                time.sleep(0.05)

        def keys(s):
            subprocess.run(tmux + ["send-keys", "-t", "k", s, "Enter"], env=tenv, check=True)

        # The first prompt says the shell runs on the terminal.
        wait_for("#", "shell prompt") if os.geteuid() == 0 else wait_for("$", "shell prompt")
        keys("echo size: $(stty size)")
        wait_for("size: 30 100", "initial size")
        subprocess.run(tmux + ["resize-window", "-t", "k", "-x", "120", "-y", "40"], env=tenv,
                       check=True)
        keys("echo size: $(stty size)")
        wait_for("size: 40 120", "size after the resize")
        keys("exit 4")
        deadline = time.time() + 60
        while not os.path.exists(status) or not open(status).read().strip():
            if time.time() > deadline:
                raise Failure("kubectl did not end:\n" + screen())
            time.sleep(0.05)
        code = open(status).read().strip()
        check(code == "4", "kubectl exec -it exit status %s" % code)
    finally:
        subprocess.run(tmux + ["kill-server"], env=tenv)


class Files(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class PortForward:
    """kubectl port-forward pod/foo 0:REMOTE; local_port once it listens."""

    def __init__(self, env, work, remote, name):
        self.err_path = os.path.join(work, name + ".log")
        self.log = open(self.err_path, "wb")
        self.proc = subprocess.Popen([KUBECTL, "port-forward", "pod/foo", "0:%d" % remote],
                                     stdout=self.log, stderr=self.log, env=env,
                                     preexec_fn=_die_with_parent)
        deadline = time.time() + 60
        self.local_port = None
        marker = "Forwarding from 127.0.0.1:"
        while self.local_port is None:
            text = self.output()
            if marker in text:
                self.local_port = int(text.split(marker, 1)[1].split(" ", 1)[0])
            elif self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise Failure("kubectl port-forward did not start:\n" + text)
            else:
                time.sleep(0.05)

    def output(self):
        self.log.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def curl(port, path, out):
    return subprocess.Popen(["curl", "-sS", "--max-time", "100", "-o", out,
                             "http://127.0.0.1:%d/%s" % (port, path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def case_port_forward(env, server, work):
    root = os.path.join(work, "www")
    os.mkdir(root)
    data = os.urandom(10 * 1000 * 1000)
    with open(os.path.join(root, "big"), "wb") as f:
        f.write(data)
    want = hashlib.sha256(data).hexdigest()
    httpd = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), lambda *a, **k: Files(*a, directory=root, **k))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    good = bad = None
    refused = RefusedPort()
    try:
        good = PortForward(env, work, httpd.server_address[1], "pf-good")
        bad = PortForward(env, work, refused.port, "pf-refused")
        outs = [os.path.join(work, "dl%d" % i) for i in range(20)]
        downloads = [curl(good.local_port, "big", o) for o in outs]
        # While those run: a forwarded port with nothing listening behind it.
        r = subprocess.run(["curl", "-sS", "--max-time", "30",
                            "http://127.0.0.1:%d/" % bad.local_port],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(r.returncode != 0 and r.stdout == b"", "the refused port answered: %r" % r.stdout)
        deadline = time.time() + 30
        while "connection refused" not in bad.output().lower():
            if time.time() > deadline:
                raise Failure("no error reported for the refused port:\n" + bad.output())
            time.sleep(0.05)
        for d, o in zip(downloads, outs):
            d.wait(TIMEOUT)
            check(d.returncode == 0, "download failed: %s" % d.stderr.read().decode())
            with open(o, "rb") as f:
                check(hashlib.sha256(f.read()).hexdigest() == want, "download %s corrupt" % o)
        # The good forwarding goes on after the other one failed.
        last = os.path.join(work, "dl-last")
        d = curl(good.local_port, "big", last)
        d.wait(TIMEOUT)
        with open(last, "rb") as f:
            check(d.returncode == 0 and hashlib.sha256(f.read()).hexdigest() == want,
                  "download after the failure")
        check(good.proc.poll() is None, "kubectl port-forward ended:\n" + good.output())
    finally:
        for pf in (good, bad):
            if pf is not None:
                pf.stop()
        httpd.shutdown()
        httpd.server_close()
        refused.sock.close()


def case_exec_disabled(env, server, work):
    marker = os.path.join(work, "ran")
    r = kubectl(env, ["exec", "foo", "--", "touch", marker])
    check(r.returncode != 0 and b"disabled" in r.stderr,
          "exec without --allow-exec: rc=%d err=%r" % (r.returncode, r.stderr))
    check(not os.path.exists(marker), "the command ran")


def case_client_vanishes(env, server, work):
    pid_file = os.path.join(work, "child.pid")
    p = subprocess.Popen([KUBECTL, "exec", "foo", "--", "sh", "-c",
                          "echo $$ > %s; exec sleep 1000" % pid_file],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=_die_with_parent)
    deadline = time.time() + 60
    while not (os.path.exists(pid_file) and open(pid_file).read().strip()):
        check(time.time() < deadline and p.poll() is None, "the command did not start")
        time.sleep(0.05)
    child = int(open(pid_file).read())
    p.kill()
    p.wait()
    deadline = time.time() + 30
    while True:
        # Gone and reaped: no such process, not even a zombie.
        try:
            with open("/proc/%d/stat" % child) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            # ProcessLookupError: it was reaped between the open and the read.
            break
        check(time.time() < deadline, "command still there (state %s)" % state)
        time.sleep(0.05)


CASES = {
    "echo": (case_echo, True),
    "exit-code": (case_exit_code, True),
    "stdin": (case_stdin, True),
    "tty": (case_tty, True),
    "port-forward": (case_port_forward, True),
    "exec-disabled": (case_exec_disabled, False),
    "client-vanishes": (case_client_vanishes, True),
}


def main():
    binary, case, transport = sys.argv[1:4]
    if KUBECTL is None:
        print("SKIP: kubectl is not installed")
        sys.exit(77)
    fn, allow_exec = CASES[case]
    work = tempfile.mkdtemp(prefix="quilex-kube-")
    try:
        with KubeStream(binary, work, transport == "tls",
                        ["--allow-exec"] if allow_exec else []) as server:
            env = kube_env(work, write_kubeconfig(work, server, transport == "tls"))
            try:
                fn(env, server, work)
            except Failure as e:
                raise Failure("%s\n--- server log ---\n%s" % (e, server.log()[-3000:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
