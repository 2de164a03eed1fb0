#!/usr/bin/env bash
# Start-up time of the program (exec to its intro panel mapped on Xvfb)
# against a bare Qt 6 window built alongside: the ratio of the medians of 5.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_xvfb
start_unit
cd "$WORK"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
prog=()
bare=()
for _ in 1 2 3 4 5; do
  prog+=("$("$BIN/bench_mapwatch" '*' "$BIN/kv520")")
  bare+=("$("$BIN/bench_mapwatch" '*' "$BIN/bench_bare_window")")
done
p=$(printf '%s\n' "${prog[@]}" | median)
b=$(printf '%s\n' "${bare[@]}" | median)
echo "startup program median ${p}s, bare window median ${b}s" >&2
awk -v p="$p" -v b="$b" 'BEGIN { printf "startup_ratio %.3f\n", p / b }'
