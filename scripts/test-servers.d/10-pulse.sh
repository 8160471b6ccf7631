# Sourced by with-test-servers.sh: a private PulseAudio server for the audio tests.
_pulse_script="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/start-pulse.sh"
_pulse_dir="$(mktemp -d "${TMPDIR:-/tmp}/vesko-pulse-XXXXXX")"
if ! "$_pulse_script" "$_pulse_dir"; then
  rm -rf "$_pulse_dir"
  return 1
fi
on_exit "'$_pulse_script' --stop '$_pulse_dir'; rm -rf '$_pulse_dir'"
# Clients of this run (the tests, paplay, pactl) talk to it and to nothing else.
export PULSE_SERVER="unix:$_pulse_dir/pulse/native"
