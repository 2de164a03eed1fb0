#!/usr/bin/env bash
# Resident memory of the program with the main panel up (MiB), under Xvfb
# with the simulated transmitter connected.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_program_settled
kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$PROGRAM_PID/status")
awk -v kb="$kb" 'BEGIN { printf "rss_mb %.1f\n", kb / 1024 }'
