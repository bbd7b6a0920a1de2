#!/usr/bin/env bash
# RPC client throughput over the Unix socket, side by side with curl.
#
#   bench/rpc_bench.sh [COUNT]        (default 1000)
#
# Starts tools/rpc_test_server.py on a Unix socket, then, ROUNDS times (default
# 3), sends COUNT sequential "/package_scan" calls with a 200-location body
#   1. through the RPC client (bench/rpc_bench.cc, one client, kept-alive
#      connection), and
#   2. through one curl --unix-socket invocation, the same request bytes
#      chained COUNT times with --next,
# and prints requests per second of each, the client-side CPU time per request
# and the ratio client/curl (best round of each). Both talk to the same Python
# server, which is the slower end: the wall-clock figures measure the pair,
# the CPU figures the client alone.
#
# BUILD_DIR (default: build) is configured as a release build when it does not
# exist yet; the rpc_bench target is built in it.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-1000}
rounds=${ROUNDS:-3}
build=${BUILD_DIR:-build}
command -v curl >/dev/null || { echo "rpc_bench.sh: curl is not installed" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" rpc_bench >/dev/null
bench="$build/rpc/rpc_bench"

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

sock="$tmp/rpc.sock"
python3 tools/rpc_test_server.py --unix "$sock" >"$tmp/ready" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$tmp/ready" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$tmp/ready" || { echo "rpc_bench.sh: the test server did not start" >&2; exit 1; }

# The exact envelope the client sends, for curl to send too.
"$bench" --socket "$sock" --count 1 --dump-body "$tmp/body.json" >/dev/null
args=()
for ((i = 0; i < count; i++)); do
  [ "$i" -gt 0 ] && args+=(--next)
  args+=(--unix-socket "$sock" -s -o /dev/null -w '%{http_code}\n'
         -H "X-QZ-Session-Server-RPC-Cookie: bench-cookie" -H "Content-Type:" -H "Expect:"
         --data-binary "@$tmp/body.json" http://localhost/package_scan)
done

# Runs a command in this shell and prints "WALL CPU" in seconds; CPU is the
# user + system time of the programs it waited for (not the server's).
measure() {
  local t0 t1 c0 c1 stat="/proc/$BASHPID/stat"
  t0=$(date +%s.%N)
  c0=$(awk '{print $16 + $17}' "$stat")
  "$@"
  t1=$(date +%s.%N)
  c1=$(awk '{print $16 + $17}' "$stat")
  awk -v a="$t0" -v b="$t1" -v c="$c0" -v d="$c1" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.6f %.6f\n", b - a, (d - c) / hz }'
}

run_client() { "$bench" --socket "$sock" --count "$count" >"$tmp/client.out"; }
run_curl() {
  curl "${args[@]}" >"$tmp/codes"
  local ok
  ok=$(grep -c '^200$' "$tmp/codes" || true)
  [ "$ok" -eq "$count" ] || { echo "rpc_bench.sh: curl got $ok of $count 200 replies" >&2; exit 1; }
}

printf '%s calls of /package_scan, %s bytes each, %s rounds\n' "$count" "$(wc -c <"$tmp/body.json")" "$rounds"
printf '%-7s %-8s %10s %10s %14s\n' round client seconds req/s "cpu ms/req"
best_client=0
best_curl=0
for ((r = 1; r <= rounds; r++)); do
  for who in client curl; do
    measure "run_$who" >"$tmp/measure"
    read -r wall cpu <"$tmp/measure"
    rps=$(awk -v n="$count" -v w="$wall" 'BEGIN { printf "%.1f", n / w }')
    cpu_ms=$(awk -v n="$count" -v c="$cpu" 'BEGIN { printf "%.3f", 1000 * c / n }')
    printf '%-7s %-8s %10.3f %10s %14s\n' "$r" "$who" "$wall" "$rps" "$cpu_ms"
    if [ "$who" = client ]; then
      best_client=$(awk -v a="$best_client" -v b="$rps" 'BEGIN { print (b > a ? b : a) }')
    else
      best_curl=$(awk -v a="$best_curl" -v b="$rps" 'BEGIN { print (b > a ? b : a) }')
    fi
  done
done
printf 'best: client %s req/s, curl %s req/s, ratio client/curl %s\n' "$best_client" "$best_curl" \
  "$(awk -v a="$best_client" -v b="$best_curl" 'BEGIN { printf "%.2f", a / b }')"
