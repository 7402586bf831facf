#!/usr/bin/env bash
# Fails when a source file under src/ includes a file of a higher layer.
# The layers, lowest first; a path belongs to the longest prefix that names
# it. A file may include its own layer and the ones below it.
set -uo pipefail
cd "$(dirname "$0")/.."
root=${1:-src}

layers=(
  "os"                          # the system seam: standard and system headers only
  "core"                        # foundation: errors, text, JSON, log, child processes, state files, shared records
  "http"                        # the local HTTP server and its conventions
  "platform"                    # the platform ports and their implementations
  "portable_key"                # subsystems, each above the ones it uses
  "media"
  "desktop"
  "inventory"
  "browser_api"
  "settings"
  "workflows"
  "bridge"
  "dashboard"
  "app"                         # start-up, options and the composition root
)

# Allowed upward includes, "file -> included", each with its reason.
exceptions=(
)

rank_of() {  # path below src/ -> layer index, or -1
  local path=$1 best=-1 bestlen=0 i prefix
  for i in "${!layers[@]}"; do
    for prefix in ${layers[$i]}; do
      if [[ "$path" == "$prefix"/* || "$path" == "$prefix".* ]] && [ ${#prefix} -gt "$bestlen" ]; then
        best=$i
        bestlen=${#prefix}
      fi
    done
  done
  echo "$best"
}

found=0
while IFS= read -r -d '' file; do
  rel=${file#"$root"/}
  from=$(rank_of "$rel")
  if [ "$from" -lt 0 ]; then
    echo "$file: in no layer (add its folder to scripts/layer-check.sh)"
    found=1
    continue
  fi
  while IFS= read -r inc; do
    [ -n "$inc" ] || continue
    [ -e "$root/$inc" ] || continue  # a system or generated header
    to=$(rank_of "$inc")
    if [ "$to" -gt "$from" ]; then
      allowed=0
      for e in "${exceptions[@]}"; do [ "$e" = "$rel -> $inc" ] && allowed=1; done
      if [ "$allowed" -eq 0 ]; then
        echo "$file: includes $inc, a higher layer (${layers[$to]%% *} above ${layers[$from]%% *})"
        found=1
      fi
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(find "$root" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$found" -ne 0 ]; then
  echo "layer check: includes that run upward (hand the piece in from src/app/, or move it down)"
  exit 1
fi
echo "layer check: no include runs upward"
