#!/usr/bin/env bash
# Installs the native Linux flavour for the user who runs it and starts it:
# the Debian packages that building and running it take (scripts/setup.sh
# --program, through sudo when not root), the Release build of the program
# alone, then the program in ~/.local/bin (PREFIX changes that), its launcher
# entry and icon where the desktop looks for them ($XDG_DATA_HOME, else
# PREFIX/share) and its manual page, and the agent, which opens its
# dashboard. Login autostart is switched on from there.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
build=${1:-build}
source scripts/linux-program.sh
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then
  echo "make install-linux installs for the user who runs it: run it as $SUDO_USER, it asks sudo for the packages" >&2
  exit 1
fi
user_places
scripts/setup.sh --program
release_build "$build"
install_program_files "$build" "" "$bindir" "$datadir" "$mandir"
program_files "$bindir" "$datadir" "$mandir" | sed 's/^/== installed /'
# A second launch hands over to a running agent and ends at once.
nohup "$bindir/$program_name" >/dev/null 2>&1 &
echo "== started (its log: $(user_config_base)/ZANTO/Sorvane/zanto_sorvane.log)"
