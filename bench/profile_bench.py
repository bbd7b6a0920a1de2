#!/usr/bin/env python3
"""Peak memory and time of the supervisor for a large launch profile.

Builds a launch profile of about SIZE MiB in one of two shapes, feeds it to
the supervisor through a pipe with a session launcher that reads its input
and exits, and reports the supervisor's peak resident set size (as a multiple
of the input) and its wall time, best of the runs. Goal: peak RSS at most
about twice the input plus a constant.

Shapes:
  string  one "stdInput" string holding the whole size
  args    "args" of 100-byte strings adding up to the size

usage: bench/profile_bench.py [--mib N] [--runs N] [--shape string|args]
                              [--supervisor PATH]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

LAUNCHER = "#!/bin/sh\nexec cat >/dev/null\n"


def make_profile(path, mib, shape):
    size = mib << 20
    head = {"context": {"id": "bench", "username": "", "project": "1234abcd"}}
    with open(path, "wb") as f:
        f.write(json.dumps(head).encode()[:-1])
        if shape == "string":
            f.write(b', "config": {"stdInput": "')
            chunk = b"x" * (1 << 20)
            for _ in range(mib):
                f.write(chunk)
            f.write(b'"}}\n')
        else:
            f.write(b', "config": {"args": [')
            arg = b'"' + b"a" * 100 + b'"'
            n = size // (len(arg) + 1)
            f.write(b",".join([arg] * n))
            f.write(b"]}}\n")


def run_once(supervisor, profile, env):
    with open(profile, "rb") as src:
        feeder = subprocess.Popen(["cat"], stdin=src, stdout=subprocess.PIPE)
        start = time.monotonic()
        proc = subprocess.Popen([supervisor], stdin=feeder.stdout, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env)
        feeder.stdout.close()
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        feeder.wait()
    if proc.returncode != 0:
        sys.exit("supervisor failed (%d): %s" % (proc.returncode, err.decode(errors="replace")[-500:]))
    return usage.ru_maxrss * 1024, elapsed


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
        profile = os.path.join(tmp, "profile.json")
        make_profile(profile, a.mib, a.shape)
        input_size = os.path.getsize(profile)
        env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "LANG": "C"}
        best_rss, best_time = None, None
        for _ in range(a.runs):
            rss, elapsed = run_once(supervisor, profile, env)
            best_rss = rss if best_rss is None else min(best_rss, rss)
            best_time = elapsed if best_time is None else min(best_time, elapsed)
        print("input %.1f MiB (%s): peak RSS %.1f MiB (%.2f x input), time %.3f s" %
              (input_size / 2**20, a.shape, best_rss / 2**20, best_rss / input_size, best_time))


if __name__ == "__main__":
    main()
