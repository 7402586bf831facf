#!/usr/bin/env bash
# Runs the agent on a fresh simulated Mac and walks through its main job as
# the web page would. The simulated Mac stays in build/demo-home afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ZANTO_BUILD_DIR="$build" node scripts/demo.mjs
