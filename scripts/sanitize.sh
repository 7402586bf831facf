#!/usr/bin/env bash
# Builds the agent, its tools and the unit tests twice more, once with
# AddressSanitizer and UndefinedBehaviorSanitizer (this build also makes the
# libFuzzer programs that `make fuzz` runs) and once with ThreadSanitizer,
# and runs the unit and black-box tests on each. Ends with a summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cxx=${SANITIZE_CXX:-clang++-16}
# ThreadSanitizer checks the code of the compiler the agent ships with (in
# clang 16 builds, Asio's per-thread frame cache is reached from a second I/O
# thread once a coroutine has moved between them).
tsan_cxx=${TSAN_CXX:-g++}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

# Lean builds: -O1 keeps the checks fast to run, -g1 keeps line numbers in
# reports at a fraction of the link time of full debug information.
configure() {  # dir, compiler, sanitizers, extra...
  local dir=$1 compiler=$2 kinds=$3
  shift 3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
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
  local e2e_log e2e_line p x
  e2e_log=$(mktemp)
  # An agent whose quit had to let a thread go (one waiting on a desk dialog,
  # which nothing can stop) ends with _exit, which ThreadSanitizer would
  # report as a thread leak; races are still reported. Unit tests keep the
  # leak check.
  TSAN_OPTIONS="$TSAN_OPTIONS:report_thread_leaks=0" scripts/e2e.sh "$dir" "$label" | tee "$e2e_log"
  e2e_line=$(grep -E '^E2E: ' "$e2e_log" | tail -1)
  rm -f "$e2e_log"
  p=$(printf '%s' "$e2e_line" | awk '{print $2}')
  x=$(printf '%s' "$e2e_line" | awk '{print $4}')
  [ -n "$e2e_line" ] || x=1
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${x:-1}))
  [ "${x:-1}" -eq 0 ] || failures+=("$label black-box")
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

common=(unit_tests zanto_sorvane macsim zanto_keytool)
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure build-asan "$cxx" address,undefined -DZANTO_FUZZ=ON
# shellcheck disable=SC2046
if scripts/build.sh build-asan "$jobs" "${common[@]}" zanto_sorvane-linux unit_tests_linux $(fuzz_targets); then
  run_suite build-asan "asan+ubsan"
else
  failed=$((failed + 1))
  failures+=("asan+ubsan build")
fi

echo "== ThreadSanitizer build"
# Without the native Linux flavour: GLib hands D-Bus messages between its
# worker thread and ours under futex-based locks of its own, which a
# ThreadSanitizer that did not build GLib cannot see.
configure build-tsan "$tsan_cxx" thread -DZANTO_LINUX_FLAVOUR=OFF
# shellcheck disable=SC2046
if scripts/build.sh build-tsan "$jobs" "${common[@]}" $(fuzz_targets); then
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
