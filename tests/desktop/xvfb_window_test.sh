#!/usr/bin/env bash
# Starts the real program under Xvfb with the disclaimer turned off, finds its main window by title,
# closes it through its close box (WM_DELETE_WINDOW) and expects a clean exit with code 0.
# Usage: xvfb_window_test.sh QUILLBOX X11_CLOSE_WINDOW
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  program="$(realpath "$1")" closer="$(realpath "$2")"
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/home" "$scratch/runtime" "$scratch/work"
  chmod 700 "$scratch/runtime"
  printf '{"show_disclaimer": false}' > "$scratch/work/settings.json"
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
  unset QT_QPA_PLATFORM DISPLAY || true
  bash "$(dirname "$0")/../support/run_in_xvfb.sh" bash "$0" --inside "$program" "$closer" "$scratch"
  exit $?
fi

program="$2" closer="$3" scratch="$4"
cd "$scratch/work"
"$program" >"$scratch/out.txt" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT

# The web server child's start may probe for a while before the window shows; with no child the
# title ends in OFF, with one in ON and its port.
window=""
for _ in $(seq 1 1200); do
  window="$(xwininfo -root -tree 2>/dev/null |
    sed -nE 's/^ *(0x[0-9a-f]+) "Quillbox \| Web: (OFF|ON \([0-9]+\))".*/\1/p' | head -n 1)"
  [ -n "$window" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the program ended before its window showed:"; cat "$scratch/out.txt"; exit 1
  fi
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "no window titled 'Quillbox | Web: ...' appeared"; xwininfo -root -tree; cat "$scratch/out.txt"; exit 1
fi
echo "found $(xwininfo -id "$window" | sed -n 's/^xwininfo: Window id: //p')"

"$closer" "$window"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the program still runs 10 s after its window was closed"; cat "$scratch/out.txt"; exit 1
fi
set +e
wait "$pid"
code=$?
set -e
trap - EXIT
cat "$scratch/out.txt"
if [ "$code" -ne 0 ]; then
  echo "exit code $code, expected 0"; exit 1
fi
if [ "$(cat settings.json)" != '{"show_disclaimer": false}' ]; then
  echo "settings.json changed"; exit 1
fi
echo "closed cleanly"
