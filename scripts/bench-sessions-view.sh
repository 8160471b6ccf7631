#!/usr/bin/env bash
# The Sessions view's figures: keystroke to list painted in the real window with 10,000
# sessions of 50 segments on disk, a page at a time (ListSessionPage) beside the whole
# list (ListSessionSummaries, ListSessions) in the same run; then the start with none
# and with all of them. Runs in its own Xvfb; prints tables. Environment: BUILD_DIR,
# BENCH_SESSIONS (default 10000), BENCH_ROUNDS (default 2), BENCH_QUERIES (comma-separated),
# BENCH_METHODS, BENCH_STARTS (default 3, 0 for none), BENCH_TIMEOUT (seconds, default 1800).
# The goals are for two cores: run it under taskset -c 0,1.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if ! cmake --build "$build" --target bench_helpers >"$build/bench-helpers.log" 2>&1; then
  cat "$build/bench-helpers.log" >&2
  echo "bench-sessions-view: building the helpers failed" >&2
  exit 1
fi
export BENCH_BIN_DIR="$build"
export BENCH_TIMEOUT="${BENCH_TIMEOUT:-1800}"
exec bash "$root/scripts/bench-in-window.sh" "$root/tests/bench/bench-sessions-view.mjs"
