#!/usr/bin/env bash
# Runs every test: formatting, unit tests (ctest) and the black-box tests
# (Node's test runner, one file at a time: the agent's port is fixed).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

passed=0
failed=0
failures=()

record() {  # name, status
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$1"); fi
}

echo "== format check"
scripts/format-check.sh
record "format-check" $?

echo "== platform check"
scripts/platform-check.sh
record "platform-check" $?

echo "== unit tests"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 300) > "$build/ctest.log" 2>&1
status=$?
tail -n 40 "$build/ctest.log"
line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$build/ctest.log" | tail -1)
unit_failed=$(printf '%s' "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
unit_total=$(printf '%s' "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
unit_failed=${unit_failed:-0}; unit_total=${unit_total:-0}
unit_passed=$((unit_total - unit_failed))
[ "$status" -eq 0 ] || [ "$unit_failed" -gt 0 ] || unit_failed=1
passed=$((passed + unit_passed))
failed=$((failed + unit_failed))
[ "$status" -eq 0 ] || failures+=("unit tests")

echo "== black-box tests"
for f in tests/e2e/*.test.mjs; do
  [ -e "$f" ] || continue
  out=$(ZANTO_BUILD_DIR="$build" node --test --test-reporter=tap "$f" 2>&1)
  st=$?
  p=$(printf '%s\n' "$out" | grep -E '^# pass ' | awk '{print $3}' | tail -1)
  x=$(printf '%s\n' "$out" | grep -E '^# fail ' | awk '{print $3}' | tail -1)
  p=${p:-0}; x=${x:-0}
  [ "$st" -eq 0 ] || [ "$x" -gt 0 ] || x=1
  if [ "$x" -gt 0 ]; then
    printf '%s\n' "$out" | grep -vE '^\s*$' | tail -n 80
    failures+=("$f")
  fi
  echo "$f: $p passed, $x failed"
  passed=$((passed + p))
  failed=$((failed + x))
done

echo
if [ "$failed" -eq 0 ]; then
  echo "SUMMARY: $passed passed, 0 failed"
  exit 0
fi
echo "SUMMARY: $passed passed, $failed failed (${failures[*]})"
exit 1
