#!/usr/bin/env python3
"""Start time and peak memory of the supervisor for a large launch profile.

Builds a launch profile whose "stdInput" (or "args") carries SIZE MiB, feeds
it to the supervisor through a pipe (a `cat` of the file, as the IDE server
writes it), and reports, best of the runs:

  start   the time from starting the supervisor to the start of its child
          (the "Running vexhost-launcher" line of a session, the "Job
          command" line of an ad-hoc job), as a multiple of a bare reader's
          time: `cat >/dev/null` started the same way on the same kind of
          pipe (1 MiB), from its start to its end. Goal: at most 10.
  peak    the supervisor's own peak resident set size (the VmHWM line of
          /proc/PID/status), as a multiple of the profile's size, read
          while its child, having read all of its standard input, waits
          for the benchmark: by then the profile is read and decoded and
          the child fed. Goal: a session at most 1.15 x the profile +
          4 MiB, a job (which decodes "stdInput" to feed it) at most
          2.1 x (+ 4 MiB, the figure in brackets).

          wait4's ru_maxrss is no measure of it: on Linux it is the largest
          of the process and its reaped descendants, and exec counts the
          address space that the process was started from, so it reports
          at least the benchmark's own interpreter (about 16 MiB here).

Kinds: session (a launcher that reads its input, the raw profile, to its end)
and job (a job command that reads the decoded "stdInput" to its end, the
bundled test server answering on a Unix socket). Either child then waits until
the benchmark has read the supervisor's peak and exits. Sizes default to 1, 10
and 100 MiB.

Shapes:
  string  one "stdInput" string holding the whole size
  args    "args" of 100-byte strings adding up to the size (sessions only)

usage: bench/profile_bench.py [--mib N ...] [--runs N] [--kind session|job ...]
                              [--shape string|args] [--supervisor PATH]
"""
import argparse
import calendar
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The session launcher and the job command: read all input, report it, wait
# until the benchmark has read the supervisor's peak.
HOLD = """#!/bin/sh
cat >/dev/null
: >'{ready}'
while [ ! -e '{go}' ]; do sleep 0.005; done
"""
JOB_PROJECT = "f468a750"


def make_profile(path, mib, shape, kind, env, job_command):
    project = JOB_PROJECT if kind == "job" else "1234abcd"
    head = {"context": {"id": "bench", "username": "", "project": project}}
    if kind == "job":
        head["executablePath"] = job_command
    config = json.dumps({"environment": env}).encode()[1:-1] + b", "
    with open(path, "wb") as f:
        f.write(json.dumps(head).encode()[:-1])
        if shape == "string":
            f.write(b', "config": {' + config + b'"stdInput": "')
            chunk = b"x" * (1 << 20)
            for _ in range(mib):
                f.write(chunk)
            f.write(b'"}}\n')
        else:
            f.write(b', "config": {' + config + b'"args": [')
            arg = b'"' + b"a" * 100 + b'"'
            n = (mib << 20) // (len(arg) + 1)
            f.write(b",".join([arg] * n))
            f.write(b"]}}\n")


# "TIME [program] LEVEL message [attributes]"
LOG_LINE = re.compile(rb"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{6})Z \[[^\]]*\] [A-Z]+ (.*)$")


def line_time(err, message):
    """The wall-clock time of the first log line whose message starts with `message`."""
    for line in err.splitlines():
        m = LOG_LINE.match(line)
        if m and m.group(3).startswith(message):
            return calendar.timegm(time.strptime(m.group(1).decode(), "%Y-%m-%dT%H:%M:%S")) + float(m.group(2))
    sys.exit("no %r line in the log:\n%s" % (message, err.decode(errors="replace")[-500:]))


PIPE_SIZE = 1 << 20  # F_SETPIPE_SZ; the default 64 KiB makes the pipe, not the reader, the limit


def feeder_pipe(profile):
    """A pipe that `cat profile` writes into; returns (its read end, the feeder)."""
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, 1031, PIPE_SIZE)  # F_SETPIPE_SZ
    except OSError:
        pass
    feeder = subprocess.Popen(["cat", profile], stdout=w)
    os.close(w)
    return r, feeder


def feed(profile, argv, env, stderr):
    """Starts `argv` reading `profile` through a pipe from cat; returns (proc, feeder, wall start)."""
    r, feeder = feeder_pipe(profile)
    start = time.time()
    proc = subprocess.Popen(argv, stdin=r, stdout=subprocess.DEVNULL, stderr=stderr, env=env)
    os.close(r)
    return proc, feeder, start


def vm_hwm(pid):
    """The VmHWM of process `pid` in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    sys.exit("profile_bench: no VmHWM for process %d" % pid)


def run_supervisor(supervisor, profile, env, started_line, hold):
    ready, go = hold
    for path in hold:
        if os.path.exists(path):
            os.remove(path)
    with tempfile.TemporaryFile() as log:
        proc, feeder, start = feed(profile, [supervisor, "--log-level=debug"], env, log)
        deadline = time.monotonic() + 120
        while not os.path.exists(ready):
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                log.seek(0)
                sys.exit("supervisor ended or hung before its child read its input: %s" %
                         log.read().decode(errors="replace")[-500:])
            time.sleep(0.001)
        peak = vm_hwm(proc.pid)
        open(go, "w").close()
        code = proc.wait()
        feeder.wait()
        log.seek(0)
        err = log.read()
    if code != 0:
        sys.exit("supervisor failed (%d): %s" % (code, err.decode(errors="replace")[-500:]))
    return line_time(err, started_line) - start, peak


def bare_time(profile):
    """A bare reader's time from its start to its end, on a pipe fed as feed() feeds the supervisor."""
    r, feeder = feeder_pipe(profile)
    start = time.monotonic()
    proc = subprocess.Popen(["cat"], stdin=r, stdout=subprocess.DEVNULL)
    os.close(r)
    proc.wait()
    elapsed = time.monotonic() - start
    feeder.wait()
    return elapsed


def start_server(tmp):
    sock = os.path.join(tmp, "rpc.sock")
    server = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tools", "rpc_test_server.py"), "--unix", sock,
         "--record", os.path.join(tmp, "record.jsonl"), "--exit-with-stdin"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if not server.stdout.readline().decode().startswith("ready"):
        sys.exit("profile_bench: the test server did not start")
    return server, sock


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, nargs="+", default=[1, 10, 100])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--kind", choices=["session", "job"], nargs="+", default=["session", "job"])
    ap.add_argument("--shape", choices=["string", "args"], default="string")
    ap.add_argument("--supervisor", default=os.path.join(ROOT, "build", "supervisor"))
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bindir = os.path.join(tmp, "bin")
        os.mkdir(bindir)
        supervisor = os.path.join(bindir, "supervisor")
        shutil.copy(a.supervisor, supervisor)
        hold = (os.path.join(tmp, "ready"), os.path.join(tmp, "go"))
        launcher = os.path.join(bindir, "vexhost-launcher")
        job_command = os.path.join(bindir, "job-command")
        for path in (launcher, job_command):
            with open(path, "w") as f:
                f.write(HOLD.format(ready=hold[0], go=hold[1]))
            os.chmod(path, 0o755)
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        base_env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C"}
        server, sock = start_server(tmp) if "job" in a.kind else (None, None)
        try:
            for kind in a.kind:
                env = dict(base_env)
                started_line = b"Running vexhost-launcher"
                if kind == "job":
                    env.update(QZ_SESSION_RPC_COOKIE="bench-cookie", QZ_SERVER_RPC_SOCKET_PATH=sock)
                    started_line = b"Job command"
                for mib in a.mib:
                    profile = os.path.join(tmp, "profile.json")
                    make_profile(profile, mib, a.shape, kind, base_env, job_command)
                    size = os.path.getsize(profile)
                    bare, start, peak = [], [], []
                    for _ in range(a.runs):  # paired rounds
                        bare.append(bare_time(profile))
                        t, rss = run_supervisor(supervisor, profile, env, started_line, hold)
                        start.append(t)
                        peak.append(rss)
                    os.remove(profile)
                    b, s, p = min(bare), min(start), min(peak)
                    print("%-7s %4d MiB (%s): start %8.2f ms, bare read %7.2f ms, ratio %6.2f; "
                          "peak %7.1f MiB = %.3f x profile (%.3f x + 4 MiB)" %
                          (kind, mib, a.shape, s * 1e3, b * 1e3, s / b, p / 2**20, p / size,
                           max(p - (4 << 20), 0) / size))
                    sys.stdout.flush()
        finally:
            if server:
                server.stdin.close()
                server.wait(timeout=10)


if __name__ == "__main__":
    main()
