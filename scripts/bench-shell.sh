#!/usr/bin/env bash
# The shell's figures: start to first page paint and memory of Vesko beside a bare
# WebKitGTK window (same run, same method), bridge round trips per second, and event
# throughput with the page still answering. Runs in its own Xvfb; prints a table.
# Environment: BUILD_DIR, BENCH_RUNS (starts per program, default 7), BENCH_TIMEOUT (s).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
[ -x "$build/vesko" ] || { echo "bench-shell: $build/vesko is not built (make build)" >&2; exit 1; }
if ! cmake --build "$build" --target bench_helpers >"$build/bench-helpers.log" 2>&1; then
  cat "$build/bench-helpers.log" >&2
  echo "bench-shell: building the helpers failed" >&2
  exit 1
fi

export BENCH_BIN_DIR="$build"
exec bash "$root/scripts/bench-in-window.sh" "$root/tests/bench/bench-shell.mjs"
