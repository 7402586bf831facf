#!/usr/bin/env bash
# Runs every benchmark program; none of them is a test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
echo "== PIN derivation (bench_pbkdf2)"
"$build/bench_pbkdf2"
echo; echo "== key cryptography (bench_key_crypto)"
"$build/bench_key_crypto" --benchmark_min_time=0.2
echo; echo "== local API under 1,000 open connections (bench_local_api)"
"$build/bench_local_api"
echo; echo "== scan and sign with 1, 4 and 16 volumes (bench_scan)"
"$build/bench_scan"
echo; echo "== sign command for a trusted key, step by step (bench_sign_command)"
"$build/bench_sign_command"
echo; echo "== a key file written and flushed to its medium, against the unflushed write (bench_durable_write)"
"$build/bench_durable_write"
echo; echo "== idle footprint, offline and paired to the development server (bench_idle)"
ZANTO_BUILD_DIR="$build" node bench/bench_idle.mjs
echo; echo "== memory over a short soak (bench_soak --fast; the full one takes two hours)"
ZANTO_BUILD_DIR="$build" node bench/bench_soak.mjs --fast
echo; echo "== an outage against an older build (bench_outage --fast; BENCH_OUTAGE_ANCHOR names its executable)"
ZANTO_BUILD_DIR="$build" node bench/bench_outage.mjs --fast ${BENCH_OUTAGE_ANCHOR:+--old "$BENCH_OUTAGE_ANCHOR"}
echo; echo "== idle footprint online, the native Linux flavour on the real services beside the macOS one (bench_idle_linux)"
ZANTO_BUILD_DIR="$build" node bench/bench_idle_linux.mjs
echo; echo "== a stick plugged in or pulled out, to the dashboard's events reply and the notification, both flavours (bench_media_watch)"
ZANTO_BUILD_DIR="$build" node bench/bench_media_watch.mjs
echo; echo "== local service against nginx: keep-alive throughput, idle connections, waves, idle agent (bench_vs_nginx)"
"$build/bench_vs_nginx"
