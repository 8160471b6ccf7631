#!/usr/bin/env bash
# End-to-end tests: the real program in a virtual X display, driven over WebDriver.
# Every test gets a fresh HOME and XDG_RUNTIME_DIR (0700), its own WebKitWebDriver on a
# free port and its own program (tests/e2e/lib); what a test leaves running is killed
# by PID. The last line is "N passed, N failed"; the exit status is non-zero on failure.
# Usage: run-e2e.sh [test files...]   (default: tests/e2e/*.test.mjs)
# Environment: BUILD_DIR or VESKO_BIN (the program), E2E_TIMEOUT (seconds for the whole
# run, default 900), E2E_TEST_TIMEOUT_MS (per test, default 90000).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
export VESKO_BIN="${VESKO_BIN:-$build/vesko}"
run_timeout="${E2E_TIMEOUT:-900}"
test_timeout_ms="${E2E_TEST_TIMEOUT_MS:-90000}"

give_up() {
  echo "run-e2e: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}

for tool in xvfb-run xauth WebKitWebDriver node timeout xdotool import xclip; do
  command -v "$tool" >/dev/null || give_up "missing $tool (scripts/install-deps.sh installs it)"
done
[ -x "$VESKO_BIN" ] || give_up "$VESKO_BIN is not built (make build)"

if [ $# -gt 0 ]; then
  files=("$@")
else
  shopt -s nullglob
  files=("$root"/tests/e2e/*.test.mjs)
  shopt -u nullglob
fi
[ ${#files[@]} -gt 0 ] || give_up "no test files"

work="$(mktemp -d "${TMPDIR:-/tmp}/vesko-e2e-run.XXXXXX")"
export E2E_WORK_DIR="$work" E2E_PID_LEDGER="$work/pids"
: >"$E2E_PID_LEDGER"
summary="$work/summary.jsonl"

# Kills what the tests started and left running. Only PIDs from the ledger, and only
# while the PID still names the program that was started (PIDs are reused).
kill_leftovers() {
  local pid kind state cmd
  while IFS=$'\t' read -r pid kind; do
    [ -r "/proc/$pid/stat" ] || continue
    state="$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)"
    [ "$state" = Z ] && continue
    cmd="$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    case "$cmd" in
      *"$kind"*)
        echo "run-e2e: killing leftover $kind (PID $pid)" >&2
        kill -KILL "$pid" 2>/dev/null || true ;;
    esac
  done <"$E2E_PID_LEDGER"
  # A test that timed out never ran its clean-up, and its sound server is a daemon.
  local dir
  for dir in "$work"/vesko-e2e-*/pulse; do
    [ -d "$dir" ] && "$root/scripts/start-pulse.sh" --stop "$dir" >/dev/null 2>&1
  done
  return 0
}
finish() {
  kill_leftovers
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

rm -rf "$root/tests/e2e/artifacts"
mkdir -p "$root/tests/e2e/artifacts"

# timeout signals its whole process group: xvfb-run, Xvfb, node, drivers and programs.
# -noreset: by default Xvfb resets when its last client leaves, and a program that
# starts right after the previous one ended then cannot open the display.
timeout --kill-after=20 "$run_timeout" \
  xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  node --test --test-concurrency=1 --test-timeout="$test_timeout_ms" \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter="$root/tests/e2e/lib/summary-reporter.mjs" --test-reporter-destination="$summary" \
  "${files[@]}"
rc=$?
[ $rc -eq 124 ] && echo "run-e2e: the run exceeded ${run_timeout}s and was stopped" >&2

kill_leftovers
passed=0
failed=0
if [ -s "$summary" ]; then
  read -r passed failed failures < <(node -e '
    const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n");
    const c = JSON.parse(lines[lines.length - 1]);
    console.log(c.passed, c.failed, JSON.stringify(c.failures));' "$summary")
  [ "$failed" -gt 0 ] && echo "failed: $failures"
fi
# A run that failed outside any test (crash, time limit) still counts as a failure.
if [ $rc -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
