#!/usr/bin/env bash
# The Record view's figures: click to recording state (cold and warm) and the page's
# memory over a long recording. Runs in its own Xvfb with its own sound server; prints
# tables. Environment: BUILD_DIR, BENCH_RECORD_MINUTES (default 10),
# BENCH_START_CYCLES (default 7), BENCH_SILENT=1 (the control: no speech played),
# BENCH_TIMEOUT (seconds, default 1800).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BENCH_TIMEOUT="${BENCH_TIMEOUT:-1800}"
exec bash "$root/scripts/bench-in-window.sh" "$root/tests/bench/bench-record.mjs"
