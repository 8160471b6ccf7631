#!/usr/bin/env bash
# Runs the test layers: unit (gtest), page (Vitest), integration (real local servers,
# real sound server, real sherpa-onnx; the capture tests on PulseAudio and on PipeWire),
# e2e (the real window under Xvfb over WebDriver),
# fuzz (a short libFuzzer run of the file decoders; longer: scripts/run-fuzz.sh --seconds N),
# package (the .deb built, unpacked into a temporary root, validated and started under Xvfb),
# sanitize (unit and integration tests built with ASan + UBSan, each program once as one
# shuffled process, and the shutdown, stop and model-switch races built with TSan:
# scripts/run-sanitizers.sh).
# A layer fails when it ran no test, when a tool it needs is missing, or when a process
# it started is still running after it ended (that process is named and killed).
# Usage: run-tests.sh all|unit|page|integration|e2e|package|fuzz|sanitize
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
what="${1:-all}"
failed=()
passed=()
# Each layer's output is kept so the run can end with what failed: a reader of a long
# log (CI shows its tail) then sees the failing tests, not the last layer's chatter.
logs="$(mktemp -d "${TMPDIR:-/tmp}/vesko-tests.XXXXXX")"
trap 'rm -rf "$logs"' EXIT

# Every process a layer starts inherits this mark; one that still carries it after the
# layer ended has outlived the run.
outlived() {
  local mark="$1" pid found=() tries
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    found=()
    while IFS= read -r pid; do
      pid="${pid#/proc/}" && pid="${pid%/environ}"
      found+=("$pid")
    done < <(grep -lzxF "VESKO_TEST_RUN=$mark" /proc/[0-9]*/environ 2>/dev/null)
    [ ${#found[@]} -eq 0 ] && return 1
    sleep 0.5  # a process killed at the very end may still be on its way out
  done
  for pid in "${found[@]}"; do
    echo "run-tests: PID $pid outlived the run: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
    kill -KILL "$pid" 2>/dev/null
  done
  return 0
}

layer() {
  local name="$1"; shift
  local mark="$name-$$-$RANDOM" ok=1
  echo "=== $name ==="
  VESKO_TEST_RUN="$mark" "$@" 2>&1 | tee "$logs/$name.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || ok=0
  if outlived "$mark"; then
    echo "run-tests: the $name layer left processes running" | tee -a "$logs/$name.log" >&2
    ok=0
  fi
  if [ $ok -eq 1 ]; then passed+=("$name"); else failed+=("$name"); fi
}

want() { [ "$what" = all ] || [ "$what" = "$1" ]; }

# --no-tests=error: a build without tests (a stale build folder) must not pass.
ctest=(ctest --test-dir "$build" --no-tests=error --output-on-failure)

if want unit; then
  layer unit "${ctest[@]}" -L unit --timeout 120 -j2
fi
if want page; then
  layer page bash -c "cd '$root/frontend' && npm test --silent"
fi
# What runs again on PipeWire's PulseAudio service: capture of both kinds, the warnings
# about missed sound, a recording to a session, and which record streams are offered.
pipewire_tests='^(AudioServer\.(MicrophoneSpeechArrivesOnTimeInBothBuffers|SystemAudioArrivesThroughTheMonitor|BothSourcesMixIntoOneStreamOnTheClock|RecordingToAFileKeepsUpWithCaptureAndIsWholeAtTheStop|DeviceLists)|SoundWatchTest\..*|LiveTranscription\.SpeechAtTheMicrophoneBecomesSegmentsWhereItWas|Meetings\.(AnotherProgramOnTheMicrophoneIsOfferedOnceItsStreamLivedThreeSeconds|MonitorsOurOwnCaptureIgnoredNamesAndShortProbesAreNotOffered))$'

# The whole layer on PulseAudio, then the tests above on PipeWire; either run failing
# (or running nothing) fails the layer.
integration() {
  local ok=0
  bash "$root/scripts/with-test-servers.sh" "${ctest[@]}" -L integration --timeout 300 || ok=1
  echo "--- integration on PipeWire ---"
  VESKO_SOUND_SERVER=pipewire bash "$root/scripts/with-test-servers.sh" \
    "${ctest[@]}" -L integration -R "$pipewire_tests" --timeout 300 || ok=1
  return $ok
}

if want integration; then
  layer integration integration
fi
if want e2e; then
  layer e2e bash "$root/scripts/run-e2e.sh"
fi
if want package; then
  layer package bash "$root/scripts/run-package-test.sh"
fi
if want fuzz; then
  layer fuzz bash "$root/scripts/run-fuzz.sh" --seconds 20
fi
if want sanitize; then
  layer sanitize bash "$root/scripts/run-sanitizers.sh" asan tsan
fi

# The lines that say what failed, then the layer's last lines.
failure_lines() {
  grep -a -E '(^|[^a-z])(FAILED|not ok|✖|outlived|exceeded|left processes|Timeout|ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error|failed: \[)' "$1" | head -n 60
  echo "..."
  tail -n 25 "$1"
}
for name in "${failed[@]}"; do
  echo
  echo "=== what failed in the $name layer ==="
  failure_lines "$logs/$name.log"
done

echo
echo "layers passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
[ ${#failed[@]} -eq 0 ]
