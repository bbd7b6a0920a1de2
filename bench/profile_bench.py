#!/usr/bin/env python3
"""Peak memory and time of the supervisor for a large launch profile.

Builds a launch profile of about SIZE MiB in one of two shapes, feeds it to
the supervisor through a pipe with a session launcher that reads its input
and exits, and reports the supervisor's peak resident set size (as a multiple
of the input), its wall time and the time from its "Session" log line to its
"Running vexhost-launcher" line, best of the runs. Goal: peak RSS at most
about twice the input plus a constant.

It does so twice: with the session package audit off, and with it on
(KTQ_PACKAGE_AUDIT=1 in the profile's environment, no server, so the start
task ends at once with "Package audit scan not started"), and reports the
ratio of the two peaks. Goal: the audit costs no memory proportional to the
profile (ratio within 1.05) and does not delay the launcher's start (well
under 1 ms at any size).

Shapes:
  string  one "stdInput" string holding the whole size
  args    "args" of 100-byte strings adding up to the size

usage: bench/profile_bench.py [--mib N] [--runs N] [--shape string|args]
                              [--supervisor PATH]
"""
import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

LAUNCHER = "#!/bin/sh\nexec cat >/dev/null\n"


def make_profile(path, mib, shape, audit):
    size = mib << 20
    head = {"context": {"id": "bench", "username": "", "project": "1234abcd"}}
    env = b'"environment": {"KTQ_PACKAGE_AUDIT": "1"}, ' if audit else b""
    with open(path, "wb") as f:
        f.write(json.dumps(head).encode()[:-1])
        if shape == "string":
            f.write(b', "config": {' + env + b'"stdInput": "')
            chunk = b"x" * (1 << 20)
            for _ in range(mib):
                f.write(chunk)
            f.write(b'"}}\n')
        else:
            f.write(b', "config": {' + env + b'"args": [')
            arg = b'"' + b"a" * 100 + b'"'
            n = size // (len(arg) + 1)
            f.write(b",".join([arg] * n))
            f.write(b"]}}\n")


# "TIME [program] LEVEL message [attributes]"
LOG_LINE = re.compile(rb"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z \[[^\]]*\] [A-Z]+ (.*)$")


def line_time(err, message):
    """The time of the first log line whose message starts with `message`."""
    for line in err.splitlines():
        m = LOG_LINE.match(line)
        if m and m.group(2).startswith(message):
            return datetime.datetime.strptime(m.group(1).decode(), "%Y-%m-%dT%H:%M:%S.%f")
    sys.exit("no %r line in the log:\n%s" % (message, err.decode(errors="replace")[-500:]))


def run_once(supervisor, profile, env):
    with open(profile, "rb") as src:
        feeder = subprocess.Popen(["cat"], stdin=src, stdout=subprocess.PIPE)
        start = time.monotonic()
        proc = subprocess.Popen([supervisor, "--log-level=debug"], stdin=feeder.stdout, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env)
        feeder.stdout.close()
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        feeder.wait()
    if proc.returncode != 0:
        sys.exit("supervisor failed (%d): %s" % (proc.returncode, err.decode(errors="replace")[-500:]))
    to_launcher = (line_time(err, b"Running vexhost-launcher") - line_time(err, b"Session")).total_seconds()
    return usage.ru_maxrss * 1024, elapsed, to_launcher


def measure(supervisor, profile, env, runs):
    """Best peak RSS, wall time and time to the launcher's start of `runs`."""
    results = [run_once(supervisor, profile, env) for _ in range(runs)]
    return tuple(min(r[i] for r in results) for i in range(3))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--shape", choices=["string", "args"], default="string")
    ap.add_argument("--supervisor", default=os.path.join(os.path.dirname(__file__), "..", "build", "supervisor"))
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bindir = os.path.join(tmp, "bin")
        os.mkdir(bindir)
        supervisor = os.path.join(bindir, "supervisor")
        shutil.copy(a.supervisor, supervisor)
        launcher = os.path.join(bindir, "vexhost-launcher")
        with open(launcher, "w") as f:
            f.write(LAUNCHER)
        os.chmod(launcher, 0o755)
        env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "LANG": "C"}
        peaks = {}
        for audit in (False, True):
            profile = os.path.join(tmp, "profile.json")
            make_profile(profile, a.mib, a.shape, audit)
            input_size = os.path.getsize(profile)
            rss, elapsed, to_launcher = measure(supervisor, profile, env, a.runs)
            os.remove(profile)
            peaks[audit] = rss
            print("audit %-3s input %.1f MiB (%s): peak RSS %.1f MiB (%.2f x input), time %.3f s, "
                  "Session to launcher %.3f ms" %
                  ("on" if audit else "off", input_size / 2**20, a.shape, rss / 2**20, rss / input_size, elapsed,
                   to_launcher * 1e3))
        print("peak RSS audit on / off: %.3f" % (peaks[True] / peaks[False]))


if __name__ == "__main__":
    main()
