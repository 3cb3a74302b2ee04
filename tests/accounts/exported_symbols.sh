#!/usr/bin/env bash
# Each account library exports its entry and the members of its class, nothing else.
# Arguments: pairs of <library> <entry symbol> <class name>.
set -uo pipefail
failed=0
while [ $# -ge 3 ]; do
  lib="$1"; entry="$2"; class="$3"; shift 3
  symbols="$(nm -D --defined-only --demangle --just-symbols "$lib")" || { echo "FAIL nm $lib"; exit 1; }
  stray="$(printf '%s\n' "$symbols" | grep -vxF -- "$entry" | grep -v -- "^${class}::" || true)"
  if [ -n "$stray" ]; then
    echo "FAIL $(basename "$lib") exports more than $entry and $class:"
    printf '%s\n' "$stray" | head -n 20
    failed=1
  fi
  if ! printf '%s\n' "$symbols" | grep -qxF -- "$entry" || ! printf '%s\n' "$symbols" | grep -q -- "^${class}::${class}("; then
    echo "FAIL $(basename "$lib") lacks $entry or the constructor of $class"
    failed=1
  fi
  [ "$failed" -eq 0 ] && echo "ok   $(basename "$lib"): $(printf '%s\n' "$symbols" | wc -l) symbols"
done
exit $failed
