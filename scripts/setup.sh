#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need; with --bench,
# also what the benchmarks compare against and measure with (nginx-light,
# wrk, linux-perf). The native Linux flavour for users needs much less:
# --program installs only what building it and running it take (make
# install-linux), --package what building its Debian package takes (make
# package-linux), --package-test what the package's install test in a
# Debian tree of its own takes (make package-test).
# Idempotent: a second run on a ready machine installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}

# What building zanto_sorvane-linux takes: the compiler, the libraries'
# -dev packages (GDBus for udisks2 and notifications, libsecret) and
# dpkg-dev for Debian's build flags.
program_build=(
  g++ make cmake pkg-config dpkg-dev
  libssl-dev libcurl4-openssl-dev libidn2-dev libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libglib2.0-dev libsecret-1-dev
)
# What it runs with besides its libraries: sticks through udisks2 (exFAT
# made by exfatprogs), dialogs, the opener; and a Secret Service below.
program_run=(udisks2 exfatprogs zenity xdg-utils)
# The Debian packages that serve the Secret Service; gnome-keyring where none is there.
secret_services=(gnome-keyring libkf5wallet-bin keepassxc)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

packages=(
  build-essential cmake make pkg-config git iproute2
  g++ clang-format clang-16 libclang-rt-16-dev ccache
  libssl-dev libcurl4-openssl-dev libidn2-dev
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev
  # {fmt} for the simulated Mac (tools/macsim); the agent does without.
  libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs npm
  chromium
  strace
  # The native Linux flavour: GDBus (udisks2, notifications) and libsecret to
  # build; the real desktop services its tests start, and their tools.
  libglib2.0-dev libsecret-1-dev
  dbus udev udisks2 exfatprogs exfat-fuse gnome-keyring libsecret-tools
  xvfb zenity xdotool x11-apps imagemagick python3-gi xdg-utils
  # The autostart entry is checked as GLib launches it and as the desktop
  # entry rules read it; the Debian package and launcher entries as the
  # tests check them.
  libglib2.0-bin desktop-file-utils dpkg-dev lintian appstream
  # A normal user's desktop session for its tests: openbox (XDG autostart
  # through python3-xdg), dunst, lxpolkit and polkitd, xfce4-panel (a
  # status-notifier tray), dbus-run-session's kin.
  openbox python3-xdg dunst lxpolkit polkitd xfce4-panel dbus-x11
)

npm_modules=true
case $mode in
  --program)
    packages=("${program_build[@]}" "${program_run[@]}")
    have_secrets=false
    for p in "${secret_services[@]}"; do installed "$p" && have_secrets=true; done
    $have_secrets || packages+=(gnome-keyring)
    npm_modules=false
    ;;
  --package) packages=("${program_build[@]}"); npm_modules=false ;;
  --package-test) packages=(debootstrap lintian); npm_modules=false ;;
  --bench | "") ;;
  *) echo "usage: scripts/setup.sh [--bench | --program | --package | --package-test]" >&2; exit 2 ;;
esac
bench=false
[ "$mode" = "--bench" ] && bench=true

# perf counts the system calls per request of the agent and of nginx.
$bench && packages+=(nginx-light wrk linux-perf)

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# Node may come from elsewhere than Debian (a newer build on PATH); it only needs version 20 or later.
if command -v node >/dev/null 2>&1; then
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if [ "$major" -ge 18 ]; then
    missing=("${missing[@]/nodejs}")
  fi
fi

# npm may come with that Node; Debian's package is only needed without it.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi

want=()
for p in "${missing[@]}"; do [ -n "$p" ] && want+=("$p"); done

if [ "${#want[@]}" -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # nginx is only run by the benchmark, on a port of its own: the package
  # must not start the system's service on port 80 while it installs.
  added_policy=false
  if $bench && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${as_root[@]}" chmod 755 /usr/sbin/policy-rc.d
    added_policy=true
  fi
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y --no-install-recommends "${want[@]}"
  if $added_policy; then "${as_root[@]}" rm -f /usr/sbin/policy-rc.d; fi
fi

# The browser tests drive Debian's Chromium with playwright-core, and the
# lint runs ESLint, both pinned in tests/e2e/package-lock.json
# (playwright-core never downloads a browser).
# Installed only when the installed tree differs from the lock file.
e2e_modules_match_lock() {
  (cd tests/e2e && node -e '
    const fs = require("fs");
    const want = JSON.parse(fs.readFileSync("package-lock.json", "utf8")).packages;
    const have = JSON.parse(fs.readFileSync("node_modules/.package-lock.json", "utf8")).packages;
    for (const [name, p] of Object.entries(want)) {
      if (name !== "" && (!have[name] || have[name].version !== p.version || have[name].integrity !== p.integrity)) process.exit(1);
    }' 2>/dev/null)
}
if $npm_modules && ! e2e_modules_match_lock; then
  (cd tests/e2e && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi
