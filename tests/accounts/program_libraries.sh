#!/usr/bin/env bash
# The program with one account library missing from its folder stops in the loader, before main; with a
# library of another interface version it stops at its start-up check. Either way it exits at once.
# Arguments: the executable, librosterbook.so, libtokenwell.so, a librosterbook.so of another version.
set -uo pipefail
exe="$1"; rosterbook="$2"; tokenwell="$3"; mismatch="$4"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=0

# expect <case> <expected exit code> <text the error stream must hold> <libraries...>
expect() {
  local name="$1" code="$2" text="$3"
  shift 3
  local dir="$scratch/$name"
  mkdir -p "$dir"
  cp "$exe" "$dir/quillbox"
  for lib in "$@"; do cp "$lib" "$dir/"; done
  # --port 0 keeps a wrongly started server off the shared ports; timeout bounds a wrong start.
  (cd "$dir" && timeout 30 ./quillbox --run-web-server --port 0 >"$dir/out" 2>"$dir/err")
  local rc=$?
  if [ "$rc" -ne "$code" ] || ! grep -qF -- "$text" "$dir/err" || [ -s "$dir/out" ]; then
    echo "FAIL $name: exit $rc (want $code); stderr: $(cat "$dir/err"); stdout: $(cat "$dir/out")"
    failed=1
  else
    echo "ok   $name: $(head -n1 "$dir/err")"
  fi
}

expect no-rosterbook 127 "librosterbook.so: cannot open shared object file" "$tokenwell"
expect no-tokenwell 127 "libtokenwell.so: cannot open shared object file" "$rosterbook"
expect version-mismatch 1 "librosterbook.so has interface version 99, this program needs version 2" "$mismatch" "$tokenwell"
exit $failed
