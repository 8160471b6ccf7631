#!/usr/bin/env bash
# A private PulseAudio server for tests, with no sound card:
#   test_speaker   the default sink; its monitor "test_speaker.monitor" is system audio
#   test_mic       the default source, fed by whatever plays into the sink test_mic_feed
#   test_lookalike an ordinary source whose description says "Monitor of"; it hears
#                  what plays on test_speaker
# Usage: start-pulse.sh DIR            start; DIR becomes the server's XDG_RUNTIME_DIR
#        start-pulse.sh --mic-only DIR a server with one microphone and no speaker at all
#        start-pulse.sh --stop DIR     stop what "start-pulse.sh [--mic-only] DIR" started
# Clients reach it with XDG_RUNTIME_DIR=DIR or PULSE_SERVER=unix:DIR/pulse/native.
set -euo pipefail

answers() { XDG_RUNTIME_DIR="$1" PULSE_SERVER="unix:$1/pulse/native" pactl info >/dev/null 2>&1; }

stop_server() {
  local dir="$1" pid i
  if [ -f "$dir/keepbusy.pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done < "$dir/keepbusy.pids"
    rm -f "$dir/keepbusy.pids"
  fi
  [ -f "$dir/pulse/pid" ] || return 0
  pid="$(cat "$dir/pulse/pid")"
  kill "$pid" 2>/dev/null || true
  # The server may stay a zombie when nothing reaps it: ask the socket, not the PID.
  for i in $(seq 50); do answers "$dir" || break; sleep 0.1; done
  if answers "$dir"; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -f "$dir/pulse/pid"
}

if [ "${1:-}" = "--stop" ]; then
  stop_server "${2:?usage: start-pulse.sh --stop DIR}"
  exit 0
fi

layout=full
if [ "${1:-}" = "--mic-only" ]; then layout=mic-only; shift; fi
dir="${1:?usage: start-pulse.sh [--mic-only] DIR}"
for tool in pulseaudio pactl parec; do
  command -v "$tool" >/dev/null || { echo "start-pulse: $tool is not installed" >&2; exit 1; }
done
mkdir -p "$dir"
chmod 700 "$dir"
if [ "$layout" = mic-only ]; then
  cat > "$dir/server.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-source source_name=test_mic description=Test-Microphone
set-default-source test_mic
PA
else
  cat > "$dir/server.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=test_speaker rate=48000 channels=2 sink_properties=device.description=Test-Speaker
load-module module-null-sink sink_name=test_mic_feed rate=48000 channels=1 sink_properties=device.description=Test-Mic-Feed
load-module module-remap-source source_name=test_mic master=test_mic_feed.monitor channels=1 source_properties=device.description=Test-Microphone
load-module module-remap-source source_name=test_lookalike master=test_speaker.monitor channels=1 source_properties="device.description='Headset Monitor of Calls'"
set-default-sink test_speaker
set-default-source test_mic
PA
fi

export XDG_RUNTIME_DIR="$dir"
unset PULSE_SERVER
pulseaudio --daemonize=yes --system=false --exit-idle-time=-1 --disallow-exit=yes \
  --log-target="file:$dir/pulseaudio.log" -n -F "$dir/server.pa"
for i in $(seq 100); do answers "$dir" && break; sleep 0.1; done
if ! answers "$dir"; then
  echo "start-pulse: the server did not come up; see $dir/pulseaudio.log" >&2
  stop_server "$dir"
  exit 1
fi
# A script line that fails does not stop the server: check that the sources are there.
if ! PULSE_SERVER="unix:$dir/pulse/native" pactl list sources short | grep -q "test_mic"; then
  echo "start-pulse: the server lacks its sources; see $dir/pulseaudio.log" >&2
  stop_server "$dir"
  exit 1
fi

# An idle null sink renders in 2 s blocks, so a new reader of its monitor may wait that
# long for data. Low-latency readers keep both sinks rendering in small blocks.
: > "$dir/keepbusy.pids"
[ "$layout" = full ] || exit 0
for src in test_speaker.monitor test_mic_feed.monitor; do
  parec --raw --latency-msec=10 -d "$src" >/dev/null 2>&1 &
  echo $! >> "$dir/keepbusy.pids"
done
# The switch to small blocks waits for the current 2 s block to end.
sleep 2
