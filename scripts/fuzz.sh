#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) into build-fuzz and
# runs each for a while on its seed corpus, several at a time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target comes from the argument, else FUZZ_SECONDS, else 5;
# FUZZ_JOBS targets run at once (default 4, at most the cores).
#
# FUZZ_BUILD names another clang build configured with
# -DSUPERVISOR_LIBFUZZER=ON (the test command passes its ASan build): the
# targets are built and run there without a build of their own. Only the
# targets' own code is coverage-instrumented in such a build, so it suits a
# short run; a long run wants the default build-fuzz, instrumented throughout. New inputs go to
# build-fuzz/corpus/TARGET, never into the seed corpus in the tree; a failing
# input is saved as build-fuzz/artifacts/TARGET/crash-* (or timeout-*,
# oom-*) and the script fails, printing the target's log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-5}
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores < 4 ? cores : 4))}
build=${FUZZ_BUILD:-build-fuzz}

log=$(mktemp)
# The configure step writes the list of targets that the build then makes.
if [[ -n ${FUZZ_BUILD:-} ]]; then
  configure=(cmake -S . -B "$build" -DSUPERVISOR_LIBFUZZER=ON)
else
  configure=(cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
    -DSUPERVISOR_SANITIZE=ON -DSUPERVISOR_LIBFUZZER=ON -DCMAKE_CXX_FLAGS="-Werror -fsanitize=fuzzer-no-link")
fi
if ! { "${configure[@]}" && ninja -C "$build" -j "$cores" $(<"$build/fuzz/targets.txt"); } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "fuzz build failed" >&2
  exit 1
fi
rm -f "$log"
mapfile -t all <"$build/fuzz/targets.txt"

targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all[@]}")

run() {  # run TARGET: fuzz it for $seconds on its seeds; its log in build-fuzz/logs
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  # -timeout: no reader may take seconds on one small input.
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
}

failed=()
pids=()
names=()
for t in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  run "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || echo '?')
    echo "ok   $t: $execs inputs in ${seconds}s"
  else
    echo "FAIL $t (log: $build/logs/$t.log)" >&2
    tail -n 40 "$build/logs/$t.log" >&2
    failed+=("$t")
  fi
done
[[ ${#failed[@]} -eq 0 ]] || { echo "fuzz targets failed: ${failed[*]}" >&2; exit 1; }
