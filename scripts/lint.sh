#!/usr/bin/env bash
# Lints every JavaScript file of the tree with the ESLint pinned in
# tests/e2e (eslint.config.mjs says which rules, where).
set -euo pipefail
cd "$(dirname "$0")/.."
eslint=tests/e2e/node_modules/.bin/eslint
if [ ! -x "$eslint" ]; then
  echo "$eslint missing: run scripts/setup.sh" >&2
  exit 1
fi
exec "$eslint" --max-warnings 0 .
