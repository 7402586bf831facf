#!/usr/bin/env bash
# Runs every test: formatting, the JavaScript lint, unit tests (ctest) and
# the black-box tests (Node's test runner, through scripts/e2e.sh).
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

echo "== lint"
scripts/lint.sh
record "lint" $?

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
e2e_log=$(mktemp)
scripts/e2e.sh "$build" | tee "$e2e_log"
e2e_line=$(grep -E '^E2E: ' "$e2e_log" | tail -1)
rm -f "$e2e_log"
p=$(printf '%s' "$e2e_line" | awk '{print $2}')
x=$(printf '%s' "$e2e_line" | awk '{print $4}')
passed=$((passed + ${p:-0}))
if [ -z "$e2e_line" ]; then x=1; fi
failed=$((failed + ${x:-1}))
[ "${x:-1}" -eq 0 ] || failures+=($(printf '%s' "$e2e_line" | cut -d' ' -f6-))

echo
if [ "$failed" -eq 0 ]; then
  echo "SUMMARY: $passed passed, 0 failed"
  exit 0
fi
echo "SUMMARY: $passed passed, $failed failed (${failures[*]})"
exit 1
