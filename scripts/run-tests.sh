#!/usr/bin/env bash
# Runs the test layers: unit (gtest), page (Vitest), integration (real local servers,
# real sound server, real sherpa-onnx), e2e (the real window under Xvfb over WebDriver),
# fuzz (a short libFuzzer run of the file decoders; longer: scripts/run-fuzz.sh --seconds N).
# and fuzz (short bounded libFuzzer runs of the file readers).
# package (the .deb built, unpacked into a temporary root, validated and started under Xvfb).
# Usage: run-tests.sh all|unit|page|integration|e2e|package|fuzz
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
what="${1:-all}"
failed=()
passed=()

layer() {
  local name="$1"; shift
  echo "=== $name ==="
  if "$@"; then passed+=("$name"); else failed+=("$name"); fi
}

want() { [ "$what" = all ] || [ "$what" = "$1" ]; }

if want unit; then
  layer unit ctest --test-dir "$build" -L unit --output-on-failure --timeout 120 -j2
fi
if want page; then
  layer page bash -c "cd '$root/frontend' && npm test --silent"
fi
if want integration; then
  layer integration bash "$root/scripts/with-test-servers.sh" ctest --test-dir "$build" -L integration --output-on-failure --timeout 300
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

echo
echo "layers passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
[ ${#failed[@]} -eq 0 ]
