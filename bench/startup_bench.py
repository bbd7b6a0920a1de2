#!/usr/bin/env python3
"""Start-up cost of the supervisor against tini-static.

Runs, interleaved in one process, the supervisor starting a no-op session
launcher (package audit off) and tini-static starting the same launcher, and
reports the median wall time of each, their ratio, and the supervisor's peak
resident set size. Goal: ratio at most 1.3 and peak RSS under 4 MiB.

usage: bench/startup_bench.py [--runs N] [--supervisor PATH]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROFILE = b'{"context":{"id":"bench","username":"","project":"1234abcd"}}'


RSS_RUN = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
  pid_t pid = fork();
  if (pid == 0) { execv(argv[1], argv + 1); _exit(127); }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  printf("%ld\n", ru.ru_maxrss);
  return 0;
}
"""


def build_c(tmp, name, source, out):
    src = os.path.join(tmp, name + ".c")
    with open(src, "w") as f:
        f.write(source)
    subprocess.run(["cc", "-O2", "-static", "-o", out, src], check=True)


def run_once(argv, env):
    """Returns (seconds, peak RSS in KiB) of one run, input fed from a pipe."""
    r, w = os.pipe()
    os.write(w, PROFILE)
    os.close(w)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, r, 0)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(r)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s exited with %s" % (argv[0], status))
    return elapsed, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--supervisor", default="build/supervisor")
    args = parser.parse_args()
    tini = shutil.which("tini-static")
    if tini is None:
        sys.exit("tini-static not found (Debian package tini)")

    with tempfile.TemporaryDirectory() as tmp:
        sup = os.path.join(tmp, "supervisor")
        launcher = os.path.join(tmp, "vexhost-launcher")
        shutil.copy(args.supervisor, sup)
        # A static no-op launcher, so both sides start the same cheap child,
        # and a static runner that reports its child's peak RSS (measuring
        # from Python would count the interpreter's pages in the child
        # before exec).
        build_c(tmp, "noop", "int main(void) { return 0; }", launcher)
        rss_run = os.path.join(tmp, "rss_run")
        build_c(tmp, "rss_run", RSS_RUN, rss_run)
        env = {"PATH": "/usr/bin:/bin"}
        cases = {
            "supervisor": [sup],
            "tini-static": [tini, "-s", "--", launcher],
        }
        times = {name: [] for name in cases}
        for _ in range(10):  # warm the page cache
            for argv in cases.values():
                run_once(argv, env)
        for _ in range(args.runs):
            for name, argv in cases.items():
                t, _ = run_once(argv, env)
                times[name].append(t)
        rss = [int(subprocess.run([rss_run, sup], input=PROFILE, env=env, check=True,
                                  capture_output=True).stdout) for _ in range(20)]

    med = {name: statistics.median(v) * 1e3 for name, v in times.items()}
    print("runs per program:        %d" % args.runs)
    for name in cases:
        print("median wall %-12s %.3f ms" % (name + ":", med[name]))
    print("ratio supervisor/tini:   %.2f (goal <= 1.3)" % (med["supervisor"] / med["tini-static"]))
    print("supervisor peak RSS:     %.2f MiB (goal < 4 MiB)" % (max(rss) / 1024))


if __name__ == "__main__":
    main()
