#!/usr/bin/env bash
# Runs every fuzz target (libFuzzer, built with the sanitizers by
# scripts/sanitize.sh or here) for SECONDS each over its committed corpus
# fuzz/corpus/<target>/, several at a time (half the machine's cores, at
# least two). New inputs
# go to a scratch folder; a crash is kept under build-asan/fuzz-crashes/.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# Each target runs on one core: two at a time, or half the machine's cores.
half=$(($(nproc) / 2))
parallel=${FUZZ_PARALLEL:-$((half > 2 ? half : 2))}
cxx=${SANITIZE_CXX:-clang++-16}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

targets=()
for f in fuzz/*.cpp; do
  n=$(basename "$f" .cpp)
  [ "$n" = replay_main ] || targets+=("$n")
done

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZANTO_SANITIZE=address,undefined -DZANTO_FUZZ=ON \
  "${launcher[@]}" >/dev/null || exit 1
scripts/build.sh build-asan "$(nproc)" "${targets[@]}" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
crashes=build-asan/fuzz-crashes
mkdir -p "$crashes"

# A target's corpus is fuzz/corpus/<target>, or the folder named without the
# "fuzz_" prefix.
corpus_of() {
  if [ -d "fuzz/corpus/$1" ]; then echo "fuzz/corpus/$1"; else echo "fuzz/corpus/${1#fuzz_}"; fi
}

run_one() {  # target
  local t=$1 scratch corpus
  scratch=$(mktemp -d)
  corpus=$(corpus_of "$t")
  mkdir -p "$corpus"
  if build-asan/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$t-" "$scratch" "$corpus" >"build-asan/$t.fuzz.log" 2>&1; then
    echo "$t: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "build-asan/$t.fuzz.log" | awk '{print $2}') runs, ok"
    rm -rf "$scratch"
    return 0
  fi
  echo "$t: FAILED"
  tail -n 40 "build-asan/$t.fuzz.log"
  rm -rf "$scratch"
  return 1
}

passed=0
failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ "${#pids[@]}" -ge "$parallel" ]; then
    if wait "${pids[0]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for p in "${pids[@]}"; do
  if wait "$p"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "FUZZ: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
