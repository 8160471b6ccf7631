#!/usr/bin/env bash
# Benchmarks the session index with 10,000 sessions of 50 segments: the start-up load,
# ListSessions per keystroke (median per call), GetAllTags. Extra arguments go to the
# benchmark (e.g. --benchmark_filter=ListSessions).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target session_bench
"$build/session_bench" "$@"
