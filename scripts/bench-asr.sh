#!/usr/bin/env bash
# Batch transcription figures: TranscribeAudio on 60 s of speech against the same work
# done through the sherpa-onnx C API directly. Prints the ratio.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target asr_bench
exec bash "$root/scripts/with-test-servers.sh" "$build/asr_bench"
