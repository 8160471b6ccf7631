#!/usr/bin/env bash
# Diarization figures: real-time factor and memory of DiarizeSession on 60 s of two
# espeak-ng voices in turn, with the synthetic speaker models.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target diarization_bench
exec bash "$root/scripts/with-test-servers.sh" "$build/diarization_bench"
