#!/usr/bin/env bash
# Package enumeration through the inspection module against the bare
# commands it runs, side by side in one run.
#
#   bench/inspector_bench.sh [ROUNDS]      (default 10)
#
# Makes a virtual environment that also sees the system's Python packages,
# then, ROUNDS times, alternately
#   1. runs bench/inspector_bench.cc: EnumeratePackages over /usr/bin/R and
#      the environment's python, timed inside the process, and
#   2. runs the same two listing commands directly from this script: R with
#      the module's own listing expression and arguments, and
#      "python -m pip list --format json --verbose ..." with pip's arguments,
# and prints the best and the median of each and the module's overhead beyond
# the interpreters' own time ((module - bare) / bare, on the medians).
#
# BUILD_DIR (default: build) is configured as a release build when it does
# not exist yet; the inspector_bench target is built in it.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-10}
build=${BUILD_DIR:-build}
R=${R:-/usr/bin/R}
[ -x "$R" ] || { echo "inspector_bench.sh: no R at $R" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" inspector_bench >/dev/null
bench="$build/inspector/inspector_bench"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
/usr/bin/python3 -m venv --system-site-packages "$tmp/venv" >/dev/null
py="$tmp/venv/bin/python"
expr=$("$bench" --print-r-expression)

now_ns() { date +%s%N; }
bare_round() {
  local t0 t1
  t0=$(now_ns)
  (cd / && "$R" -e "$expr" --no-echo --no-restore --no-save --no-init-file --no-site-file >"$tmp/r.out" 2>&1)
  (cd / && "$py" -m pip list --format json --verbose --disable-pip-version-check --no-cache-dir \
    >"$tmp/pip.out" 2>&1)
  t1=$(now_ns)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", (b - a) / 1e6}'
}

: >"$tmp/module"
: >"$tmp/bare"
for i in $(seq "$rounds"); do
  line=$("$bench" "r:$R" "python:$py")
  echo "${line#module_ms=}" | cut -d' ' -f1 >>"$tmp/module"
  bare_round >>"$tmp/bare"
  [ "$i" = 1 ] && summary=$line
done
rpkgs=$(grep -c $'\x1f' "$tmp/r.out")
pypkgs=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$tmp/pip.out")

stats() { sort -n "$1" | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "best %.1f ms, median %.1f ms", a[1], m}'; }
median() { sort -n "$1" | awk '{a[NR]=$1} END {print (NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2}'; }

echo "interpreters: $R ($rpkgs R packages), $py ($pypkgs Python packages)"
echo "first module run: $summary"
echo "module (EnumeratePackages): $(stats "$tmp/module")"
echo "bare commands:              $(stats "$tmp/bare")"
m=$(median "$tmp/module")
b=$(median "$tmp/bare")
echo "overhead: $(awk -v m="$m" -v b="$b" 'BEGIN {printf "%.2f", 100 * (m - b) / b}') % of the bare commands' time (goal: under 5 %)"
