#!/usr/bin/env bash
# System calls per second of the idle program with no unit on its port (the
# identification's message answered), beside a bare Qt 6 window, both under
# Xvfb, counted by strace over 10 s each.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SECONDS_TRACED=${SECONDS_TRACED:-10}

# System calls per second of a running process and its threads.
rate() {
  timeout -s INT "$SECONDS_TRACED" strace -c -f -p "$1" -o "$WORK/strace.$1" 2>/dev/null || true
  awk -v s="$SECONDS_TRACED" '$NF == "total" { n = $4 }
    END { printf "%.1f", (n ? n : 0) / s }' "$WORK/strace.$1"
}

start_xvfb
start_silent_port
start_program
sleep 12
# The time-out's error, then identification's warning.
xdotool key Return
sleep 2
xdotool key Return
sleep 2
program=$(rate "$PROGRAM_PID")
kill "$PROGRAM_PID"; wait "$PROGRAM_PID" 2>/dev/null || true

"$BIN/bench_bare_window" >/dev/null 2>&1 &
bare_pid=$!
pids+=("$bare_pid")
sleep 2
bare=$(rate "$bare_pid")

echo "syscalls_per_second_idle $program"
echo "syscalls_per_second_idle_bare_window $bare"
