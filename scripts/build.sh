#!/usr/bin/env bash
# Builds one build folder quietly: the compiler's lines go to BUILD/build.log,
# the terminal sees the progress in steps of 10 % and, on failure, the errors.
# scripts/build.sh BUILD [JOBS] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))
targets=()
for t in "$@"; do targets+=(--target "$t"); done
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
log="$build/build.log"
t0=$SECONDS
cmake --build "$build" -j"$jobs" "${targets[@]}" -- --no-print-directory >"$log" 2>&1 &
pid=$!
shown=-1
# The progress lines are cmake's "[ 42%] ..." prefixes; one line per step of 10.
while kill -0 "$pid" 2>/dev/null; do
  pct=$(grep -oE '^\[ *[0-9]+%\]' "$log" 2>/dev/null | tail -1 | tr -dc '0-9')
  if [ -n "$pct" ] && [ $((pct / 10)) -gt "$shown" ] && [ "$pct" -lt 100 ] && [ $((SECONDS - t0)) -ge 5 ]; then
    shown=$((pct / 10))
    echo "   building $build: ${pct}%"
  fi
  sleep 2
done
wait "$pid"
status=$?
if [ "$status" -ne 0 ]; then
  grep -E -B2 -A12 'error:|Error [0-9]|undefined reference' "$log" | head -n 120
  echo "== build of $build failed after $((SECONDS - t0)) s (whole log: $log)"
  exit "$status"
fi
echo "== $build built in $((SECONDS - t0)) s"
