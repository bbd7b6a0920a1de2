#!/usr/bin/env bash
# Makes the release artifacts from the g++ release build:
#
#   scripts/release.sh [BUILD_DIR]        (default: build; JOBS sets ninja -j)
#
# configures BUILD_DIR when it has not been configured yet, builds the
# program there and writes into BUILD_DIR/release:
#   supervisor                        the stripped static program
#   supervisor.debug                  its debug information (same build id;
#                                     the program names it in .gnu_debuglink)
#   tolvane-supervisor_V_ARCH.deb     installs /usr/lib/tolvane-server/bin/supervisor
#   tolvane-supervisor-V-1.ARCH.rpm   the same for rpm-based systems
#   tolvane-supervisor-V-linux-ARCH.tar.gz   program, README, LICENSE, THIRD-PARTY-NOTICES
#   SHA256SUMS                        of all of the above
#
# Every artifact depends only on the commit: times come from
# SOURCE_DATE_EPOCH (default: the time of the HEAD commit), owners are root,
# archives are sorted, and the build leaves no path of this machine in the
# program. scripts/check_reproducible.sh checks that.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
scripts/install_deps.sh

build=$(realpath -m "${1:-build}")
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_CXX_FLAGS=-Werror >/dev/null
fi
ninja -C "$build" -j "${JOBS:-$(nproc)}" supervisor >/dev/null

die() {
  echo "release: $*" >&2
  exit 1
}

# Only a static release build with the installation paths of the server
# ships: a sanitizer or test-root configuration would install a program
# that looks for everything in the wrong place.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache_value CMAKE_BUILD_TYPE)" = RelWithDebInfo ] || die "$build is not a RelWithDebInfo build"
for setting in SERVER_INSTALL_DIR=/usr/lib/tolvane-server LAUNCHER_BIN_DIR=/usr/lib/tolvane-server/bin \
  IMAGE_VOLUMES_DIR=/usr/lib/ktq-image-volumes SUPERVISOR_SANITIZE=OFF SUPERVISOR_TSAN=OFF SUPERVISOR_STATIC=ON; do
  [ "$(cache_value "${setting%%=*}")" = "${setting#*=}" ] || die "$build does not have $setting"
done

name=tolvane-supervisor
version=$(head -n 1 VERSION)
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

# The program without debug information, which goes to a file of its own
# that debuggers find by the build id or by the debug link.
objcopy --only-keep-debug "$build/supervisor" "$out/supervisor.debug"
objcopy --strip-all --add-gnu-debuglink="$out/supervisor.debug" "$build/supervisor" "$out/supervisor"
chmod 0644 "$out/supervisor.debug"
chmod 0755 "$out/supervisor"

# Staged trees: fixed modes and times, whatever the umask and clock were.
stamp() { find "$1" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +; }

# The tarball.
tar_dir=$stage/tar/$name-$version
mkdir -p "$tar_dir"
install -m 0755 "$out/supervisor" "$tar_dir/supervisor"
install -m 0644 README.md LICENSE THIRD-PARTY-NOTICES "$tar_dir/"
stamp "$stage/tar"
tar_name=$name-$version-linux-$rpm_arch.tar.gz
tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -C "$stage/tar" -cf - "$name-$version" | gzip -9 -n >"$out/$tar_name"

# The .deb, built by dpkg-deb, which sorts the tree, stamps the archive
# members with SOURCE_DATE_EPOCH and gives every file to root.
deb_root=$stage/deb
install -D -m 0755 "$out/supervisor" "$deb_root/usr/lib/tolvane-server/bin/supervisor"
install -D -m 0644 LICENSE "$deb_root/usr/share/doc/$name/copyright"
install -m 0644 THIRD-PARTY-NOTICES "$deb_root/usr/share/doc/$name/"
# KiB per file, rounded up, and one per directory, as dpkg-gencontrol counts
# (the directories' own sizes depend on the file system).
installed_size=$(find "$deb_root" -mindepth 1 \( -type f -printf '%s\n' -o -printf '0\n' \) |
  awk '{ n += ($1 == 0) ? 1 : int(($1 + 1023) / 1024) } END { print n }')
mkdir -p "$deb_root/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$deb_arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  packaging/deb/control.in >"$deb_root/DEBIAN/control"
chmod 0644 "$deb_root/DEBIAN/control"
stamp "$deb_root"
deb_name=${name}_${version}_${deb_arch}.deb
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$deb_root" "$out/$deb_name" >/dev/null

# The .rpm. Build host and build time are fixed, file times are clamped to
# SOURCE_DATE_EPOCH, and the payload compressor runs single-threaded.
rpm_files=$stage/rpm-files
mkdir -p "$rpm_files" "$stage/rpm/tmp"
install -m 0755 "$out/supervisor" "$rpm_files/supervisor"
install -m 0644 LICENSE THIRD-PARTY-NOTICES "$rpm_files/"
stamp "$rpm_files"
rpmbuild -bb --quiet --target "$rpm_arch" \
  --define "_topdir $stage/rpm" \
  --define "_tmppath $stage/rpm/tmp" \
  --define "_rpmdir $out" \
  --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
  --define "pkg_version $version" \
  --define "stage $rpm_files" \
  --define "_buildhost reproducible" \
  --define "use_source_date_epoch_as_buildtime 1" \
  --define "clamp_mtime_to_source_date_epoch 1" \
  --define "_binary_payload w9.xzdio" \
  packaging/rpm/$name.rpmbuild >/dev/null
rpm_name=$name-$version-1.$rpm_arch.rpm
[ -f "$out/$rpm_name" ] || die "rpmbuild did not make $rpm_name"

(cd "$out" && sha256sum supervisor supervisor.debug "$deb_name" "$rpm_name" "$tar_name" >SHA256SUMS)
rm -rf "$stage"
echo "release $version (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) in $out:"
cat "$out/SHA256SUMS"
