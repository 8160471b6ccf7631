# Fixtures of the speech-recognition tests: the real Silero VAD and espeak-ng speech,
# into the build directory. Sourced by with-test-servers.sh.
_asr_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
_asr_build="${BUILD_DIR:-$_asr_root/build}"
case "$_asr_build" in /*) ;; *) _asr_build="$_asr_root/$_asr_build" ;; esac
bash "$_asr_root/tests/fixtures/asr-fixtures.sh" "$_asr_build/test-fixtures/speech" || return 1
export VESKO_ASR_FIXTURES="$_asr_build/test-fixtures/speech"
