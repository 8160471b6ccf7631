#!/usr/bin/env bash
# Speech recognition figures: TranscribeAudio on 60 s of speech against the same work
# done through the sherpa-onnx C API directly (the ratio); the live loop's own cost per
# cycle and the latency from the end of an utterance to its segment event.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target asr_bench asr_live_bench
bash "$root/scripts/with-test-servers.sh" "$build/asr_bench"
exec bash "$root/scripts/with-test-servers.sh" "$build/asr_live_bench"
