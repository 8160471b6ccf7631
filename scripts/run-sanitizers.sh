#!/usr/bin/env bash
# The unit and integration tests under the sanitizers, in build folders of their own
# holding only the test programs:
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer. Each program runs once as a
#                single process with the tests in a random order, so a test that leaves an
#                environment variable, a thread or a global behind is seen by the others
#                (the seed is printed: --gtest_random_seed=N repeats the order).
#   build-tsan/  ThreadSanitizer, for the tests that race a shutdown, a stop or a model
#                switch against a running recording or batch.
# The integration tests run under scripts/with-test-servers.sh. Any sanitizer report fails.
# Usage: run-sanitizers.sh [asan|tsan]...   (default: both)
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
asan_dir="${ASAN_BUILD_DIR:-$root/build-asan}"
tsan_dir="${TSAN_BUILD_DIR:-$root/build-tsan}"
servers="$root/scripts/with-test-servers.sh"
which=("$@")
[ ${#which[@]} -gt 0 ] || which=(asan tsan)

# Tests racing a shutdown, a stop or a reload against a running recording or batch.
tsan_filter='LiveAsr.*:Recordings.*:SessionEdits.GenerationDetectionAndRenameLandingTogetherAllStay:LiveTranscription.*:AsrIntegration.BatchSurvivesTheRecognizerBeingDropped:AsrIntegration.SwitchingKindsFreesTheOtherKind'

build() {
  local dir="$1" flags="$2"
  # The page and the window are not needed: only the test programs are built.
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKO_BUILD_APP=OFF \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null || return 1
  fi
  cmake --build "$dir" --target unit_tests integration_tests vesko_test_models -- -j2
}

status=0
# In the build folder, as ctest runs them: the tests find their fakes from there.
run() {
  local what="$1" dir="$2"; shift 2
  echo "run-sanitizers: $what"
  (cd "$dir" && "$@") || { echo "run-sanitizers: $what FAILED" >&2; status=1; }
}

# A filter that matches nothing would pass without testing anything (a renamed test).
selects_tests() {
  local program="$1" filter="$2"
  if ! "$program" --gtest_filter="$filter" --gtest_list_tests | grep -q '^  '; then
    echo "run-sanitizers: no test in $(basename "$program") matches $filter" >&2
    status=1
    return 1
  fi
}

for w in "${which[@]}"; do
  case "$w" in
    asan)
      build "$asan_dir" "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" || exit 1
      export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
      export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
      run "ASan+UBSan unit tests, one shuffled process" "$asan_dir" ./unit_tests --gtest_shuffle --gtest_brief=1
      run "ASan+UBSan integration tests, one shuffled process" "$asan_dir" \
        bash "$servers" ./integration_tests --gtest_shuffle --gtest_brief=1
      unset ASAN_OPTIONS UBSAN_OPTIONS
      ;;
    tsan)
      build "$tsan_dir" "-fsanitize=thread" || exit 1
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
      selects_tests "$tsan_dir/unit_tests" "$tsan_filter" &&
        run "TSan unit tests (shutdown and reload races)" "$tsan_dir" ./unit_tests --gtest_filter="$tsan_filter" --gtest_brief=1
      selects_tests "$tsan_dir/integration_tests" "$tsan_filter" &&
        run "TSan integration tests (shutdown and reload races)" "$tsan_dir" \
          bash "$servers" ./integration_tests --gtest_filter="$tsan_filter" --gtest_brief=1
      unset TSAN_OPTIONS
      ;;
    *) echo "usage: $0 [asan|tsan]..." >&2; exit 2 ;;
  esac
done
exit $status
