#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need; with --bench,
# also what the benchmarks compare against and measure with (nginx-light,
# wrk, linux-perf).
# Idempotent: a second run on a ready machine installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=false
[ "${1:-}" = "--bench" ] && bench=true

packages=(
  build-essential cmake make pkg-config git iproute2
  g++ clang-format clang-16 libclang-rt-16-dev ccache
  libssl-dev libcurl4-openssl-dev
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs npm
  chromium
  strace
  # The native Linux flavour: GDBus (udisks2, notifications) and libsecret to
  # build; the real desktop services its tests start, and their tools.
  libglib2.0-dev libsecret-1-dev
  dbus udev udisks2 exfatprogs exfat-fuse gnome-keyring libsecret-tools
  xvfb zenity xdotool x11-apps imagemagick python3-gi xdg-utils
  # A normal user's desktop session for its tests: openbox (XDG autostart
  # through python3-xdg), dunst, lxpolkit and polkitd, xfce4-panel (a
  # status-notifier tray), desktop-file-validate, dbus-run-session's kin.
  openbox python3-xdg dunst lxpolkit polkitd xfce4-panel desktop-file-utils dbus-x11
)

# perf counts the system calls per request of the agent and of nginx.
$bench && packages+=(nginx-light wrk linux-perf)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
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

# The browser tests drive Debian's Chromium with playwright-core, pinned in
# tests/e2e/package-lock.json (playwright-core never downloads a browser).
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
if ! e2e_modules_match_lock; then
  (cd tests/e2e && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi
