#!/usr/bin/env bash
# Builds the supervisor and runs one interactive session with the example
# launcher placed next to the binary. Prints what the launcher received and
# the supervisor's exit status (EXAMPLE_EXIT_STATUS sets the launcher's).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ >/dev/null
ninja -C build supervisor >/dev/null

dir=build/example
rm -rf "$dir"
mkdir -p "$dir"
cp build/supervisor examples/vexhost-launcher "$dir/"

set +e
"$dir/supervisor" --log-level=debug --working-dir=/tmp < examples/session.json
status=$?
set -e
echo "supervisor exited with status $status"
