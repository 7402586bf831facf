#!/usr/bin/env bash
# Runs the black-box test files against one build: scripts/e2e.sh BUILD [LABEL]
# The agent's port is fixed, so files run side by side only where each can
# have a loopback network of its own (a network namespace: root and
# iproute2); elsewhere one after the other. E2E_JOBS sets how many at once.
# Prints each file's "FILE: P passed, F failed" (with the tail of a failing
# file's output) in a stable order, then "E2E: P passed, F failed [files]".
# A file that fails runs once more, alone, after the others: its first
# output is shown, its second run counts, and the summary names it.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
label=${2:+$2 }
# Three at a time on a small machine; on a larger one about a third of its
# cores (the browser files each keep a core or two busy), at most six.
cores=$(nproc)
default_jobs=$((cores / 3))
[ "$default_jobs" -lt 3 ] && default_jobs=3
[ "$default_jobs" -gt 6 ] && default_jobs=6
jobs=${E2E_JOBS:-$default_jobs}

wrap=()
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
  unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  wrap=(unshare -n sh -c 'ip link set lo up && exec "$@"' e2e)
else
  jobs=1
fi

# Longest files first, so that the last one to start is a short one.
files=()
while read -r _ f; do files+=("$f"); done < <(
  for f in tests/e2e/*.test.mjs; do
    [ -e "$f" ] && echo "$(wc -c <"$f") $f"
  done | sort -rn
)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run_file() {  # file
  local key
  key=$(basename "$1")
  local t0=$SECONDS
  ZANTO_BUILD_DIR="$build" "${wrap[@]}" node --test --test-reporter=tap "$1" >"$out/$key.log" 2>&1
  echo $? >"$out/$key.rc"
  echo $((SECONDS - t0)) >"$out/$key.secs"
}

t_start=$SECONDS
running=0
for f in "${files[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_file "$f" &
  running=$((running + 1))
done
wait

# A file's failed tests; a run that ended badly with none counted is one.
failures_of() {  # key
  local st x
  st=$(cat "$out/$1.rc" 2>/dev/null || echo 1)
  x=$(grep -E '^# fail ' "$out/$1.log" | awk '{print $3}' | tail -1)
  x=${x:-0}
  [ "$st" -eq 0 ] || [ "$x" -gt 0 ] || x=1
  echo "$x"
}
show_output() {  # key
  grep -vE '^\s*$' "$out/$1.log" | tail -n 80
}

# A file that failed runs once more, alone; its first failure is shown and
# the file is named in the summary line either way.
second=()
for f in "${files[@]}"; do
  key=$(basename "$f")
  [ "$(failures_of "$key")" -gt 0 ] || continue
  echo "== $label$f failed; its output, then a second run of it alone:"
  show_output "$key"
  run_file "$f"
  second+=("$label$f")
done

passed=0
failed=0
failures=()
for f in tests/e2e/*.test.mjs; do
  [ -e "$f" ] || continue
  key=$(basename "$f")
  p=$(grep -E '^# pass ' "$out/$key.log" | awk '{print $3}' | tail -1)
  p=${p:-0}
  x=$(failures_of "$key")
  if [ "$x" -gt 0 ]; then
    show_output "$key"
    failures+=("$label$f")
  fi
  echo "$label$f: $p passed, $x failed ($(cat "$out/$key.secs" 2>/dev/null || echo '?') s)"
  passed=$((passed + p))
  failed=$((failed + x))
done
echo "black-box wall time: $((SECONDS - t_start)) s"
[ "${#second[@]}" -eq 0 ] || echo "run twice after a first failure: ${second[*]}"
echo "E2E: $passed passed, $failed failed ${failures[*]}"
[ "$failed" -eq 0 ]
