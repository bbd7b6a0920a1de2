#!/usr/bin/env python3
"""Many supervisors at once against one test server.

Starts N supervisors together (default 200) against one bundled test server on
a Unix socket: half are interactive sessions with the package audit (the
example launcher beside a copy of the test-root build, exiting with a status
of its own), half are audited ad-hoc jobs with the AWS, Databricks and
Snowflake credentials and both audit options, each exiting with a status of
its own. Then it checks that

  * every supervisor exited with the status its launcher or job chose;
  * every expected request reached the server exactly once (the server's
    --record): each job's /id_token, two /oauth_token (Databricks and
    Snowflake) and one /audited_jobs_details with its job id; each session's
    start-phase /claim_package_scan;
  * no temporary directory or file is left in the shared TMPDIR and no
    credential temporary file in any runtime directory;

and prints the wall time, the server's request count and the slowest start
(the longest time from starting a supervisor to its launcher or job running).

    bench/load_test.py [--supervisors N] [--build DIR] [--backlog N]

It uses the build's `supervisor` and `supervisor_testroot` (default build/).
Exit status 0 when every check holds. Only loopback and Unix sockets.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "tools", "rpc_test_server.py")

# Records when it ran and ends with its own status.
LAUNCHER = """#!/bin/sh
date +%s.%N > "$LOAD_STARTED"
cat > /dev/null
exit "$LOAD_EXIT"
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--supervisors", type=int, default=200, help="how many to start together (default 200)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build directory")
    parser.add_argument("--backlog", type=int, default=128, help="the server's listen queue (default 128)")
    parser.add_argument("--timeout", type=float, default=300, help="seconds before a supervisor counts as hung")
    args = parser.parse_args()
    n = args.supervisors
    sessions, jobs = n // 2, n - n // 2
    supervisor = os.path.join(args.build, "supervisor")
    testroot = os.path.join(args.build, "supervisor_module", "supervisor_testroot")
    for exe in (supervisor, testroot):
        if not os.access(exe, os.X_OK):
            sys.exit("load_test: %s is not built" % exe)

    work = tempfile.mkdtemp(prefix="supervisor_load.")
    os.chmod(work, 0o755)
    server = None
    try:
        tmp = os.path.join(work, "tmp")
        home = os.path.join(work, "home")
        bindir = os.path.join(work, "bin")
        for d in (tmp, home, bindir, os.path.join(work, "started"), os.path.join(work, "runtime")):
            os.makedirs(d)
        shutil.copy(testroot, os.path.join(bindir, "supervisor"))
        with open(os.path.join(bindir, "vexhost-launcher"), "w") as f:
            f.write(LAUNCHER)
        os.chmod(os.path.join(bindir, "vexhost-launcher"), 0o755)

        sock = os.path.join(work, "rpc.sock")
        record = os.path.join(work, "record.jsonl")
        server = subprocess.Popen([sys.executable, SERVER, "--unix", sock, "--record", record,
                                   "--backlog", str(args.backlog), "--exit-with-stdin"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not server.stdout.readline().startswith("ready"):
            sys.exit("load_test: the test server did not start")

        base_env = {"PATH": "/usr/bin:/bin", "LANG": "C", "HOME": home, "TMPDIR": tmp,
                    "QZ_SESSION_RPC_COOKIE": "load-cookie", "QZ_SERVER_RPC_SOCKET_PATH": sock}
        runs = []  # (kind, index, popen, started_at, expected status)
        t0 = time.monotonic()
        for i in range(n):
            session = i < sessions
            status = i % 7
            started_file = os.path.join(work, "started", str(i))
            env = dict(base_env, LOAD_STARTED=started_file, LOAD_EXIT=str(status))
            if session:
                profile = {"context": {"id": "load-s%d" % i, "username": "", "project": "1234abcd"},
                           "config": {"environment": {"KTQ_PACKAGE_AUDIT": "1", "HOME": home}}}
                argv = [os.path.join(bindir, "supervisor")]
            else:
                env["KTQ_AUDITED_JOB_ID"] = "load-job-%d" % i
                profile = {"context": {"id": "load-j%d" % i, "username": "", "project": "f468a750"},
                           "executablePath": "date +%%s.%%N > %s; exit %d" % (started_file, status),
                           "config": {"args": [], "environment": {"HOME": home}}}
                argv = [supervisor, "--aws-role-arn=arn:load:role/r", "--databricks-instance=https://dbc.example",
                        "--snowflake-account=acme", "--audit-details-environment",
                        "--audit-details-user-defined", "--runtime-dir=" + os.path.join(work, "runtime", str(i))]
            p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            runs.append(("session" if session else "job", i, p, time.time(), status, json.dumps(profile)))
        # Feed every profile only once all are started, so that they run together.
        for _, _, p, _, _, profile in runs:
            try:
                p.stdin.write(profile.encode())
                p.stdin.close()
            except BrokenPipeError:
                pass
            p.stdin = None

        problems = []
        deadline = time.monotonic() + args.timeout
        errs = {}
        for kind, i, p, _, status, _ in runs:
            try:
                _, err = p.communicate(timeout=max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
                problems.append("%s %d hung" % (kind, i))
            errs[i] = err.decode(errors="replace")
            if p.returncode != status:
                problems.append("%s %d exited %d, wanted %d: %s" % (kind, i, p.returncode, status, errs[i][-400:]))
        wall = time.monotonic() - t0

        slowest = 0.0
        for kind, i, _, started_at, _, _ in runs:
            try:
                with open(os.path.join(work, "started", str(i))) as f:
                    slowest = max(slowest, float(f.read()) - started_at)
            except (OSError, ValueError):
                problems.append("%s %d: its launcher or job never ran" % (kind, i))

        server.stdin.close()
        server.wait(30)
        server = None
        with open(record) as f:
            records = [json.loads(line) for line in f if line.strip()]
        counts = {}
        for r in records:
            body = r.get("json") or {}
            params = body.get("params") or [None]
            key = r["path"]
            if key == "/audited_jobs_details" and isinstance(params[0], dict):
                key += " " + str(params[0].get("audited_job_id"))
            elif key == "/oauth_token":
                key += " " + str(params[0])
            elif key in ("/claim_package_scan", "/package_scan") and isinstance(params[0], dict):
                key += " %s %s" % (params[0].get("session"), params[0].get("phase"))
            counts[key] = counts.get(key, 0) + 1
        for kind, i, _, _, _, _ in runs:
            if kind == "job":
                want = ["/audited_jobs_details load-job-%d" % i]
                for key in want:
                    if counts.get(key) != 1:
                        problems.append("job %d: %s arrived %d times" % (i, key, counts.get(key, 0)))
        # Token calls carry no job id: count them in all.
        per_job = {"/id_token": 1, "/oauth_token https://dbc.example/oidc": 1}
        for key, each in per_job.items():
            if counts.get(key, 0) != each * jobs:
                problems.append("%s arrived %d times, wanted %d" % (key, counts.get(key, 0), each * jobs))
        snowflake = sum(v for k, v in counts.items() if k.startswith("/oauth_token ") and "dbc.example" not in k)
        if snowflake != jobs:
            problems.append("Snowflake /oauth_token arrived %d times, wanted %d" % (snowflake, jobs))
        for kind, i, _, _, _, _ in runs:
            key = "/claim_package_scan load-s%d session-start" % i
            if kind == "session" and counts.get(key) != 1:
                problems.append("session %d: %s arrived %d times" % (i, key, counts.get(key, 0)))
        claims = sum(v for k, v in counts.items() if k.startswith("/claim_package_scan ") and "session-start" in k)
        dup = [k for k, v in counts.items() if k.startswith(("/claim_package_scan ", "/package_scan ")) and v != 1]
        if dup:
            problems.append("scan requests sent more than once: %s" % dup[:5])

        left = os.listdir(tmp)
        if left:
            problems.append("left in TMPDIR: %s" % left[:10])
        for i in range(n):
            rd = os.path.join(work, "runtime", str(i))
            if os.path.isdir(rd):
                stray = [x for x in os.listdir(rd) if ".tmp-" in x]
                if stray:
                    problems.append("job %d left %s" % (i, stray))

        print("supervisors: %d (%d sessions with the package audit, %d audited jobs with credentials)"
              % (n, sessions, jobs))
        print("wall time: %.2f s" % wall)
        print("server requests: %d (start-phase claims: %d)" % (len(records), claims))
        print("slowest start: %.3f s" % slowest)
        retried = sum(1 for e in errs.values() if "RPC connect to a busy server needed retries" in e)
        print("supervisors whose connect waited for a full listen queue: %d" % retried)
        for p in problems:
            print("FAIL: " + p, file=sys.stderr)
        return 1 if problems else 0
    finally:
        if server is not None:
            server.send_signal(signal.SIGTERM)
            server.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
