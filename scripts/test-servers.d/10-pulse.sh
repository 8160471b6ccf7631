# Sourced by with-test-servers.sh: a private sound server for the audio tests, PulseAudio
# or, with VESKO_SOUND_SERVER=pipewire, PipeWire's PulseAudio service; same sinks and names.
case "${VESKO_SOUND_SERVER:-pulseaudio}" in
  pulseaudio) _pulse_name=start-pulse.sh ;;
  pipewire) _pulse_name=start-pipewire.sh ;;
  *) echo "with-test-servers: unknown VESKO_SOUND_SERVER '$VESKO_SOUND_SERVER' (pulseaudio or pipewire)" >&2; return 1 ;;
esac
_pulse_script="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/$_pulse_name"
_pulse_dir="$(mktemp -d "${TMPDIR:-/tmp}/vesko-pulse-XXXXXX")"
if ! "$_pulse_script" "$_pulse_dir"; then
  rm -rf "$_pulse_dir"
  return 1
fi
on_exit "'$_pulse_script' --stop '$_pulse_dir'; rm -rf '$_pulse_dir'"
# Clients of this run (the tests, paplay, pactl) talk to it and to nothing else.
export PULSE_SERVER="unix:$_pulse_dir/pulse/native"
