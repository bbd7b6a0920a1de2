#!/usr/bin/env bash
# A long credential refresh run: a job refreshing its AWS, Databricks and
# Snowflake files every 50 ms for SECONDS (default 60) while a reader opens
# them in a loop. Fails when the reader finds a file missing or short, or
# when the descriptors or memory after the run differ from those after the
# first refresh; prints the refresh and read counts and both figures.
# The test suite runs the same test for 3 s.
#
#   scripts/refresh_soak.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build}
if [ ! -x "$build/tests/fault_injection_test" ]; then
  scripts/install_deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ >/dev/null
fi
ninja -C "$build" tests/fault_injection_test >/dev/null
REFRESH_SOAK_SECONDS=$seconds "$build/tests/fault_injection_test" --gtest_filter='RefreshSoakTest.*'
