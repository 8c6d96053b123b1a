#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quilex-server's TLS as an operator runs it, with certificates made by the
openssl command for the run:

  - two --cert/--key pairs: the name a client asks for (SNI) picks one,
    a wildcard name too, an unknown name or none gets the first;
  - SIGHUP with new files: new connections see the new certificate, a
    connection opened before keeps working; a broken file leaves the old
    certificates in force and says why;
  - session tickets: a second connection resumes the first one's session
    (counted in /metrics), and after the key has rotated past its two
    periods it no longer does.

usage: e2e_tls_ops.py SERVER DATADIR
"""
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

from harness import Failure, Server, check, main_wrapper


def make_cert(work, name, sans):
    cert = os.path.join(work, name + ".pem")
    key = os.path.join(work, name + ".key")
    san = ",".join("DNS:" + s for s in sans)
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                        "/CN=" + sans[0], "-addext", "subjectAltName=" + san,
                        "-keyout", key, "-out", cert],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    check(r.returncode == 0, "openssl req: %s" % r.stderr.decode())
    return cert, key


_contexts = {}


def connect(port, cafile, sni, session=None):
    """A verified TLS connection to the server as `sni`; the certificate
    must chain to cafile and match the name.  One context per CA file, so
    that a session can be offered again on it."""
    ctx = _contexts.get(cafile)
    if ctx is None:
        ctx = _contexts[cafile] = ssl.create_default_context(cafile=cafile)
        ctx.set_alpn_protocols(["http/1.1"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        return ctx.wrap_socket(raw, server_hostname=sni, session=session)
    except Exception:
        raw.close()
        raise


def served_by(port, cafile, sni):
    """True when the server presents the certificate of cafile for sni."""
    try:
        connect(port, cafile, sni).close()
        return True
    except ssl.SSLCertVerificationError:
        return False


def get(s, path="/f001.txt"):
    s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
    resp = http.client.HTTPResponse(s)
    resp.begin()
    body = resp.read()
    return resp.status, body


def metric(port, name):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    return 0


def main():
    server_bin, data = sys.argv[1:3]
    root = os.path.join(data, "root")
    work = tempfile.mkdtemp(prefix="quilex-tlsops-")
    try:
        a_cert, a_key = make_cert(work, "a", ["a.test"])
        b_cert, b_key = make_cert(work, "b", ["b.test", "*.b.test"])
        with Server(server_bin, root, work, tls=True,
                    extra=["--cert", a_cert, "--key", a_key, "--cert", b_cert, "--key", b_key,
                           "--metrics", "127.0.0.1:0", "--ticket-key-rotation", "1",
                           "--workers", "2", "--timeout", "30"]) as server:
            port = server.port
            m = re.search(r"metrics on port (\d+)", server.stderr())
            check(m, "no metrics port:\n" + server.stderr())
            mport = int(m.group(1))
            # SNI picks the certificate; the first pair is the default.
            check(served_by(port, a_cert, "a.test"), "a.test not served a's certificate")
            check(served_by(port, b_cert, "b.test"), "b.test not served b's certificate")
            check(served_by(port, b_cert, "www.b.test"), "*.b.test not served for www.b.test")
            check(not served_by(port, b_cert, "a.test"), "a.test served b's certificate")
            ctx = ssl.create_default_context(cafile=a_cert)
            ctx.check_hostname = False
            for sni in (None, "other.test"):
                raw = socket.create_connection(("127.0.0.1", port), timeout=20)
                with ctx.wrap_socket(raw, server_hostname=sni) as s:
                    subject = dict(x[0] for x in s.getpeercert()["subject"])
                    check(subject["commonName"] == "a.test", "name %s: not the default" % sni)

            # Resumption from a ticket, counted.
            before = metric(mport, "quilex_tls_resumed_handshakes_total")
            s1 = connect(port, a_cert, "a.test")
            check(get(s1)[0] == 200, "first request")
            sess = s1.session
            s1.close()
            s2 = connect(port, a_cert, "a.test", session=sess)
            check(get(s2)[0] == 200, "resumed request")
            check(s2.session_reused, "the session was not resumed from its ticket")
            s2.close()
            check(metric(mport, "quilex_tls_resumed_handshakes_total") - before == 1,
                  "resumption not counted")

            # A connection opened before the reload keeps working after it.
            old = connect(port, a_cert, "a.test")
            check(get(old)[0] == 200, "request before reload")
            a2_cert, a2_key = make_cert(work, "a2", ["a.test"])
            shutil.copy(a2_cert, a_cert + ".new")
            shutil.copy(a2_key, a_key + ".new")
            os.rename(a_cert + ".new", a_cert)
            os.rename(a_key + ".new", a_key)
            server.proc.send_signal(signal.SIGHUP)
            deadline = time.time() + 10
            while not served_by(port, a2_cert, "a.test") and time.time() < deadline:
                time.sleep(0.05)
            check(served_by(port, a2_cert, "a.test"), "new certificate not served after SIGHUP")
            check(served_by(port, b_cert, "b.test"), "b lost in the reload")
            check(get(old)[0] == 200, "connection from before the reload stopped working")
            old.close()

            # A broken file: the certificates in force stay, and why is said.
            with open(b_key, "w") as f:
                f.write("not a key\n")
            server.proc.send_signal(signal.SIGHUP)
            deadline = time.time() + 10
            while "certificates in force stay" not in server.stderr() and time.time() < deadline:
                time.sleep(0.05)
            check("certificates in force stay" in server.stderr(),
                  "no word of the failed reload:\n" + server.stderr())
            check(served_by(port, a2_cert, "a.test") and served_by(port, b_cert, "b.test"),
                  "a failed reload changed the certificates")

            # After the ticket's key has rotated out, the ticket no longer
            # resumes (rotation 1 s; a key opens tickets for two periods).
            s1 = connect(port, a2_cert, "a.test")
            get(s1)
            sess = s1.session
            s1.close()
            time.sleep(3.5)
            s2 = connect(port, a2_cert, "a.test", session=sess)
            check(get(s2)[0] == 200, "request after rotation")
            check(not s2.session_reused, "a ticket resumed after its key rotated out")
            s2.close()
            check(server.alive(), "server died:\n" + server.stderr())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_wrapper(main)
