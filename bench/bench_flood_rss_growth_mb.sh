#!/usr/bin/env bash
# Growth of the program's resident memory (MiB) over 20 s while the unit
# floods it without end, the program idle after a good identification.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
(cd "$BIN/../../.." && cmake --build build/default --target bench_flood_unit >&2)
start_xvfb
start_unit_program "$BIN/bench_flood_unit"
cd "$WORK"
"$BIN/kv520" >/dev/null 2>&1 &
PROGRAM_PID=$!
pids+=("$PROGRAM_PID")
sleep 5
before=$(awk '/^VmRSS:/ {print $2}' "/proc/$PROGRAM_PID/status")
sleep 20
after=$(awk '/^VmRSS:/ {print $2}' "/proc/$PROGRAM_PID/status")
awk -v a="$after" -v b="$before" 'BEGIN { printf "flood_rss_growth_mb %.1f\n", (a - b) / 1024 }'
