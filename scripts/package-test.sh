#!/usr/bin/env bash
# The Debian package's life on a clean Debian 12, as root: lintian, then in a
# fresh minimal tree of Debian's own packages (debootstrap, kept as a tarball
# in ZANTO_PACKAGE_TEST_CACHE for a week, the downloaded packages beside it):
# a fresh install by apt as the README says, the program run, a purge; an
# install of an earlier version built from the same tree, the upgrade to this
# one, a purge that leaves the tree as it was before.
# scripts/package-test.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root (debootstrap, chroot)" >&2
  exit 1
fi
scripts/setup.sh --package-test
t0=$SECONDS
version=$(sed -nE 's/.*kAgentVersion = "([^"]+)".*/\1/p' src/core/constants.cpp)
arch=$(dpkg --print-architecture)
new=$build/zanto-sorvane_${version}_${arch}.deb
# The earlier version: the same tree with the last number one lower.
old_version=${version%.*}.$((${version##*.} - 1))
old=$build/zanto-sorvane_${old_version}_${arch}.deb
[ -f "$new" ] || scripts/package-linux.sh "$build"
ZANTO_DEB_VERSION=$old_version scripts/package-linux.sh "$build" >/dev/null

echo "== lintian $new"
lintian --fail-on error,warning --display-info --pedantic "$new" 2>&1 |
  { grep -v 'running with root privileges' || true; }
echo "== lintian: no error, no warning"

cache=${ZANTO_PACKAGE_TEST_CACHE:-/var/cache/zanto-package-test}
mirror=http://deb.debian.org/debian
base=$cache/bookworm-minbase.tar
mkdir -p "$cache/archives/partial"
# One run at a time on the machine: they share the tarball and the downloads.
exec 8>"$cache/lock"
flock 8
tree=$(mktemp -d "$build/package-test.XXXXXX")
tree=$(realpath "$tree")
cleanup() {
  for m in var/cache/apt/archives proc; do
    mountpoint -q "$tree/$m" && umount -l "$tree/$m"
  done
  rm -rf --one-file-system "$tree"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "$(find "$base" -mtime -7 2>/dev/null)" ]; then
  echo "== debootstrap bookworm (minbase) into $base"
  debootstrap --variant=minbase bookworm "$tree" "$mirror" >"$build/package-test-debootstrap.log" 2>&1 ||
    { tail -20 "$build/package-test-debootstrap.log"; exit 1; }
  tar -C "$tree" -cf "$base.new" . && mv "$base.new" "$base"
  rm -rf --one-file-system "$tree" && mkdir "$tree"
fi
tar -C "$tree" -xf "$base"
cat >"$tree/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$tree/etc/resolv.conf"
# No service starts inside the tree.
printf '#!/bin/sh\nexit 101\n' >"$tree/usr/sbin/policy-rc.d"
chmod 755 "$tree/usr/sbin/policy-rc.d"
mount -t proc proc "$tree/proc"
mount --bind "$cache/archives" "$tree/var/cache/apt/archives"
cp "$new" "$old" "$tree/tmp/"

in_tree() { chroot "$tree" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }
apt_get() { in_tree apt-get -y -q -o Dpkg::Use-Pty=0 -o APT::Sandbox::User=root --no-install-recommends "$@" >>"$build/package-test-apt.log" 2>&1 || { tail -30 "$build/package-test-apt.log"; exit 1; }; }
# Every path of the tree but the ones apt, dpkg and the logs keep changing.
snapshot() {
  in_tree find / -xdev \( -path /proc -o -path /tmp -o -path /run -o -path /var/cache \
    -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \) -prune -o -print | LC_ALL=C sort
}
installed_version() { in_tree dpkg-query -W -f='${Status} ${Version}' zanto-sorvane 2>/dev/null || true; }
expect() {  # WHAT ACTUAL WANTED
  if [ "$2" != "$3" ]; then
    echo "package-test: $1: $2 (expected $3)" >&2
    exit 1
  fi
  echo "   $1: ${2:-none}"
}
# What the package holds is there and the program runs with what its Depends brought.
check_installed() {  # VERSION
  expect "installed" "$(installed_version)" "install ok installed $1"
  while read -r path; do
    [ -e "$tree$path" ] || { echo "package-test: $path missing" >&2; exit 1; }
  done < <(dpkg-deb -c "$new" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}')
  expect "program" "$(in_tree zanto_sorvane-linux -version)" "$version linux $arch"
  expect "broken packages" "$(in_tree dpkg --audit)" ""
}
check_purged() {
  expect "after purge" "$(installed_version)" ""
  while read -r path; do
    [ ! -e "$tree$path" ] || { echo "package-test: $path left after purge" >&2; exit 1; }
  done < <(dpkg-deb -c "$new" | awk '{sub(/^\./, "", $6); print $6}' | grep -E '/zanto|veltra')
}

: >"$build/package-test-apt.log"
apt_get update
echo "== fresh install: apt-get install ./$(basename "$new")"
apt_get install "/tmp/$(basename "$new")"
check_installed "$version"
# The agent serves its local port in a clean system, with no desktop session.
served=$(unshare -n sh -c '
  ip link set lo up
  chroot "$1" env -i HOME=/root PATH=/usr/bin:/bin zanto_sorvane-linux -background >/dev/null 2>&1 &
  agent=$!
  for i in $(seq 50); do
    reply=$(curl -s --max-time 1 http://127.0.0.1:47960/v1/gui-health) && break
    sleep 0.2
  done
  kill -TERM $agent; wait $agent 2>/dev/null
  echo "$reply"' sh "$tree")
expect "agent" "$served" "{\"ok\":true,\"version\":\"$version\"}"
apt_get purge zanto-sorvane
check_purged

before=$(snapshot)
echo "== upgrade: $old_version, then $version"
apt_get install "/tmp/$(basename "$old")"
expect "installed" "$(installed_version)" "install ok installed $old_version"
apt_get install "/tmp/$(basename "$new")"
check_installed "$version"
apt_get purge zanto-sorvane
check_purged
expect "paths changed by install, upgrade and purge" "$(diff <(echo "$before") <(snapshot) || true)" ""
echo "== package-test passed in $((SECONDS - t0)) s"
