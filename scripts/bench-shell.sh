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

work="$(mktemp -d "${TMPDIR:-/tmp}/vesko-bench.XXXXXX")"
export VESKO_BIN="$build/vesko" BENCH_BIN_DIR="$build" E2E_WORK_DIR="$work" E2E_PID_LEDGER="$work/pids"
: >"$E2E_PID_LEDGER"
finish() {
  # What a failed run left: only PIDs it recorded, only while they are still those programs.
  local pid kind
  while IFS=$'\t' read -r pid kind; do
    [ -r "/proc/$pid/cmdline" ] || continue
    case "$(tr '\0' ' ' <"/proc/$pid/cmdline")" in *"$kind"*) kill -KILL "$pid" 2>/dev/null || true ;; esac
  done <"$E2E_PID_LEDGER"
  rm -rf "$work"
}
trap finish EXIT

timeout --kill-after=10 "${BENCH_TIMEOUT:-900}" \
  xvfb-run -a -s "-screen 0 1280x800x24 -noreset" node "$root/tests/bench/bench-shell.mjs"
