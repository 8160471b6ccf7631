#!/usr/bin/env bash
# Generation on long transcripts against the fake LLM server (which cuts prompts as the
# real one does): for meetings of 10, 60 and 120 minutes, the chat requests made, the
# largest prompt in tokens (the fake's count, 4 bytes a token, and the program's
# estimate, 3 bytes a token), the context asked for, and the time taken.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
nice cmake --build "$build" --target integration_tests
"$build/integration_tests" --gtest_also_run_disabled_tests --gtest_filter='LLMFigures.DISABLED_LongTranscripts' \
  2>/dev/null | grep -E '^(minutes|[0-9]+ )'
