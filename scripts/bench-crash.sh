#!/usr/bin/env bash
# Crash-safe recording figures: the stop of a one-hour recording (built synthetically,
# no diarization), then a real recording killed after BENCH_CRASH_MINUTES (default 10)
# in its own Xvfb and sound server: audio and segments lost, resident growth per hour.
# Environment: BUILD_DIR, BENCH_CRASH_MINUTES, BENCH_TIMEOUT (seconds, default 1800),
# BENCH_SKIP_WINDOW=1 (only the stop).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target recording_bench || exit 1
"$build/recording_bench" || exit 1
[ "${BENCH_SKIP_WINDOW:-}" = 1 ] && exit 0
export BENCH_TIMEOUT="${BENCH_TIMEOUT:-1800}"
exec bash "$root/scripts/bench-in-window.sh" "$root/tests/bench/bench-crash.mjs"
