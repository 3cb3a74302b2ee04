#!/usr/bin/env bash
# Runs a command on an X server of its own: Xvfb picks a free display itself and reports it through
# -displayfd once it accepts clients, so runs that start at the same time never race for one display
# (xvfb-run -a guesses a number from lock files and can lose that race). The server ends with the
# command; the command's exit code is the script's.
# Usage: run_in_xvfb.sh COMMAND [ARGUMENTS...]
set -euo pipefail

scratch="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$scratch/display" \
  >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!

display=""
for _ in $(seq 1 300); do
  # The number arrives as one line, written once the server listens.
  if [ "$(wc -l <"$scratch/display")" -ge 1 ]; then
    display="$(tr -dc '0-9' <"$scratch/display")"
    break
  fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb ended before it took a display:"; cat "$scratch/xvfb.log"; exit 1
  fi
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "Xvfb named no display within 30 s:"; cat "$scratch/xvfb.log"; exit 1
fi

export DISPLAY=":$display"
set +e
"$@"
code=$?
set -e
exit "$code"
