#!/usr/bin/env bash
# Runs a window benchmark (a node script over tests/e2e/lib) in its own Xvfb, with a
# ledger of what it starts; whatever a failed run leaves is killed by PID afterwards.
# Usage: bench-in-window.sh SCRIPT.mjs
# Environment: BUILD_DIR, BENCH_TIMEOUT (seconds for the whole run, default 900).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
script="${1:?usage: bench-in-window.sh SCRIPT.mjs}"
[ -x "$build/vesko" ] || { echo "bench: $build/vesko is not built (make build)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vesko-bench.XXXXXX")"
export VESKO_BIN="$build/vesko" E2E_WORK_DIR="$work" E2E_PID_LEDGER="$work/pids"
: >"$E2E_PID_LEDGER"
finish() {
  # Only PIDs the run recorded, only while they are still those programs.
  local pid kind
  while IFS=$'\t' read -r pid kind; do
    [ -r "/proc/$pid/cmdline" ] || continue
    case "$(tr '\0' ' ' <"/proc/$pid/cmdline")" in *"$kind"*) kill -KILL "$pid" 2>/dev/null || true ;; esac
  done <"$E2E_PID_LEDGER"
  rm -rf "$work"
}
trap finish EXIT

timeout --kill-after=10 "${BENCH_TIMEOUT:-900}" \
  xvfb-run -a -s "-screen 0 1280x800x24 -noreset" node "$script"
