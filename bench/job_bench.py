#!/usr/bin/env python3
"""Cost of the supervisor around a trivial ad-hoc job.

Runs, interleaved, the supervisor running the job "/bin/true" (no audit, no
credentials, the bundled test server answering on a Unix socket) and
"bash -l -c /bin/true" started directly with the same environment, and
reports the median wall time of each and their ratio. Goal: the supervisor
adds at most 20% to bash's own start (ratio at most 1.2).

usage: bench/job_bench.py [--runs N] [--supervisor PATH]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_once(argv, env, stdin_bytes):
    """Returns the wall time of one run in seconds; the run must succeed."""
    start = time.perf_counter()
    p = subprocess.run(argv, input=stdin_bytes, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"job_bench: {argv[0]} exited {p.returncode}: {p.stderr.decode(errors='replace')}")
    return elapsed


def start_server(tmp):
    sock = os.path.join(tmp, "rpc.sock")
    server = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tools", "rpc_test_server.py"), "--unix", sock,
         "--record", os.path.join(tmp, "record.jsonl"), "--exit-with-stdin"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = server.stdout.readline().decode()
    if not line.startswith("ready"):
        sys.exit("job_bench: the test server did not start")
    return server, sock


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--supervisor", default=os.path.join(ROOT, "build", "supervisor"))
    args = ap.parse_args()
    if not os.access(args.supervisor, os.X_OK):
        sys.exit(f"job_bench: no supervisor at {args.supervisor} (build it first)")

    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")  # no start-up files of the machine's user
        os.mkdir(home)
        server, sock = start_server(tmp)
        try:
            job_env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C"}
            profile = json.dumps({
                "context": {"id": "bench", "username": "", "project": "f468a750"},
                "executablePath": "/bin/true",
                "config": {"args": [], "environment": job_env},
            }).encode()
            sup_env = dict(job_env, QZ_SESSION_RPC_COOKIE="bench-cookie", QZ_SERVER_RPC_SOCKET_PATH=sock)
            sup = ([args.supervisor], sup_env, profile)
            bash = (["/bin/bash", "-l", "-c", "/bin/true"], dict(job_env, PWD=home), b"")

            for argv, env, data in (sup, bash):  # warm the page cache
                run_once(argv, env, data)
            times = {"supervisor": [], "bash": []}
            for _ in range(args.runs):
                times["supervisor"].append(run_once(*sup))
                times["bash"].append(run_once(*bash))
        finally:
            server.stdin.close()
            server.wait(timeout=10)

    med_sup = statistics.median(times["supervisor"])
    med_bash = statistics.median(times["bash"])
    ratio = med_sup / med_bash
    print(f"{args.runs} runs each, interleaved")
    print(f"supervisor job /bin/true   median {med_sup * 1000:8.3f} ms")
    print(f"bash -l -c /bin/true       median {med_bash * 1000:8.3f} ms")
    print(f"ratio supervisor/bash      {ratio:.3f}  (goal <= 1.20: {'met' if ratio <= 1.2 else 'NOT met'})")
    return 0 if ratio <= 1.2 else 1


if __name__ == "__main__":
    sys.exit(main())
