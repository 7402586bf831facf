#!/usr/bin/env bash
# Removes what make install-linux installed for the user who runs it (the
# same PREFIX and XDG_DATA_HOME): first the agent that runs from it, which
# would otherwise go on from a deleted file holding the port; the program,
# its launcher entry, icon and manual page; the login autostart entry when it
# starts that program. The agent's state and its keyring items stay, for a
# later install to take up again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/linux-program.sh
user_places
program=$bindir/$program_name
stop_program "$program"
while read -r file; do
  if [ -e "$file" ]; then
    rm -f "$file"
    echo "== removed $file"
  fi
done < <(program_files "$bindir" "$datadir" "$mandir")
config=$(user_config_base)
autostart=$config/autostart/$desktop_id.desktop
if [ -f "$autostart" ] &&
  grep -qF -e "$program" -e "$(desktop_exec_word "$program")" "$autostart"; then
  rm -f "$autostart"
  echo "== removed $autostart"
fi
echo "== kept the agent's state in $config/ZANTO/Sorvane"
