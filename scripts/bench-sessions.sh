#!/usr/bin/env bash
# Benchmarks the session index with 10,000 sessions of 50 segments: the start until the
# service answers and until the index is loaded, a page per keystroke of typed queries
# (ListSessionPage) beside the whole list (ListSessions, ListSessionSummaries), GetAllTags.
# Medians are per call. Extra arguments go to the benchmark (e.g.
# --benchmark_filter=ListSessionPage). The goals are for two cores: taskset -c 0,1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target session_bench
"$build/session_bench" "$@"
