#!/usr/bin/env bash
# The page's bridge calls during a recording, by method, with the bytes of their replies.
# Environment: BUILD_DIR, BENCH_RECORD_SECONDS (default 60), BENCH_TIMEOUT (default 600).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BENCH_TIMEOUT="${BENCH_TIMEOUT:-600}"
exec bash "$root/scripts/bench-in-window.sh" "$root/tests/bench/bench-record-calls.mjs"
