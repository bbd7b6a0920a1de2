#!/usr/bin/env bash
# Builds and runs the whole test suite: the release build with g++ (the
# shipped static binary), the release artifacts made from that build and
# checked as installed, a clang++ build, and the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
# The tests of threads, timers and child processes then run repeatedly under
# both sanitizers, so that a race shows up here rather than once in a while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh

jobs=$(nproc)
common=(-G Ninja -DCMAKE_CXX_FLAGS=-Werror)
# Suites whose tests exercise threads, timers, signals or children.
repeat_tests='(^|/)(Context|Event|Task|Process|LookPath|ChildRunner|TerminationWatch[A-Za-z]*|Reaper|Transport|TransportConnectRetry|Concurrency|Credentials|RunCommand|SharedStorage|SessionProject|PackageScanner|ScanPhases|LogGate|Enumerate|Parallel|DirFingerprint)Test\.'
# Repeats scale with the cores: each round of the repeated tests costs about
# the same CPU time (under TSan about 45 s of a 2-core machine), so fewer than
# 8 cores get one round per core (2 on 2 cores keeps the whole run within 30
# minutes there) and 8 or more cores the full 20. REPEAT_COUNT overrides.
cores=$(nproc)
repeat_count=${REPEAT_COUNT:-$((cores >= 8 ? 20 : cores))}
timings=()

build() {  # build DIR [cmake args...]: configure and build, showing the output only on failure
  local dir=$1
  shift
  local log
  log=$(mktemp)
  if ! { cmake -S . -B "$dir" "${common[@]}" "$@" && ninja -C "$dir" -j "$jobs"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "build in $dir failed" >&2
    exit 1
  fi
  rm -f "$log"
}

phase() {  # phase NAME COMMAND...: runs a phase and keeps its wall time for the summary
  local name=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$(printf '%-32s %4d s' "$name" $((SECONDS - start)))")
}

suite() {  # suite DIR: run every test of a build
  echo "== ctest in $1"
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 300
}

repeat() {  # repeat DIR: the concurrency tests, again and again; the failures' output when one fails
  echo "== ctest in $1, concurrency tests $repeat_count times"
  local log
  log=$(mktemp)
  if ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 300 -R "$repeat_tests" \
    --repeat "until-fail:$repeat_count" >"$log" 2>&1; then
    tail -n 3 "$log"
    rm -f "$log"
  else
    grep -v -E '^ +Start |Passed +[0-9.]+ sec' "$log" >&2
    rm -f "$log"
    return 1
  fi
}

check_release() {  # check_release DIR: checksums, the .deb installed in a scratch root and checked by lintian, the manual page, the .rpm's and tarball's files
  local dir=$1 root bin version deb lint man_err
  (cd "$dir" && sha256sum --quiet --strict -c SHA256SUMS) || { echo "checksums do not match SHA256SUMS" >&2; return 1; }
  root=$(mktemp -d)
  deb=$(echo "$dir"/tolvane-supervisor_*.deb)
  dpkg -x "$deb" "$root/deb"
  bin=$root/deb/usr/lib/tolvane-server/bin/supervisor
  version=$(head -n 1 VERSION)
  "$bin" --version | grep -Eqx "supervisor $version \(commit ([0-9a-f]{12}|unknown)\) static" ||
    { echo "installed --version: $("$bin" --version)" >&2; return 1; }
  [ "$("$bin" --print-platform)" = "$(build/supervisor --print-platform)" ] ||
    { echo "installed --print-platform differs" >&2; return 1; }
  # The debug file is the program's, and only the program goes to /usr/lib
  # (no example launcher that sessions would pick up).
  [ "$(readelf -n "$bin" | grep 'Build ID')" = "$(readelf -n "$dir/supervisor.debug" | grep 'Build ID')" ] ||
    { echo "supervisor.debug has another build id" >&2; return 1; }
  [ "$(find "$root/deb/usr/lib" -type f)" = "$bin" ] || { echo "unexpected files in the .deb" >&2; return 1; }
  # Errors and warnings fail; the overrides file gives each accepted one its reason.
  if command -v lintian >/dev/null; then
    lint=$(lintian --fail-on error,warning "$deb" 2>&1) || { printf 'lintian on %s:\n%s\n' "$deb" "$lint" >&2; return 1; }
  else
    echo "lintian is not installed: the .deb is not checked by it (scripts/install_deps.sh installs it)"
  fi
  # The page renders without a warning at the width of a terminal.
  man_err=$(MANWIDTH=80 man --warnings -l "$root/deb/usr/share/man/man1/supervisor.1.gz" 2>&1 >/dev/null) &&
    [ -z "$man_err" ] || { printf 'man --warnings on supervisor.1:\n%s\n' "$man_err" >&2; return 1; }
  # The .rpm owns the directories it creates; the program is still its only file under /usr/lib.
  [ "$(rpm -qlp "$dir"/tolvane-supervisor-*.rpm | grep '^/usr/lib/')" = "$(printf '%s\n' /usr/lib/tolvane-server \
    /usr/lib/tolvane-server/bin /usr/lib/tolvane-server/bin/supervisor)" ] ||
    { echo "unexpected files or directories in the .rpm: $(rpm -qlp "$dir"/tolvane-supervisor-*.rpm | tr '\n' ' ')" >&2; return 1; }
  [ "$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$dir"/tolvane-supervisor-*.rpm | grep ' /usr/lib/' |
    grep -c '^d')" = 2 ] || { echo "the .rpm's /usr/lib directories are not directories" >&2; return 1; }
  rpm -qlp "$dir"/tolvane-supervisor-*.rpm | grep -qx /usr/share/man/man1/supervisor.1.gz ||
    { echo "the .rpm has no manual page" >&2; return 1; }
  tar -xzf "$dir"/tolvane-supervisor-*.tar.gz -C "$root"
  cmp -s "$root"/tolvane-supervisor-"$version"*/supervisor "$bin" || { echo "the tarball holds another program" >&2; return 1; }
  rm -rf "$root"
  echo "release artifacts in $dir: checksums match, the installed program runs, lintian and man are content"
}

echo "== g++ release build"
phase "g++ build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
for bin in build/supervisor build/rpc/rpc_bench build/inspector/inspector_bench; do
  file "$bin" | grep -q 'statically linked' || { echo "$bin is not statically linked" >&2; exit 1; }
done
phase "g++ suite" suite build

echo "== many supervisors at once (bench/load_test.py runs 200)"
phase "load test, 20 supervisors" python3 bench/load_test.py --supervisors 20

echo "== release artifacts from the g++ build"
# A work tree's changes make a VERSION-dirty release; CI's clean clone makes the real one.
phase "release artifacts" scripts/release.sh --allow-dirty build >/dev/null
check_release build/release

# The plain clang++ build checks clang's warnings on the optimised static
# program. On a machine of fewer than 4 cores it is left out to keep the run
# within 30 minutes: the TSan build below compiles the same sources with
# clang++ at the same optimisation and -Werror, and runs the whole suite.
if [ "$cores" -ge 4 ]; then
  echo "== clang++ build"
  phase "clang++ build" build build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
  phase "clang++ suite" suite build-clang
else
  echo "== clang++ build left out on $cores cores (the TSan build is clang++ too)"
fi

echo "== ASan + UBSan build"
phase "ASan build" build build-asan -DCMAKE_BUILD_TYPE=Debug -DSUPERVISOR_SANITIZE=ON -DSUPERVISOR_LIBFUZZER=ON \
  -DCMAKE_CXX_COMPILER=clang++
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
phase "ASan suite" suite build-asan
phase "ASan repeats x$repeat_count" repeat build-asan
echo "== fuzz targets on their seeds, ${FUZZ_SECONDS:-5} s each (a long run: README, Fuzzing)"
phase "fuzz targets" env FUZZ_BUILD=build-asan scripts/fuzz.sh

echo "== TSan build"
phase "TSan build" build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSUPERVISOR_TSAN=ON -DCMAKE_CXX_COMPILER=clang++
export TSAN_OPTIONS=halt_on_error=1
phase "TSan suite" suite build-tsan
phase "TSan repeats x$repeat_count" repeat build-tsan

echo "== phases on $cores cores"
printf '%s\n' "${timings[@]}"
