#!/usr/bin/env bash
# Speech recognition figures: TranscribeAudio on 60 s of speech against the same work
# done through the sherpa-onnx C API directly (the ratio); the live loop's own cost per
# cycle and the latency from the end of an utterance to its segment event; the live text's
# first words and the segment of 6.5 s utterances through the sound server. To see those
# before and after a change: BENCH_ASR_SAVE=before.txt on the old code, then
# BENCH_ASR_BEFORE=before.txt on the new (BENCH_ASR_LIVE_TEXT=1: that part alone). For a
# 2-core machine: taskset -c 0,1 scripts/bench-asr.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target asr_bench asr_live_bench
bash "$root/scripts/with-test-servers.sh" "$build/asr_bench"
exec bash "$root/scripts/with-test-servers.sh" "$build/asr_live_bench"
