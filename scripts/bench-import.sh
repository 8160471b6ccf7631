#!/usr/bin/env bash
# Import figures: a 10-minute MP3 decoded, and the whole import against TranscribeAudio
# on the same samples in the same run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target import_bench
cd "$build"
exec bash "$root/scripts/with-test-servers.sh" "$build/import_bench"
