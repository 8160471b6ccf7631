#!/usr/bin/env bash
# Import figures: a 10-minute MP3 decoded, and the whole import against TranscribeAudio
# on the same samples in the same run. PEAK_HOURS=2 also imports a 2-hour MP3 and prints
# the import's peak resident size, without and with speaker detection (a few minutes
# each).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target import_bench
cd "$build"
bash "$root/scripts/with-test-servers.sh" "$build/import_bench"
if [[ -n "${PEAK_HOURS:-}" ]]; then
    bash "$root/scripts/with-test-servers.sh" "$build/import_bench" --peak-hours "$PEAK_HOURS"
    bash "$root/scripts/with-test-servers.sh" "$build/import_bench" --peak-hours "$PEAK_HOURS" --speakers
fi
