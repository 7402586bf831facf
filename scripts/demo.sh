#!/usr/bin/env bash
# Runs the development ZANTO server and a personalised copy of the agent on a
# fresh simulated Mac, and walks through the server path: pairing, the state
# report, and the commands the server queues.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ZANTO_BUILD_DIR="$build" node scripts/demo.mjs
echo
echo "Screenshots of the dashboard in its main states: make screenshots (saved in $build/screenshots)."
