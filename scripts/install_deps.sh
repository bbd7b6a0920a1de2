#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks (tini and
# dumb-init are the start-up benchmark's peers) and the release (git for the
# commit, rpm for rpmbuild) need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential g++ clang cmake ninja-build file
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libboost-dev libssl-dev openssl
  python3 curl tini dumb-init
  libre2-dev
  r-base-core r-recommended r-cran-jsonlite
  python3-pip python3-venv python3-requests
  git rpm
)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
updated=""

install_missing() {  # install_missing PACKAGE...: installs those not yet installed
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "$updated" ]; then
    $sudo apt-get update -qq >/dev/null
    updated=1
  fi
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_missing "${packages[@]}"
# The sanitizer runtimes come in a package per clang version: take the one of
# the clang just installed.
clang_major=$(clang++ -dumpversion | cut -d. -f1)
install_missing "libclang-rt-${clang_major}-dev"
