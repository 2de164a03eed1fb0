#!/usr/bin/env bash
# CPU time the program uses over 20 s of idling, in percent of one core,
# under Xvfb, in four states: a transmitter connected; a port with no unit
# on it; after the adapter was pulled; the Settings dialog open. Prints one
# line per state and idle_cpu_percent, the highest of them; then the same
# figure for two bare Qt windows that wake every 25 ms, one idle and one
# moving a text, as yardsticks of what this machine charges for that.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SECONDS_IDLE=${SECONDS_IDLE:-20}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# CPU percent of the process over SECONDS_IDLE seconds from now.
measure() {
  local before after hz
  before=$(ticks "$1")
  sleep "$SECONDS_IDLE"
  after=$(ticks "$1")
  hz=$(getconf CLK_TCK)
  awk -v t=$((after - before)) -v hz="$hz" -v s="$SECONDS_IDLE" 'BEGIN { printf "%.2f", t / hz / s * 100 }'
}
stop_program() {
  kill "$PROGRAM_PID" 2>/dev/null || true
  wait "$PROGRAM_PID" 2>/dev/null || true
}

start_xvfb
results=()

# A transmitter connected.
start_program_settled
connected=$(measure "$PROGRAM_PID")
results+=("$connected")
echo "idle_cpu_percent_connected $connected"

# The adapter pulled: the simulated unit goes, its line hangs up.
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true
sleep 1
pulled=$(measure "$PROGRAM_PID")
results+=("$pulled")
echo "idle_cpu_percent_pulled $pulled"

# The Settings dialog open (the button, clicked as a user would).
window=$(xdotool search --name '^KV520 Configurator' | head -1)
xdotool mousemove --window "$window" 392 377 click 1
sleep 1
settings=$(measure "$PROGRAM_PID")
results+=("$settings")
echo "idle_cpu_percent_settings_open $settings"
stop_program

# A port with no unit on it: the identification's time-out and its message
# answered, then idling.
start_silent_port
start_program
sleep 12
# The time-out's error, then identification's warning.
xdotool key Return
sleep 2
xdotool key Return
sleep 1
no_unit=$(measure "$PROGRAM_PID")
results+=("$no_unit")
echo "idle_cpu_percent_no_unit $no_unit"
stop_program

printf '%s\n' "${results[@]}" | sort -g | tail -1 | awk '{ printf "idle_cpu_percent %s\n", $1 }'

# The yardsticks on the same display: what a 25 ms timer alone costs here,
# and a marquee moved the plain Qt way.
for kind in timer marquee; do
  "$BIN/bench_bare_marquee" "$kind" >/dev/null 2>&1 &
  PROGRAM_PID=$!
  pids+=("$PROGRAM_PID")
  sleep 2
  echo "idle_cpu_percent_bare_$kind $(measure "$PROGRAM_PID")"
  stop_program
done
