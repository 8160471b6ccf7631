#!/usr/bin/env bash
# Prints the audio capture figures (CPU and memory of 60 s with both sources, timing
# error between the sources, sample-count drift over 5 minutes) against the private test
# sound server. Takes about 7 minutes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
exec bash "$root/scripts/with-test-servers.sh" "$build/integration_tests" \
  --gtest_also_run_disabled_tests --gtest_filter="${1:-AudioBench.*}"
