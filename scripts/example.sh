#!/usr/bin/env bash
# Shows the whole program against the bundled protocol test server:
#
# 1. an interactive session with the package audit on (KTQ_PACKAGE_AUDIT=1 in
#    the launch profile), a small R library and a Python virtual environment
#    made here, and the example launcher next to the binary;
# 2. an ad-hoc job (project id f468a750) with AWS, Databricks and Snowflake
#    credentials and both halves of the audit: the environment summary of its
#    Python and a file that the job writes into $AUDIT_DETAILS_PATH.
#
# Then prints what the server received and both exit statuses
# (EXAMPLE_EXIT_STATUS sets the launcher's). It uses the test-root build of
# the program, whose installation paths lie under build/testroot, and keeps
# everything else it makes in build/example: nothing is written outside the
# build tree.
#
# Each step is announced on one line; a step that fails shows its command's
# output (the compiler's error) and stops the script. It installs only what
# it needs (scripts/install_deps.sh example); scripts/test.sh installs the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
scripts/install_deps.sh example
if [ ! -f build/CMakeCache.txt ]; then
  step "configuring the g++ build in build/" \
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
fi
step "building the test-root program (ninja -C build supervisor_testroot; a first build takes a few minutes)" \
  ninja -C build -j "${JOBS:-$(nproc)}" supervisor_testroot

testroot=$(sed -n 's/^SUPERVISOR_TESTROOT:INTERNAL=//p' build/CMakeCache.txt)
dir=$PWD/build/example
rm -rf "$dir"
mkdir -p "$dir/tmp" "$dir/home" "$dir/work"
# R, pip and the job keep their scratch files here too.
export TMPDIR=$dir/tmp
cp build/supervisor_module/supervisor_testroot "$dir/supervisor"
cp examples/vexhost-launcher "$dir/"
# The package audit runs the Python environment finder from the server's
# installation tree; the test-root build looks for it under build/testroot.
install -D -m 0755 inspector/pet/testdata/stand_in_pet.py \
  "$testroot/usr/lib/tolvane-server/bin/meridane-server/bundled/extensions/meridane-python/python-env-tools/pet"

echo "== making an R library and a Python virtual environment in $dir"
home=$dir/home
rlib=$dir/rlib
pkg=$dir/src/examplepkg
mkdir -p "$pkg/R" "$rlib"
printf 'Package: examplepkg\nVersion: 1.2.3\nTitle: Example\nDescription: An example package.\nLicense: MIT\nAuthor: a\nMaintainer: a <a@example.com>\n' >"$pkg/DESCRIPTION"
echo 'export(hello)' >"$pkg/NAMESPACE"
echo 'hello <- function() "hello"' >"$pkg/R/hello.R"
step "installing the example R package into $rlib" R CMD INSTALL --no-test-load -l "$rlib" "$pkg"
venv=$home/venv
step "making the Python virtual environment $venv" python3 -m venv --system-site-packages --without-pip "$venv"
site=$(echo "$venv"/lib/python3*/site-packages)
mkdir -p "$site/examplemod-2.0.dist-info"
printf 'Metadata-Version: 2.1\nName: examplemod\nVersion: 2.0\n' >"$site/examplemod-2.0.dist-info/METADATA"
# The server leases the two locations made here; the machine's own libraries
# are offered in the claim but not scanned.
python3 -c 'import json, sys; print(json.dumps({"leased_locations": sys.argv[1:]}))' "$rlib" "$site" >"$dir/scenario.json"

# The server stops when this script ends (its standard input closes).
coproc server {
  exec python3 tools/rpc_test_server.py --unix "$dir/rpc.socket" --record "$dir/requests.jsonl" \
    --scenario "$dir/scenario.json" --exit-with-stdin
}
read -r ready <&"${server[0]}"
echo "test server: $ready"
server_env=(QZ_SERVER_RPC_SOCKET_PATH="$dir/rpc.socket" QZ_SESSION_RPC_COOKIE=example-cookie)
requests() { wc -l <"$dir/requests.jsonl" 2>/dev/null || echo 0; }

echo
echo "== interactive session with the package audit"
set +e
env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$home" TMPDIR="$TMPDIR" R_LIBS="$rlib" \
  "${server_env[@]}" EXAMPLE_EXIT_STATUS="${EXAMPLE_EXIT_STATUS:-0}" \
  "$dir/supervisor" --log-level=info < examples/session.json
session_status=$?
set -e
session_requests=$(requests)

echo
echo "== ad-hoc job with managed credentials and the audit"
job_profile=$dir/job.json
python3 - "$venv/bin/python" "$home" "$TMPDIR" >"$job_profile" <<'PY'
import json, sys
python, home, tmp = sys.argv[1:]
code = ("import sys; open(sys.argv[1], 'w').write('rows: 42' + chr(10)); "
        "print('job: wrote', sys.argv[1])")
print(json.dumps({
    "context": {"id": "example-job", "username": "", "project": "f468a750"},
    "executablePath": python,
    "config": {"args": ["-c", code, "$AUDIT_DETAILS_PATH/result.txt"],
               "environment": {"HOME": home, "TMPDIR": tmp, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}},
}))
PY
set +e
env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$home" TMPDIR="$TMPDIR" KTQ_AUDITED_JOB_ID=example-job-1 \
  "${server_env[@]}" \
  "$dir/supervisor" --log-level=info --working-dir="$dir/work" --runtime-dir="$dir/runtime" \
  --aws-role-arn=arn:aws:iam::123456789012:role/example --aws-role-session-name=example \
  --databricks-instance=https://example.cloud.databricks.com \
  --snowflake-account=example-account --snowflake-role=ANALYST \
  --audit-details-environment --audit-details-user-defined < "$job_profile"
job_status=$?
set -e
echo "credential files the job got in $dir/runtime: $(cd "$dir/runtime" && ls | tr '\n' ' ')"

echo
echo "== what the test server received"
echo "session ($session_requests requests):"
python3 examples/summarize_requests.py "$dir/requests.jsonl" 1 "$session_requests" | tail -n +2
echo "job ($(($(requests) - session_requests)) requests):"
python3 examples/summarize_requests.py "$dir/requests.jsonl" $((session_requests + 1)) | tail -n +2
echo
echo "session exited with status $session_status"
echo "job exited with status $job_status"
