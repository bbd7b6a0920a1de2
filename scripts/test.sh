#!/usr/bin/env bash
# Builds and runs the whole test suite: the release build with g++ (the
# shipped static binary), a clang++ build, and the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh

jobs=$(nproc)
common=(-G Ninja -DCMAKE_CXX_FLAGS=-Werror)

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" "${common[@]}" "$@" >/dev/null
  ninja -C "$dir" -j "$jobs" >/dev/null
}

suite() {  # suite DIR: run every test of a build
  echo "== ctest in $1"
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 300
}

echo "== g++ release build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
for bin in build/supervisor build/rpc/rpc_bench; do
  file "$bin" | grep -q 'statically linked' || { echo "$bin is not statically linked" >&2; exit 1; }
done
suite build

echo "== clang++ build"
build build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++

echo "== ASan + UBSan build"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DSUPERVISOR_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 suite build-asan

echo "== TSan build"
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSUPERVISOR_TSAN=ON -DCMAKE_CXX_COMPILER=clang++
TSAN_OPTIONS=halt_on_error=1 suite build-tsan
