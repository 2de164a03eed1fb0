#!/usr/bin/env bash
# CPU time the program uses over 20 s while the marquee scrolls, in percent
# of one core, under Xvfb with the simulated transmitter connected.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_program_settled # the marquee is running from here on
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
before=$(ticks "$PROGRAM_PID")
sleep 20
after=$(ticks "$PROGRAM_PID")
hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "idle_cpu_percent %.2f\n", t / hz / 20 * 100 }'
