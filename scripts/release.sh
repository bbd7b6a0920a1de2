#!/usr/bin/env bash
# Makes the release artifacts from the g++ release build:
#
#   scripts/release.sh [--allow-dirty] [BUILD_DIR]   (default: build; JOBS sets ninja -j)
#
# configures BUILD_DIR when it has not been configured yet, builds the
# program there and writes into BUILD_DIR/release:
#   supervisor                        the stripped static program
#   supervisor.debug                  its debug information (same build id;
#                                     the program names it in .gnu_debuglink)
#   tolvane-supervisor_V_ARCH.deb     installs /usr/lib/tolvane-server/bin/supervisor,
#                                     the manual page supervisor(1) and the
#                                     documentation in /usr/share/doc/tolvane-supervisor
#   tolvane-supervisor-V-1.ARCH.rpm   the same for rpm-based systems
#   tolvane-supervisor-V-linux-ARCH.tar.gz   program, manual page, README,
#                                     operators' guide, LICENSE, THIRD-PARTY-NOTICES
#   BUILD-INFO                        the build's compiler, tools and the
#                                     versions of the libraries linked in
#   SHA256SUMS                        of all of the above
#
# A work tree whose tracked files have uncommitted changes is refused: its
# artifacts would carry the HEAD commit's name. --allow-dirty builds it all
# the same and marks the version V-dirty (V+dirty inside the packages, whose
# formats keep "-" for the package revision).
#
# Every artifact depends only on the commit: times come from
# SOURCE_DATE_EPOCH (default: the time of the HEAD commit), owners are root,
# archives are sorted, and the build leaves no path of this machine in the
# program. scripts/check_reproducible.sh checks that.
#
# Each step is announced on one line; one that fails shows its command's
# output (the compiler's error included).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
. scripts/steps.sh

allow_dirty=""
if [ "${1:-}" = --allow-dirty ]; then
  allow_dirty=1
  shift
fi
case "${1:-}" in
  -*)
    echo "usage: $0 [--allow-dirty] [BUILD_DIR]" >&2
    exit 2
    ;;
esac

die() {
  echo "release: $*" >&2
  exit 1
}

name=tolvane-supervisor
version=$(head -n 1 VERSION)
# Only tracked files count: the build reads no file that git does not track
# unless a tracked one names it, and build trees may lie inside the checkout.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1 &&
  [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  [ -n "$allow_dirty" ] ||
    die "the work tree has uncommitted changes (git status): commit them, or pass --allow-dirty for a $version-dirty release"
  version=$version-dirty
  echo "-- the work tree has uncommitted changes: version $version"
fi
# Debian and rpm versions keep "-" for the package revision.
pkg_version=${version//-/+}
changelog_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' packaging/deb/changelog)
[ "$changelog_version" = "${pkg_version%+dirty}" ] ||
  die "packaging/deb/changelog starts with version $changelog_version, VERSION says ${pkg_version%+dirty}: add an entry for it"

scripts/install_deps.sh release

build=$(realpath -m "${1:-build}")
if [ ! -f "$build/CMakeCache.txt" ]; then
  step "configuring the g++ release build in $build" \
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_CXX_FLAGS=-Werror
fi
step "building the program (ninja -C $build supervisor)" ninja -C "$build" -j "${JOBS:-$(nproc)}" supervisor

# Only a static release build with the installation paths of the server
# ships: a sanitizer or test-root configuration would install a program
# that looks for everything in the wrong place.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache_value CMAKE_BUILD_TYPE)" = RelWithDebInfo ] || die "$build is not a RelWithDebInfo build"
for setting in SERVER_INSTALL_DIR=/usr/lib/tolvane-server LAUNCHER_BIN_DIR=/usr/lib/tolvane-server/bin \
  IMAGE_VOLUMES_DIR=/usr/lib/ktq-image-volumes SUPERVISOR_SANITIZE=OFF SUPERVISOR_TSAN=OFF SUPERVISOR_STATIC=ON; do
  [ "$(cache_value "${setting%%=*}")" = "${setting#*=}" ] || die "$build does not have $setting"
done

"$build/supervisor" --version | grep -q " static$" || die "$build/supervisor is not linked statically"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) ||
    die "no git history here: set SOURCE_DATE_EPOCH to the release's time"
fi
export SOURCE_DATE_EPOCH
case "$(uname -m)" in
  x86_64) deb_arch=amd64 rpm_arch=x86_64 ;;
  aarch64) deb_arch=arm64 rpm_arch=aarch64 ;;
  *) die "no package architecture for $(uname -m)" ;;
esac

out=$build/release
stage=$build/release-stage
rm -rf "$out" "$stage"
mkdir -p "$out" "$stage"
umask 022
echo "-- packing release $version"

# The program without debug information, which goes to a file of its own
# that debuggers find by the build id or by the debug link.
objcopy --only-keep-debug "$build/supervisor" "$out/supervisor.debug"
objcopy --strip-all --add-gnu-debuglink="$out/supervisor.debug" "$build/supervisor" "$out/supervisor"
chmod 0644 "$out/supervisor.debug"
chmod 0755 "$out/supervisor"

# Staged trees: fixed modes and times, whatever the umask and clock were.
stamp() { find "$1" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +; }

# The manual page, compressed as both package formats keep it, and the
# documents every artifact carries.
gzip -9 -n <supervisor/supervisor.1 >"$stage/supervisor.1.gz"
docs=(README.md docs/operating.md LICENSE THIRD-PARTY-NOTICES)

# The tarball.
tar_dir=$stage/tar/$name-$version
mkdir -p "$tar_dir"
install -m 0755 "$out/supervisor" "$tar_dir/supervisor"
install -m 0644 supervisor/supervisor.1 "${docs[@]}" "$tar_dir/"
stamp "$stage/tar"
tar_name=$name-$version-linux-$rpm_arch.tar.gz
tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -C "$stage/tar" -cf - "$name-$version" | gzip -9 -n >"$out/$tar_name"

# The .deb, built by dpkg-deb, which sorts the tree, stamps the archive
# members with SOURCE_DATE_EPOCH and gives every file to root.
deb_root=$stage/deb
deb_doc=$deb_root/usr/share/doc/$name
install -D -m 0755 "$out/supervisor" "$deb_root/usr/lib/tolvane-server/bin/supervisor"
install -D -m 0644 "$stage/supervisor.1.gz" "$deb_root/usr/share/man/man1/supervisor.1.gz"
install -D -m 0644 packaging/deb/copyright "$deb_doc/copyright"
install -m 0644 README.md docs/operating.md THIRD-PARTY-NOTICES "$deb_doc/"
install -D -m 0644 packaging/deb/lintian-overrides "$deb_root/usr/share/lintian/overrides/$name"
# A native package's changelog; a dirty build gets an entry of its own on top.
maintainer=$(sed -n 's/^Maintainer: //p' packaging/deb/control.in)
{
  if [ "$pkg_version" != "${pkg_version%+dirty}" ]; then
    printf '%s (%s) UNRELEASED; urgency=medium\n\n' "$name" "$pkg_version"
    printf '  * Built from a work tree with uncommitted changes.\n\n'
    printf ' -- %s  %s\n\n' "$maintainer" "$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
  fi
  cat packaging/deb/changelog
} | gzip -9 -n >"$deb_doc/changelog.gz"
chmod 0644 "$deb_doc/changelog.gz"
# KiB per file, rounded up, and one per directory, as dpkg-gencontrol counts
# (the directories' own sizes depend on the file system).
installed_size=$(find "$deb_root" -mindepth 1 \( -type f -printf '%s\n' -o -printf '0\n' \) |
  awk '{ n += ($1 == 0) ? 1 : int(($1 + 1023) / 1024) } END { print n }')
mkdir -p "$deb_root/DEBIAN"
sed -e "s/@VERSION@/$pkg_version/" -e "s/@ARCH@/$deb_arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  packaging/deb/control.in >"$deb_root/DEBIAN/control"
(cd "$deb_root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$deb_root/DEBIAN/md5sums"
chmod 0644 "$deb_root/DEBIAN/control" "$deb_root/DEBIAN/md5sums"
stamp "$deb_root"
deb_name=${name}_${pkg_version}_${deb_arch}.deb
step "building $deb_name" dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$deb_root" "$out/$deb_name"

# The .rpm. Build host and build time are fixed, file times are clamped to
# SOURCE_DATE_EPOCH, and the payload compressor runs single-threaded.
rpm_files=$stage/rpm-files
mkdir -p "$rpm_files" "$stage/rpm/tmp"
install -m 0755 "$out/supervisor" "$rpm_files/supervisor"
install -m 0644 "$stage/supervisor.1.gz" "${docs[@]}" "$rpm_files/"
stamp "$rpm_files"
rpm_name=$name-$pkg_version-1.$rpm_arch.rpm
step "building $rpm_name" rpmbuild -bb --quiet --target "$rpm_arch" \
  --define "_topdir $stage/rpm" \
  --define "_tmppath $stage/rpm/tmp" \
  --define "_rpmdir $out" \
  --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
  --define "pkg_version $pkg_version" \
  --define "stage $rpm_files" \
  --define "_buildhost reproducible" \
  --define "use_source_date_epoch_as_buildtime 1" \
  --define "clamp_mtime_to_source_date_epoch 1" \
  --define "_binary_payload w9.xzdio" \
  packaging/rpm/$name.rpmbuild
[ -f "$out/$rpm_name" ] || die "rpmbuild did not make $rpm_name"

# What a rebuild elsewhere needs to match: the compiler, the tools that
# shaped the artifacts and the Debian packages of every static library and
# header library in the program.
cache_path() { cache_value "$1" | sed 's/;.*//'; }
cxx=$(cache_path CMAKE_CXX_COMPILER)
package_of() {  # package_of FILE: the installed Debian package that holds FILE, with its version
  local pkg
  pkg=$(dpkg-query -S "$(realpath "$1")" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  [ -n "$pkg" ] || pkg=$(dpkg-query -S "$1" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  if [ -n "$pkg" ]; then
    dpkg-query -W -f='${Package} ${Version}' "$pkg"
  else
    echo "(not from a Debian package)"
  fi
}
{
  echo "release: $name $version"
  echo "commit: $(git -C "$src" rev-parse HEAD 2>/dev/null || echo unknown)"
  echo "SOURCE_DATE_EPOCH: $SOURCE_DATE_EPOCH"
  echo "program: $("$build/supervisor" --version)"
  echo "build system: $(. /etc/os-release && echo "$PRETTY_NAME") $(uname -m)"
  echo "compiler: $("$cxx" --version | head -n 1) ($(package_of "$cxx"))"
  echo "linker: $(ld --version | head -n 1) ($(package_of "$(command -v ld)"))"
  for tool in cmake ninja objcopy dpkg-deb rpmbuild; do
    echo "$tool: $(package_of "$(command -v "$tool")")"
  done
  echo "static libraries:"
  for lib in libc.a libm.a libpthread.a libstdc++.a libgcc.a libgcc_eh.a; do
    echo "  $lib: $(package_of "$("$cxx" -print-file-name="$lib")")"
  done
  for var in OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY RE2_STATIC_LIBRARY; do
    lib=$(cache_path "$var")
    echo "  $(basename "$lib"): $(package_of "$lib")"
  done
  echo "header libraries:"
  echo "  nlohmann/json.hpp: $(package_of /usr/include/nlohmann/json.hpp)"
  echo "  boost/version.hpp: $(package_of "$(cache_path Boost_INCLUDE_DIR)/boost/version.hpp")"
} >"$out/BUILD-INFO"

(cd "$out" && sha256sum supervisor supervisor.debug "$deb_name" "$rpm_name" "$tar_name" BUILD-INFO >SHA256SUMS)
rm -rf "$stage"
echo "release $version (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) in $out:"
cat "$out/SHA256SUMS"
