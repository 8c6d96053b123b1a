#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-kube-stream checking its callers, with the real kubectl over TLS.

usage: e2e_kube_auth.py KUBE_STREAM CASE
  cert     a client certificate from the trusted CA: exec and port-forward
  token    a bearer token from the token file: exec and port-forward
  refused  no credentials, an unknown token, a certificate from another CA:
           kubectl fails with its own error, nothing runs
  ports    port-forward to a port outside --allow-ports is refused on the
           error stream and never dialled
  startup  --allow-exec off loopback without a way to check callers, and
           malformed options, are refused at start

The CA, server and client certificates are made for the run with the
openssl command in a temporary directory.  Exits 77 (skipped) when kubectl
(or, for the certificates, openssl) is not installed.
"""
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from e2e_kube import KUBECTL, Files, KubeStream, PortForward, curl, kube_env, kubectl
from harness import Failure, check, main_wrapper, sanitizer_env, sha256_file

TOKEN = "4d2f1c0b9e8a-quilex-test-token"
# How kubectl 1.32 words a 401 answer.
UNAUTHORIZED = b"error: You must be logged in to the server"


def openssl(work, *args):
    subprocess.run(["openssl"] + list(args), cwd=work, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(work):
    """A CA, a server certificate for 127.0.0.1 and a client certificate for
    alice (group devs) signed by it, and a client certificate of a CA the
    server does not trust."""
    # An empty configuration: no default extensions (a client certificate
    # made by req -x509 would otherwise say CA:TRUE).
    with open(os.path.join(work, "openssl.cnf"), "w") as f:
        f.write("[req]\ndistinguished_name = dn\n[dn]\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1"]

    def ca(name):
        openssl(work, "req", "-config", "openssl.cnf", "-x509", *ec, "-subj", "/CN=" + name,
                "-keyout", name + ".key", "-out", name + ".pem",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign")

    def leaf(name, issuer, subject, *ext):
        args = []
        for e in ext:
            args += ["-addext", e]
        openssl(work, "req", "-config", "openssl.cnf", "-x509", *ec, "-subj", subject,
                "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                "-keyout", name + ".key", "-out", name + ".pem", *args)

    ca("ca")
    ca("other-ca")
    leaf("server", "ca", "/CN=localhost", "subjectAltName=IP:127.0.0.1",
         "extendedKeyUsage=serverAuth")
    leaf("alice", "ca", "/O=devs/CN=alice", "extendedKeyUsage=clientAuth")
    leaf("mallory", "other-ca", "/CN=mallory", "extendedKeyUsage=clientAuth")
    return {n: os.path.join(work, n) for n in ("ca", "server", "alice", "mallory")}


def write_tokens(work):
    path = os.path.join(work, "tokens.csv")
    with open(path, "w") as f:
        # The API server's static token file layout; uid and groups ignored.
        f.write('# token,user,uid,"groups"\n\nother-token,carol\n%s,bob,1001,"devs,ops"\n'
                % TOKEN)
    return path


def kubeconfig(work, name, port, ca, user, scheme="https"):
    path = os.path.join(work, "kubeconfig-" + name)
    cluster = {"server": "%s://127.0.0.1:%d" % (scheme, port)}
    if ca is not None:
        cluster["certificate-authority"] = ca
    with open(path, "w") as f:
        f.write(json.dumps({
            "apiVersion": "v1", "kind": "Config", "current-context": "q",
            "clusters": [{"name": "q", "cluster": cluster}],
            "contexts": [{"name": "q", "context": {"cluster": "q", "user": "q",
                                                   "namespace": "default"}}],
            "users": [{"name": "q", "user": user}]}))
    return kube_env(work, path)


def cert_user(certs, name):
    return {"client-certificate": certs[name] + ".pem", "client-key": certs[name] + ".key"}


class Www:
    """A local HTTP server with one 1 MB file, the port-forward target."""

    def __init__(self, work):
        root = os.path.join(work, "www")
        os.mkdir(root)
        self.file = os.path.join(root, "f")
        with open(self.file, "wb") as f:
            f.write(os.urandom(1000 * 1000))
        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: Files(*a, directory=root, **k))
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def exec_and_forward(env, www, work):
    """exec and port-forward both work for a caller the server accepts."""
    r = kubectl(env, ["exec", "foo", "--", "echo", "hi"])
    check(r.returncode == 0 and r.stdout == b"hi\n",
          "exec: rc=%d out=%r err=%r" % (r.returncode, r.stdout, r.stderr))
    pf = PortForward(env, work, www.port, "pf")
    try:
        out = os.path.join(work, "download")
        d = curl(pf.local_port, "f", out)
        d.wait(60)
        check(d.returncode == 0 and sha256_file(out) == sha256_file(www.file),
              "download through port-forward: %s\n%s" % (d.stderr.read().decode(), pf.output()))
    finally:
        pf.stop()


def auth_server(binary, work, certs, extra=()):
    return KubeStream(binary, work, True,
                      ["--cert", certs["server"] + ".pem", "--key", certs["server"] + ".key",
                       "--client-ca", certs["ca"] + ".pem", "--token-file", write_tokens(work),
                       "--allow-exec"] + list(extra))


def case_cert(binary, work, certs, www):
    with auth_server(binary, work, certs, ["--allow-ports", str(www.port)]) as server:
        env = kubeconfig(work, "cert", server.port, certs["ca"] + ".pem", cert_user(certs, "alice"))
        exec_and_forward(env, www, work)
        log = server.log()
        # Logged per request, without -v too: the verified subject.
        check('POST /api/v1/namespaces/default/pods/foo/exec?command=echo&command=hi&'
              in log and 'user "alice", client certificate "CN=alice,O=devs"' in log,
              "no caller in the log:\n" + log)


def case_token(binary, work, certs, www):
    with auth_server(binary, work, certs, ["--allow-ports", str(www.port)]) as server:
        env = kubeconfig(work, "token", server.port, certs["ca"] + ".pem", {"token": TOKEN})
        exec_and_forward(env, www, work)
        check('portforward (upgrade) (user "bob", bearer token)' in server.log(),
              "no caller in the log:\n" + server.log())


def raw_request(port, ca, request):
    """One request over TLS without a client certificate; (status, body)."""
    ctx = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            s.sendall(request)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(65536)
                check(chunk, "closed before a response: %r" % got)
                got += chunk
            head, body = got.split(b"\r\n\r\n", 1)
            length = int(head.lower().split(b"content-length: ", 1)[1].split(b"\r\n")[0])
            while len(body) < length:
                chunk = s.recv(65536)
                check(chunk, "closed inside a response: %r" % got)
                body += chunk
            return int(head.split(b" ", 2)[1]), json.loads(body)


def case_refused(binary, work, certs, www):
    marker = os.path.join(work, "ran")
    with auth_server(binary, work, certs) as server:
        ca = certs["ca"] + ".pem"
        # Over https kubectl prompts for a user name and a password when its
        # user has nothing at all; a user name alone it sends as basic
        # credentials, which this server (like a kubelet) does not take.
        for name, user in (("nothing", {"username": "nobody"}),
                           ("wrong-token", {"token": "not-" + TOKEN})):
            env = kubeconfig(work, name, server.port, ca, user)
            r = kubectl(env, ["exec", "foo", "--", "touch", marker], stdin=subprocess.DEVNULL)
            check(r.returncode != 0 and UNAUTHORIZED in r.stderr,
                  "%s: exec: rc=%d err=%r" % (name, r.returncode, r.stderr))
            r = kubectl(env, ["port-forward", "pod/foo", "0:%d" % www.port],
                        stdin=subprocess.DEVNULL)
            check(r.returncode != 0 and UNAUTHORIZED in r.stderr,
                  "%s: port-forward: rc=%d err=%r" % (name, r.returncode, r.stderr))
        # A certificate the CA did not sign ends the handshake.
        env = kubeconfig(work, "mallory", server.port, ca, cert_user(certs, "mallory"))
        r = kubectl(env, ["exec", "foo", "--", "touch", marker])
        check(r.returncode != 0 and b"tls: unknown certificate authority" in r.stderr,
              "untrusted certificate: rc=%d err=%r" % (r.returncode, r.stderr))
        # kubectl stops at the pod's GET; the streaming endpoints refuse on
        # their own too, before any upgrade.
        for target in ("/api/v1/namespaces/default/pods/foo/exec?command=touch&command=" + marker,
                       "/api/v1/namespaces/default/pods/foo/portforward"):
            status, doc = raw_request(
                server.port, ca,
                ("POST %s HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
                 "X-Stream-Protocol-Version: v4.channel.k8s.io\r\n"
                 "X-Stream-Protocol-Version: portforward.k8s.io\r\n\r\n" % target).encode())
            check(status == 401 and doc["kind"] == "Status" and doc["code"] == 401 and
                  doc["reason"] == "Unauthorized", "%s: %d %r" % (target, status, doc))
        log = server.log()
        for reason in ("(refused: an Authorization header other than \"Bearer TOKEN\")",
                       "(refused: unknown bearer token)", "(refused: no credentials)"):
            check(reason in log, "%s not in the log:\n%s" % (reason, log))
    # Over plain TCP kubectl sends nothing at all for an empty user.
    with KubeStream(binary, tempfile.mkdtemp(dir=work), False,
                    ["--token-file", write_tokens(work), "--allow-exec"]) as server:
        env = kubeconfig(work, "tcp", server.port, None, {}, scheme="http")
        r = kubectl(env, ["exec", "foo", "--", "touch", marker])
        check(r.returncode != 0 and UNAUTHORIZED in r.stderr,
              "plain TCP, no credentials: rc=%d err=%r" % (r.returncode, r.stderr))
        check("(refused: no credentials)" in server.log(), "not in the log:\n" + server.log())
    check(not os.path.exists(marker), "a command ran")


def case_ports(binary, work, certs, www):
    # Listening, but not allowed: the server must not even connect to it.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed.listen(8)
    closed.setblocking(False)
    port = closed.getsockname()[1]
    try:
        with auth_server(binary, work, certs, ["--allow-ports", "%d,1-2" % www.port]) as server:
            env = kubeconfig(work, "token", server.port, certs["ca"] + ".pem", {"token": TOKEN})
            pf = PortForward(env, work, port, "pf-refused")
            try:
                r = subprocess.run(["curl", "-sS", "--max-time", "30",
                                    "http://127.0.0.1:%d/" % pf.local_port],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                check(r.returncode != 0 and r.stdout == b"", "it answered: %r" % r.stdout)
                want = ("error forwarding port %d to pod foo, uid : port %d is not one this "
                        "server forwards to" % (port, port))
                deadline = time.time() + 30
                while want not in pf.output():
                    check(time.time() < deadline, "no refusal reported:\n" + pf.output())
                    time.sleep(0.05)
            finally:
                pf.stop()
        try:
            closed.accept()
            raise Failure("the server connected to a port outside --allow-ports")
        except BlockingIOError:
            pass
    finally:
        closed.close()


def case_startup(binary, work, certs, www):
    tokens = write_tokens(work)
    bad_tokens = os.path.join(work, "bad.csv")
    with open(bad_tokens, "w") as f:
        f.write("%s,bob\nlonely-token\n" % TOKEN)
    empty = os.path.join(work, "empty.csv")
    open(empty, "w").close()
    refusals = [
        (["--no-tls", "-a", "0.0.0.0", "--allow-exec"],
         "--allow-exec on 0.0.0.0, which is not a loopback address, needs --client-ca or "
         "--token-file"),
        (["--no-tls", "--client-ca", tokens], "--client-ca needs TLS"),
        (["--token-file", empty], "no token in the file"),
        (["--token-file", bad_tokens], "bad.csv:2: expected TOKEN,USER"),
        (["--token-file", os.path.join(work, "missing")], "No such file or directory"),
    ] + [(["--allow-ports", v], "bad --allow-ports") for v in ("", "0", "80-", "90-80", "x",
                                                                  "80,", "65536")]
    for args, want in refusals:
        r = subprocess.run([binary, "--port", "0"] + args, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=sanitizer_env(), timeout=30)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 2 and want in err and err.count("\n") == 1,
              "%s: rc=%d, wanted one line with %r:\n%s" % (args, r.returncode, want, err))
    # The same options with a way to check callers, or on loopback, start.
    for args, note in ((["-a", "0.0.0.0", "--allow-exec", "--token-file", tokens], None),
                       (["--no-tls", "-a", "0.0.0.0", "--token-file", tokens],
                        "warning: without TLS, bearer tokens cross the network in clear text"),
                       (["--no-tls", "-a", "localhost", "--allow-exec"], None),
                       (["--no-tls", "--allow-ports", "1-65535,80"], None)):
        with KubeStream(binary, tempfile.mkdtemp(dir=work), False, args) as server:
            check(note is None or note in server.log(), "%s: %s" % (args, server.log()))


CASES = {"cert": case_cert, "token": case_token, "refused": case_refused,
         "ports": case_ports, "startup": case_startup}


def main():
    binary, case = sys.argv[1:3]
    if KUBECTL is None and case != "startup":
        print("SKIP: kubectl is not installed")
        sys.exit(77)
    if shutil.which("openssl") is None:
        print("SKIP: the openssl command is not installed")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="quilex-kube-auth-")
    www = None
    try:
        certs = make_certificates(work)
        www = Www(work)
        CASES[case](binary, work, certs, www)
    finally:
        if www is not None:
            www.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
