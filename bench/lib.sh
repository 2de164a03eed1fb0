# Shared helpers of the shell benchmarks (sourced).
# BIN: the build's program directory; WORK: a scratch directory removed on exit.
BIN=${BIN:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/default/bin}
WORK=$(mktemp -d /tmp/kv520bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The program, the simulated unit and the helpers.
(cd "$BIN/../../.." && cmake --build build/default --target kv520 kv520-sim bench_mapwatch \
  bench_bare_window bench_bare_marquee >&2)

# Starts Xvfb on a free display and exports DISPLAY.
start_xvfb() {
  local n
  for n in $(seq 90 130); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && { export DISPLAY=":$n" XVFB_STARTED=1; unset QT_QPA_PLATFORM; return 0; }
      sleep 0.05
    done
  done
  echo "no X display could be started" >&2
  return 1
}

# Starts a unit program (the simulated unit, or another that prints the same
# KV520_COM1= line) as COM1 and writes settings that select it, so that the
# program starts without the first-run warning.
start_unit_program() {
  "$@" >"$WORK/sim.out" &
  SIM_PID=$!
  pids+=("$SIM_PID")
  for _ in $(seq 100); do
    grep -q '^KV520_COM1=' "$WORK/sim.out" 2>/dev/null && break
    sleep 0.05
  done
  export "$(grep -m1 '^KV520_COM1=' "$WORK/sim.out")"
  mkdir -p "$WORK/config/Torva"
  printf 'COM=1\nHIST=0\nSOUND=0\n' >"$WORK/config/Torva/KV520.ini"
  export XDG_CONFIG_HOME="$WORK/config"
}

# The simulated unit as COM1 (arguments go to kv520-sim).
start_unit() {
  start_unit_program "$BIN/kv520-sim" --com 1 "$@"
}

# A pseudo-terminal bound as COM1 on which no unit answers.
start_silent_port() {
  start_unit_program /usr/bin/python3 -c 'import os, pty, sys, time
m, s = pty.openpty()
print("KV520_COM1=" + os.ttyname(s), flush=True)
time.sleep(3600)'
}

# Starts the program (DISPLAY set, a unit started). Sets PROGRAM_PID.
start_program() {
  cd "$WORK"
  "$BIN/kv520" >/dev/null 2>&1 &
  PROGRAM_PID=$!
  pids+=("$PROGRAM_PID")
}

# Starts the program under Xvfb against the simulated transmitter and waits
# until the intro is over, the main panel up and the unit identified.
# Sets PROGRAM_PID.
start_program_settled() {
  [ -n "${XVFB_STARTED:-}" ] || start_xvfb
  start_unit
  start_program
  sleep 5
}
