#!/usr/bin/env bash
# Builds the agent, its tools and the unit tests twice more, once with
# AddressSanitizer and UndefinedBehaviorSanitizer (this build also makes the
# libFuzzer programs that `make fuzz` runs) and once with ThreadSanitizer,
# and runs the unit and black-box tests on each. Ends with a summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cxx=${SANITIZE_CXX:-clang++-16}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

# Lean builds: -O1 keeps the checks fast to run, -g1 keeps line numbers in
# reports at a fraction of the link time of full debug information.
configure() {  # dir, sanitizers, extra...
  local dir=$1 kinds=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZANTO_SANITIZE="$kinds" "${launcher[@]}" "$@" \
    >/dev/null
}

fuzz_targets() {
  for f in fuzz/*.cpp; do
    n=$(basename "$f" .cpp)
    [ "$n" = replay_main ] || echo "$n"
  done
}

passed=0
failed=0
failures=()
run_suite() {  # build dir, label
  local dir=$1 label=$2
  echo "== $label: unit tests"
  (cd "$dir" && ctest -j"$jobs" --timeout 900) >"$dir/ctest.log" 2>&1
  local st=$?
  tail -n 15 "$dir/ctest.log"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$dir/ctest.log" | tail -1)
  local f t
  f=$(printf '%s' "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(printf '%s' "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
  f=${f:-0}
  t=${t:-0}
  [ "$st" -eq 0 ] || [ "$f" -gt 0 ] || f=1
  passed=$((passed + t - f))
  failed=$((failed + f))
  [ "$st" -eq 0 ] || failures+=("$label unit tests")
  echo "== $label: black-box tests"
  for e in tests/e2e/*.test.mjs; do
    out=$(ZANTO_BUILD_DIR="$dir" node --test --test-reporter=tap "$e" 2>&1)
    st=$?
    p=$(printf '%s\n' "$out" | grep -E '^# pass ' | awk '{print $3}' | tail -1)
    x=$(printf '%s\n' "$out" | grep -E '^# fail ' | awk '{print $3}' | tail -1)
    p=${p:-0}
    x=${x:-0}
    [ "$st" -eq 0 ] || [ "$x" -gt 0 ] || x=1
    if [ "$x" -gt 0 ]; then
      printf '%s\n' "$out" | grep -vE '^\s*$' | tail -n 60
      failures+=("$label $e")
    fi
    echo "$e: $p passed, $x failed"
    passed=$((passed + p))
    failed=$((failed + x))
  done
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

common=(unit_tests zanto_sorvane macsim zanto_keytool)
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure build-asan address,undefined -DZANTO_FUZZ=ON
# shellcheck disable=SC2046
if cmake --build build-asan -j"$jobs" --target "${common[@]}" $(fuzz_targets); then
  run_suite build-asan "asan+ubsan"
else
  failed=$((failed + 1))
  failures+=("asan+ubsan build")
fi

echo "== ThreadSanitizer build"
configure build-tsan thread
# shellcheck disable=SC2046
if cmake --build build-tsan -j"$jobs" --target "${common[@]}" $(fuzz_targets); then
  run_suite build-tsan "tsan"
else
  failed=$((failed + 1))
  failures+=("tsan build")
fi

echo
if [ "$failed" -eq 0 ]; then
  echo "SANITIZE: $passed passed, 0 failed"
  exit 0
fi
echo "SANITIZE: $passed passed, $failed failed (${failures[*]})"
exit 1
