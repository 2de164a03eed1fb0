#!/usr/bin/env bash
# Resident memory of the program with the main panel up (MiB), under Xvfb
# with the simulated transmitter connected.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_xvfb
start_unit
cd "$WORK"
"$BIN/kv520" >/dev/null 2>&1 &
pid=$!
pids+=($pid)
sleep 5 # intro over, main panel up, unit identified
kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
awk -v kb="$kb" 'BEGIN { printf "rss_mb %.1f\n", kb / 1024 }'
