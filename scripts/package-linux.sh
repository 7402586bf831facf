#!/usr/bin/env bash
# Builds the Debian package of the native Linux flavour,
# BUILD/zanto-sorvane_VERSION_ARCH.deb, from the Release build of the program
# alone: dpkg-shlibdeps names the libraries' packages, dpkg-gencontrol writes
# the control file, dpkg-deb builds it. ZANTO_DEB_VERSION builds the same tree
# under another version (the upgrade test's earlier package).
# scripts/package-linux.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
build=${1:-build}
source scripts/linux-program.sh
scripts/setup.sh --package

version=$(sed -nE 's/.*kAgentVersion = "([^"]+)".*/\1/p' src/core/constants.cpp)
deb_version=${ZANTO_DEB_VERSION:-$version}
arch=$(dpkg --print-architecture)
# The notes of a release and its AppStream entry are written with it.
changelog_version=$(dpkg-parsechangelog -l packaging/linux/changelog -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "packaging/linux/changelog starts with $changelog_version, the program is $version: add its entry" >&2
  exit 1
fi
if ! grep -q "<release version=\"$version\"" packaging/linux/veltra.zanto.sorvane.metainfo.xml; then
  echo "packaging/linux/veltra.zanto.sorvane.metainfo.xml has no release $version: add it" >&2
  exit 1
fi
# Every date in the package is the release's, so the same tree gives the same file.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/linux/changelog -S Timestamp)

release_build "$build"

# The layout dpkg-shlibdeps and dpkg-gencontrol expect: debian/control and
# debian/changelog beside debian/PACKAGE, the package's tree.
work=$build/deb
root=$work/debian/zanto-sorvane
doc=$root/usr/share/doc/zanto-sorvane
rm -rf "$work"
install -d "$work/debian" "$root/DEBIAN" "$doc" "$root/usr/share/metainfo"
cp packaging/linux/control packaging/linux/changelog "$work/debian/"
install_program_files "$build" "$root" /usr/bin /usr/share /usr/share/man
install -m 0644 packaging/linux/veltra.zanto.sorvane.metainfo.xml "$root/usr/share/metainfo/"
install -m 0644 packaging/linux/copyright "$doc/copyright"
gzip -9n <packaging/linux/changelog >"$doc/changelog.gz"
gzip -9n "$root/usr/share/man/man1/$program_name.1"
(
  cd "$work"
  dpkg-shlibdeps -Tdebian/substvars "debian/zanto-sorvane/usr/bin/$program_name"
  dpkg-gencontrol -v"$deb_version" -pzanto-sorvane -Pdebian/zanto-sorvane
)
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$root/DEBIAN/md5sums"
find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

deb=$build/zanto-sorvane_${deb_version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "== $deb ($(du -k "$deb" | cut -f1) KiB)"
