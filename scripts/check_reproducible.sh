#!/usr/bin/env bash
# Checks that the release artifacts depend only on the commit: clones the
# HEAD commit twice into temporary directories of different names and
# depths, makes the release in each (scripts/release.sh) one after the other,
# with another umask, time zone and build-tree location the second time, and
# compares their SHA256SUMS. Only committed changes are checked.
#
#   scripts/check_reproducible.sh        (JOBS sets ninja -j)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
commit=$(git rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/supervisor-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

release_in() {  # release_in CHECKOUT BUILD_DIR: the release of the commit, built in BUILD_DIR
  git clone --quiet --no-checkout "$PWD" "$1"
  git -C "$1" checkout --quiet --detach "$commit"
  "$1/scripts/release.sh" "$2" >/dev/null
}

echo "== first build (commit $commit)"
release_in "$work/a/src" "$work/a/src/build"
echo "== second build"
(
  umask 077
  export TZ=Pacific/Kiritimati
  release_in "$work/second-checkout/of/the/tree" "$work/elsewhere/build-two"
)

first=$work/a/src/build/release/SHA256SUMS
second=$work/elsewhere/build-two/release/SHA256SUMS
cat "$first"
if ! diff -u "$first" "$second"; then
  echo "the two builds differ (first above, the differences below)" >&2
  exit 1
fi
echo "reproducible: both builds gave the same artifacts"
