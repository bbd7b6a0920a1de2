#!/usr/bin/env bash
# Builds the supervisor and runs one interactive session against the bundled
# protocol test server, with the example launcher placed next to the binary.
# Prints what the launcher received, the supervisor's exit status
# (EXAMPLE_EXIT_STATUS sets the launcher's) and the requests the server saw.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ >/dev/null
ninja -C build supervisor >/dev/null

dir=$PWD/build/example
rm -rf "$dir"
mkdir -p "$dir"
cp build/supervisor examples/vexhost-launcher "$dir/"

# The server stops when this script ends (its standard input closes).
coproc server { exec python3 tools/rpc_test_server.py --unix "$dir/rpc.socket" --record "$dir/requests.jsonl" --exit-with-stdin; }
read -r ready <&"${server[0]}"
echo "test server: $ready"

set +e
QZ_SERVER_RPC_SOCKET_PATH="$dir/rpc.socket" QZ_SESSION_RPC_COOKIE=example-cookie \
  "$dir/supervisor" --log-level=debug --working-dir=/tmp < examples/session.json
status=$?
set -e
echo "supervisor exited with status $status"
echo "requests the test server received: $(wc -l < "$dir/requests.jsonl" 2>/dev/null || echo 0)"
