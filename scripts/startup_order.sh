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

nm --defined-only -n -S "$sup" >"$work/symbols"
python3 - "$work/symbols" "$work/session.trace" "$work/job.trace" >"$src/supervisor/startup.order" <<'PY'
import bisect
import sys

# Function symbols (text, weak, indirect). Of several names at one address
# any one places the code; the same one is taken whatever the layout (with
# a size before without, global before local, then by name), so that the
# file changes only when the code does. An address belongs to the sized
# symbol around it, else to the nearest symbol without a size below it (the
# start-up files' helpers have none); a marker that the linker defines never
# claims the code of a function that starts at the same place.
sized, sizeless = {}, {}
with open(sys.argv[1]) as f:
    for line in f:
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tTwWi" and int(parts[1], 16) > 0:
            addr, size = int(parts[0], 16), int(parts[1], 16)
            key = (parts[2].islower(), parts[3], size)
            if addr not in sized or key < sized[addr]:
                sized[addr] = key
        elif len(parts) == 3 and parts[1] in "tTwWi":
            addr, key = int(parts[0], 16), (parts[1].islower(), parts[2])
            if addr not in sizeless or key < sizeless[addr]:
                sizeless[addr] = key
for addr in sized:
    sizeless.pop(addr, None)
starts = sorted(sized)
ends = [a + sized[a][2] for a in starts]
loose = sorted(sizeless)


def name_of(addr):
    i = bisect.bisect_right(starts, addr) - 1
    if i >= 0 and addr < ends[i]:
        return sized[starts[i]][1]
    j = bisect.bisect_right(loose, addr) - 1
    if j >= 0 and (i < 0 or loose[j] >= ends[i]):
        return sizeless[loose[j]][1]
    return None


seen = set()
for trace in sys.argv[2:]:
    with open(trace) as f:
        for line in f:
            name = name_of(int(line, 16))
            if name is None or name in seen:
                continue
            seen.add(name)
            print(name)
PY
echo "startup_order: $(wc -l <"$src/supervisor/startup.order") symbols in supervisor/startup.order"
