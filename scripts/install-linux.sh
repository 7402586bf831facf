#!/usr/bin/env bash
# Installs the native Linux flavour for the user who runs it and starts it:
# the Debian packages (scripts/setup.sh, through sudo when not root), the
# build, the program in ~/.local/bin (PREFIX changes that), then the agent,
# which opens its dashboard. Login autostart is switched on from there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=${PREFIX:-$HOME/.local}
make --no-print-directory build BUILD="$build"
install -d "$prefix/bin"
install -m 0755 "$build/zanto_sorvane-linux" "$prefix/bin/zanto_sorvane-linux"
echo "== installed $prefix/bin/zanto_sorvane-linux"
# A second launch hands over to a running agent and ends at once.
nohup "$prefix/bin/zanto_sorvane-linux" >/dev/null 2>&1 &
echo "== started (its log: ${XDG_CONFIG_HOME:-$HOME/.config}/ZANTO/Sorvane/zanto_sorvane.log)"
