#!/usr/bin/env bash
# The Record view's figures: click to recording state (cold and warm) and the page's
# memory over a long recording. Runs in its own Xvfb with its own sound server; prints
# tables. Environment: BUILD_DIR, BENCH_RECORD_MINUTES (default 10),
# BENCH_START_CYCLES (default 7), BENCH_SILENT=1 (the control: no speech played),
# BENCH_TIMEOUT (seconds, default 1800).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
[ -x "$build/vesko" ] || { echo "bench-record: $build/vesko is not built (make build)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vesko-bench.XXXXXX")"
export VESKO_BIN="$build/vesko" E2E_WORK_DIR="$work" E2E_PID_LEDGER="$work/pids"
: >"$E2E_PID_LEDGER"
finish() {
  local pid kind
  while IFS=$'\t' read -r pid kind; do
    [ -r "/proc/$pid/cmdline" ] || continue
    case "$(tr '\0' ' ' <"/proc/$pid/cmdline")" in *"$kind"*) kill -KILL "$pid" 2>/dev/null || true ;; esac
  done <"$E2E_PID_LEDGER"
  rm -rf "$work"
}
trap finish EXIT

timeout --kill-after=10 "${BENCH_TIMEOUT:-1800}" \
  xvfb-run -a -s "-screen 0 1280x800x24 -noreset" node "$root/tests/bench/bench-record.mjs"
