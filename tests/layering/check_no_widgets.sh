#!/usr/bin/env bash
# Fails when a widget-free library refers to any symbol that Qt's Widgets library defines.
# Usage: check_no_widgets.sh LIBQT6WIDGETS.so LIB.a...
set -euo pipefail
widgets="$1"
shift
defined="$(mktemp)"
trap 'rm -f "$defined"' EXIT
nm -D --defined-only "$widgets" | awk '{print $NF}' | sed 's/@.*//' | sort -u > "$defined"
status=0
for lib in "$@"; do
  found="$(nm --undefined-only "$lib" 2>/dev/null | awk '{print $NF}' | sort -u | comm -12 - "$defined" | awk 'NR <= 5')"
  if [ -n "$found" ]; then
    echo "$(basename "$lib") refers to Widgets symbols:"
    echo "$found" | c++filt | sed 's/^/  /'
    status=1
  else
    echo "$(basename "$lib"): no Widgets symbol"
  fi
done
exit $status
