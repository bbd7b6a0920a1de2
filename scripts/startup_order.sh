#!/usr/bin/env bash
# Writes supervisor/startup.order, the order in which the linker lays out the
# functions of the supervisor (lld's --symbol-ordering-file), from one traced
# start of each of the two paths the server starts it for:
#
#   scripts/startup_order.sh [BUILD_DIR]        (default: build)
#
# BUILD_DIR must hold a static release build (build/supervisor and the no-op
# launcher of bench/). The script single-steps the supervisor under
# scripts/text_trace.cc through a session whose launcher is the no-op
# launcher and through the trivial job /bin/true, maps every instruction it
# ran to the function symbol around it and writes the symbols, session first,
# each once, in the order they first ran. Code that runs together then shares
# pages, and a start faults in a few pages instead of dozens spread over the
# whole text.
#
# The file only steers the layout: a symbol the program no longer has is
# skipped by the linker, and a function that is new since the last run is
# merely placed with the rest. Run it again after changes to the start-up
# path (a stale order costs some page faults, never correctness).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath -m "${1:-build}")
sup=$build/supervisor
launcher=$build/supervisor_module/noop_launcher
ninja -C "$build" supervisor noop_launcher >/dev/null
[ -x "$sup" ] && [ -x "$launcher" ] || { echo "startup_order: no $sup or $launcher" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -O2 -o "$work/text_trace" scripts/text_trace.cc

# The layout the benchmark uses: the launcher next to the program, a home
# and a server socket for the job (bound, never listened on: the trivial job
# does not call).
cp "$sup" "$work/supervisor"
cp "$launcher" "$work/vexhost-launcher"
mkdir "$work/home"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/rpc.sock"

echo '{"context":{"id":"order","username":"","project":"1234abcd"}}' |
  env -i PATH=/usr/bin:/bin "$work/text_trace" "$work/session.trace" "$work/supervisor" >/dev/null
printf '%s' '{"context": {"id": "order", "username": "", "project": "f468a750"}, "executablePath": "/bin/true", '\
'"config": {"args": [], "environment": {"PATH": "/usr/bin:/bin", "HOME": "'"$work/home"'", "LANG": "C"}}}' |
  env -i PATH=/usr/bin:/bin HOME="$work/home" LANG=C QZ_SESSION_RPC_COOKIE=order \
    QZ_SERVER_RPC_SOCKET_PATH="$work/rpc.sock" "$work/text_trace" "$work/job.trace" "$work/supervisor" >/dev/null

nm --defined-only -n "$sup" >"$work/symbols"
python3 - "$work/symbols" "$work/session.trace" "$work/job.trace" >"$src/supervisor/startup.order" <<'PY'
import bisect
import sys

starts, names = [], []
with open(sys.argv[1]) as f:
    for line in f:
        parts = line.split()
        # Function symbols only (text, weak, indirect); sizes come from the
        # next symbol's start.
        if len(parts) == 3 and parts[1] in "tTwWi":
            addr = int(parts[0], 16)
            if starts and starts[-1] == addr:
                continue  # an alias of the symbol before: one name is enough
            starts.append(addr)
            names.append(parts[2])

seen = set()
for trace in sys.argv[2:]:
    with open(trace) as f:
        for line in f:
            i = bisect.bisect_right(starts, int(line, 16)) - 1
            if i < 0 or names[i] in seen:
                continue
            seen.add(names[i])
            print(names[i])
PY
echo "startup_order: $(wc -l <"$src/supervisor/startup.order") symbols in supervisor/startup.order"
