#!/usr/bin/env bash
# A private PipeWire with its PulseAudio service, for running the capture tests against
# it: the same sinks and sources, by the same names, as start-pulse.sh sets up.
# Usage: start-pipewire.sh DIR          start; DIR becomes the servers' XDG_RUNTIME_DIR
#        start-pipewire.sh --stop DIR   stop what "start-pipewire.sh DIR" started
# Clients reach it with PULSE_SERVER=unix:DIR/pulse/native.
set -euo pipefail

answers() { PULSE_SERVER="unix:$1/pulse/native" pactl info >/dev/null 2>&1; }

stop_servers() {
  local dir="$1" pid
  [ -f "$dir/pids" ] || return 0
  # Last started, first stopped: the pulse service, the session manager, PipeWire, the bus.
  for pid in $(tac "$dir/pids"); do kill "$pid" 2>/dev/null || true; done
  # Nothing may reap them here: ask the socket, not the PIDs.
  for _ in $(seq 50); do answers "$dir" || break; sleep 0.1; done
  for pid in $(tac "$dir/pids"); do kill -9 "$pid" 2>/dev/null || true; done
  rm -f "$dir/pids"
}

if [ "${1:-}" = "--stop" ]; then
  stop_servers "${2:?usage: start-pipewire.sh --stop DIR}"
  exit 0
fi

dir="${1:?usage: start-pipewire.sh DIR}"
for tool in pipewire wireplumber pipewire-pulse dbus-daemon pactl parec; do
  command -v "$tool" >/dev/null || { echo "start-pipewire: $tool is not installed" >&2; exit 1; }
done
mkdir -p "$dir"
chmod 700 "$dir"
: > "$dir/pids"

export XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir"
unset PULSE_SERVER PIPEWIRE_REMOTE
# The session manager wants a session bus; this one is the servers' own.
bus="$(dbus-daemon --session --fork --print-address=1 --print-pid=3 --address="unix:path=$dir/bus" 3>"$dir/bus.pid")"
cat "$dir/bus.pid" >> "$dir/pids"
export DBUS_SESSION_BUS_ADDRESS="$bus"

start() {
  local name="$1"; shift
  "$@" >"$dir/$name.log" 2>&1 &
  echo $! >> "$dir/pids"
}
fail() {
  echo "start-pipewire: $1; see $dir/*.log" >&2
  stop_servers "$dir"
  exit 1
}

start pipewire pipewire
for _ in $(seq 50); do [ -S "$dir/pipewire-0" ] && break; sleep 0.1; done
[ -S "$dir/pipewire-0" ] || fail "PipeWire did not come up"
start wireplumber wireplumber
start pipewire-pulse pipewire-pulse
for _ in $(seq 100); do answers "$dir" && break; sleep 0.1; done
answers "$dir" || fail "the pulse service did not come up"

export PULSE_SERVER="unix:$dir/pulse/native"
load() { pactl load-module "$@" >/dev/null || fail "pactl load-module $1 failed"; }
load module-null-sink sink_name=test_speaker rate=48000 channels=2 sink_properties=device.description=Test-Speaker
load module-null-sink sink_name=test_mic_feed rate=48000 channels=1 sink_properties=device.description=Test-Mic-Feed
load module-remap-source source_name=test_mic master=test_mic_feed.monitor channels=1 \
  source_properties=device.description=Test-Microphone
# The pulse service splits properties at spaces unless the value is double-quoted inside.
load module-remap-source source_name=test_lookalike master=test_speaker.monitor channels=1 \
  "source_properties='device.description=\"Headset Monitor of Calls\"'"
pactl set-default-sink test_speaker
pactl set-default-source test_mic
# The nodes appear a moment after the modules load.
for _ in $(seq 50); do
  pactl list sources short | grep -q "test_mic[[:space:]]" && break
  sleep 0.1
done
pactl list sources short | grep -q "test_mic[[:space:]]" || fail "the server lacks its sources"

# Readers keep both sinks running, as on the PulseAudio server, so a new recording of
# their monitors gets data at once.
for src in test_speaker.monitor test_mic_feed.monitor; do
  parec --raw --latency-msec=10 -d "$src" >/dev/null 2>&1 &
  echo $! >> "$dir/pids"
done
sleep 1
