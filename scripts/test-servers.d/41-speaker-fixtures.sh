# Fixtures of the speaker tests: two espeak-ng voices, into the build directory.
# Sourced by with-test-servers.sh.
_spk_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
_spk_build="${BUILD_DIR:-$_spk_root/build}"
case "$_spk_build" in /*) ;; *) _spk_build="$_spk_root/$_spk_build" ;; esac
bash "$_spk_root/tests/fixtures/speaker-fixtures.sh" "$_spk_build/test-fixtures/speakers" || return 1
export VESKO_SPEAKER_FIXTURES="$_spk_build/test-fixtures/speakers"
