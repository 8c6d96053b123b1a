# SPDX-License-Identifier: MIT
"""Shared pieces of the end-to-end tests: a quilex-server run on an
ephemeral port that is always stopped, and quilex-get runs with a report."""
import ctypes
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

# Generous limits: the sanitizer build is several times slower.
CLIENT_TIMEOUT = 180
START_TIMEOUT = 20


class Failure(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Failure(msg)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def rss_kib(pid):
    """A process's resident memory in KiB (0 once it is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class PeakRss:
    """A process's resident memory sampled every 50 ms in a with block;
    growth is the highest sample less the first, in KiB."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        self.start = self.peak = rss_kib(self.pid)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample)
        self.thread.start()
        return self

    def _sample(self):
        while not self.done.wait(0.05):
            self.peak = max(self.peak, rss_kib(self.pid))

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, rss_kib(self.pid))
        return False

    @property
    def growth(self):
        return self.peak - self.start


def built_with_asan(binary):
    """AddressSanitizer's quarantine keeps freed memory resident, so bounds
    on a process's memory hold for the normal build only."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def sanitizer_env():
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "halt_on_error=1:detect_leaks=1")
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    return env


def _die_with_parent():
    # PR_SET_PDEATHSIG: should this harness be killed (a ctest timeout), the
    # server it started gets SIGTERM instead of living on.
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


class Server:
    """quilex-server in a child process; stop() (or the with-block) always
    ends it, by SIGTERM and then SIGKILL."""

    def __init__(self, binary, root, workdir, tls=True, proto=None,
                 extra=(), name="server", nofile=None):
        self.workdir = workdir
        self.port_file = os.path.join(workdir, name + ".port")
        self.log_path = os.path.join(workdir, name + ".log")
        self.err_path = os.path.join(workdir, name + ".err")
        self.cert = os.path.join(workdir, name + ".pem") if tls else None
        args = [binary, "--address", "127.0.0.1", "--port", "0",
                "--port-file", self.port_file, "--grace", "2"]
        if tls:
            args += ["--write-cert", self.cert]
        else:
            args += ["--no-tls"]
        if proto:
            args += ["--proto", proto]
        # root None: no directory argument (a server run with --proxy).
        args += list(extra) + ([root] if root else [])
        if os.path.exists(self.port_file):
            os.unlink(self.port_file)
        self.log = open(self.log_path, "wb")
        self.err = open(self.err_path, "wb")
        def prepare():
            _die_with_parent()
            if nofile:
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.err,
                                     env=sanitizer_env(), preexec_fn=prepare)
        self.port = None
        deadline = time.time() + START_TIMEOUT
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self.stop()
                raise Failure("server exited at start:\n" + self.stderr())
            if os.path.exists(self.port_file):
                with open(self.port_file) as f:
                    self.port = int(f.read().strip())
                break
            time.sleep(0.02)
        if self.port is None:
            self.stop()
            raise Failure("server did not start")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def alive(self):
        return self.proc.poll() is None

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def access_log(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Stops the server and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.log.close()
                self.err.close()
                raise Failure("server did not stop on %s" % sig.name)
        self.log.close()
        self.err.close()
        return self.proc.returncode


class KubeStream:
    """quilex-kube-stream in a child process, always stopped.  verbose: -v
    (frame traces in its log); nofile: the child's descriptor limit;
    check_exit: stop() fails unless it exits 0 (a sanitizer report ends the
    process with an error status), else stop() returns the status."""

    def __init__(self, binary, work, tls, extra=(), name="kube", verbose=True, nofile=None,
                 check_exit=True):
        self.port_file = os.path.join(work, name + ".port")
        self.err_path = os.path.join(work, name + ".err")
        self.cert = os.path.join(work, name + ".pem")
        self.check_exit = check_exit
        args = [binary, "--port", "0", "--port-file", self.port_file]
        args += ["-v"] if verbose else []
        args += ["--write-cert", self.cert] if tls else ["--no-tls"]
        args += list(extra)
        self.err = open(self.err_path, "wb")

        def prepare():
            _die_with_parent()
            if nofile:
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen(args, stdout=self.err, stderr=self.err,
                                     env=sanitizer_env(), preexec_fn=prepare)
        deadline = time.time() + 20
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise Failure("quilex-kube-stream did not start:\n" + self.log())
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def log(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    stderr = log

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                if self.check_exit:
                    raise Failure("quilex-kube-stream did not stop")
        self.err.close()
        if self.check_exit:
            check(self.proc.returncode == 0, "quilex-kube-stream exited with %s:\n%s" % (
                self.proc.returncode, self.log()[-3000:]))
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        # Stopped whatever happened; a failure to stop cleanly counts only
        # when nothing failed before it.
        try:
            self.stop()
        except Failure:
            if exc_type is None:
                raise
        return False


class Result:
    def __init__(self, rc, stdout, stderr, report):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.report = report

    def __repr__(self):
        return "rc=%s stderr=%s" % (self.rc, self.stderr[-2000:])


def run_get(binary, args, workdir, timeout=CLIENT_TIMEOUT, stdin=None):
    """Runs quilex-get with --report; returns its exit status, output and
    the report lines in URL order."""
    fd, report = tempfile.mkstemp(dir=workdir, suffix=".report")
    os.close(fd)
    cmd = [binary, "--report", report] + list(args)
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, env=sanitizer_env(), stdin=stdin)
    except subprocess.TimeoutExpired as e:
        raise Failure("quilex-get timed out: %s\n%s" % (
            " ".join(cmd[:12]), (e.stderr or b"").decode(errors="replace")[-3000:]))
    lines = []
    with open(report) as f:
        for line in f:
            if line.strip():
                lines.append(json.loads(line))
    os.unlink(report)
    return Result(p.returncode, p.stdout, p.stderr.decode(errors="replace"), lines)


def main_wrapper(fn):
    try:
        fn()
    except Failure as e:
        print("FAIL: %s" % e, file=sys.stderr)
        sys.exit(1)
    print("PASS")
