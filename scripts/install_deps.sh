#!/usr/bin/env bash
# Installs the Debian packages that a set-up command needs:
#
#   scripts/install_deps.sh [example|release|all]     (default: all)
#
#   example   building the program and running scripts/example.sh: the
#             compiler and build tools, the libraries, GoogleTest (the build
#             configures the tests), git (the commit in --version), Python
#             and R
#   release   example's and what scripts/release.sh packs and checks with:
#             rpm for rpmbuild, lintian, man-db for the manual page
#   all       release's and the rest of the test suite: clang and its
#             sanitizer runtimes, the R packages and Python modules of the
#             tests, curl, tini and dumb-init (the start-up benchmark's peers)
#
# Idempotent and quiet when everything is already there.
set -euo pipefail
. "$(dirname "$0")/steps.sh"

example=(
  build-essential g++ cmake ninja-build git
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libboost-dev libssl-dev libre2-dev
  python3 python3-venv r-base-core
)
release=(rpm lintian man-db)
rest=(
  clang file openssl curl tini dumb-init
  r-recommended r-cran-jsonlite
  python3-pip python3-requests
)

set_name=${1:-all}
case "$set_name" in
  example) packages=("${example[@]}") ;;
  release) packages=("${example[@]}" "${release[@]}") ;;
  all) packages=("${example[@]}" "${release[@]}" "${rest[@]}") ;;
  *)
    echo "usage: $0 [example|release|all]" >&2
    exit 2
    ;;
esac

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
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "$updated" ]; then
    step "updating the package lists (apt-get update)" $sudo apt-get update -q
    updated=1
  fi
  step "installing ${#missing[@]} packages: ${missing[*]}" \
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}"
if [ "$set_name" = all ]; then
  # The sanitizer runtimes come in a package per clang version: take the one
  # of the clang just installed.
  clang_major=$(clang++ -dumpversion | cut -d. -f1)
  install_missing "libclang-rt-${clang_major}-dev"
fi
