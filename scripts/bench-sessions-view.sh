#!/usr/bin/env bash
# The Sessions view's figures: keystroke to list painted in the real window with 10,000
# sessions of 50 segments on disk, through ListSessionSummaries and through ListSessions
# in the same run. Runs in its own Xvfb; prints tables. Environment: BUILD_DIR,
# BENCH_SESSIONS (default 10000), BENCH_ROUNDS (default 2), BENCH_QUERIES (comma-separated),
# BENCH_TIMEOUT (seconds, default 1800).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BENCH_TIMEOUT="${BENCH_TIMEOUT:-1800}"
exec bash "$root/scripts/bench-in-window.sh" "$root/tests/bench/bench-sessions-view.mjs"
