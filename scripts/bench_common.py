# SPDX-License-Identifier: MIT
"""Pieces the benchmark scripts share: starting a server and ending it by
its PID, the CPU time of processes, and one ROW line of bench.sh's table."""
import contextlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "programs", "tests"))
from proxy_peers import wait_connectable  # noqa: E402


@contextlib.contextmanager
def started(pin, name, cmd, work, port=None, port_file=None):
    """Starts cmd under the taskset prefix pin, waits until it takes
    connections (on port, or the one it writes to port_file), yields
    (process, port) and ends it by its PID."""
    err = os.path.join(work, name + ".err")
    with open(err, "wb") as f:
        proc = subprocess.Popen(pin + cmd, stdout=subprocess.DEVNULL, stderr=f)
    try:
        if port_file:
            deadline = time.time() + 10
            while not os.path.exists(port_file) or not open(port_file).read().strip():
                if proc.poll() is not None or time.time() > deadline:
                    raise SystemExit("%s did not start: %s" % (name, open(err).read()))
                time.sleep(0.02)
            port = int(open(port_file).read())
        wait_connectable(port, proc, name, err)
        yield proc, port
    finally:
        proc.terminate()
        proc.wait(20)


def cpu_seconds(pids):
    """User and system time of the processes, every thread of each (a
    process that has gone counts nothing)."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def row(name, value, unit, floor_name, floor, target, higher_better=True, fmt="%.0f"):
    """Prints one ROW line; met or missed as the table shows it, on the
    ratio to two places."""
    ratio = round(value / floor, 2) if floor > 0 else 0
    if target is None:
        goal, met = "-", "-"
    else:
        target = round(target, 2)
        ok = ratio >= target if higher_better else ratio <= target
        goal, met = "%s%.2f" % (">=" if higher_better else "<=", target), "met" if ok else "missed"
    print(("ROW|%s|" + fmt + " %s|%s|" + fmt + " %s|%.2f|%s|%s") %
          (name, value, unit, floor_name, floor, unit, ratio, goal, met), flush=True)
