# SPDX-License-Identifier: MIT
"""Backends for the reverse-proxy tests, each a real HTTP/1.1 server this
project did not write: nginx from Debian with a generated configuration,
and node's http module running proxy_backend.js.  Both are ended by PID."""
import os
import shutil
import signal
import socket
import subprocess
import time

from harness import START_TIMEOUT, Failure, _die_with_parent

HERE = os.path.dirname(os.path.abspath(__file__))

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx.err warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {work}/tmp/body;
  proxy_temp_path {work}/tmp/proxy;
  fastcgi_temp_path {work}/tmp/fastcgi;
  uwsgi_temp_path {work}/tmp/uwsgi;
  scgi_temp_path {work}/tmp/scgi;
  types {{
    text/html html;
    text/css css;
    application/javascript js;
    text/plain txt;
  }}
  default_type application/octet-stream;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location = /gone {{ return 404; }}
    location /push/ {{
      add_header Link "</push/style.css>; rel=preload; as=style";
      add_header Link "</push/app.js>; rel=preload; as=script";
    }}
  }}
}}
"""


def free_port():
    """A loopback port free a moment ago.  The caller binds it without
    SO_REUSEPORT (nginx's plain listen), so if someone else took it
    meanwhile, the bind fails and the caller tries another; with
    SO_REUSEPORT both would share the port and split its connections."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class RefusedPort:
    """A loopback port that refuses connections for as long as the object
    lives: bound, never listening, so nobody else can take it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


def wait_connectable(port, proc, what, errfile):
    deadline = time.time() + START_TIMEOUT
    while time.time() < deadline:
        if proc.poll() is not None:
            with open(errfile, "rb") as f:
                raise Failure("%s exited at start:\n%s" % (what, f.read().decode(errors="replace")))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise Failure("%s did not start" % what)


class Peer:
    proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Nginx(Peer):
    """nginx serving root on a loopback port, with a 404 location and a
    Link: rel=preload header under /push/."""

    def __init__(self, root, workdir):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(binary):
            raise Failure("nginx not found (scripts/install-deps.sh installs nginx-light)")
        self.work = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.work, "tmp"), exist_ok=True)
        self.err = os.path.join(self.work, "stderr")
        for attempt in range(5):
            self.port = free_port()
            conf = os.path.join(self.work, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(work=self.work, root=root, port=self.port))
            self.proc = subprocess.Popen(
                [binary, "-p", self.work, "-e", self.err, "-c", conf],
                stdout=subprocess.DEVNULL, stderr=open(self.err + ".out", "wb"),
                preexec_fn=_die_with_parent)
            try:
                wait_connectable(self.port, self.proc, "nginx", self.err)
                return
            except Failure:
                self.stop()
                # Someone took the port between our probe and nginx's bind.
                if attempt == 4:
                    raise
        raise Failure("nginx did not start")

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port


class NodeBackend(Peer):
    """proxy_backend.js on node's http module."""

    def __init__(self, workdir):
        node = shutil.which("node")
        if node is None:
            raise Failure("node not found")
        port_file = os.path.join(workdir, "node-backend.port")
        self.err = os.path.join(workdir, "node-backend.err")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.proc = subprocess.Popen([node, os.path.join(HERE, "proxy_backend.js"), port_file],
                                     stdout=subprocess.DEVNULL, stderr=open(self.err, "wb"),
                                     preexec_fn=_die_with_parent)
        deadline = time.time() + START_TIMEOUT
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise Failure("node backend did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read().strip())

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port
