#!/usr/bin/env bash
# make clean against build folders that hold what the program wrote: the build's files go, the
# user's stay byte for byte; a folder that is not a build folder is left alone.
# Usage: clean_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

put() {  # put FILE TEXT
  mkdir -p "$(dirname "$1")"
  printf '%s' "$2" >"$1"
}

build_made=(CMakeCache.txt build.ninja .ninja_log quillbox librosterbook.so CMakeFiles/rules.ninja icons/quillbox.ico
  templates/upload.html database/documents.db images/favicon.ico temp_uploads/upload-1.part tests/store_tests)
program_wrote=(backups/documents_20240105_101500.db backups/backup_info_20240105_101500.json data/rosterbook.json
  email_settings.json settings.json images/INV-1_2024-01-05.png)

# A used program folder: everything made by the build goes, everything the program wrote stays.
build="$scratch/used/build"
for f in "${build_made[@]}" "${program_wrote[@]}"; do put "$build/$f" "content of $f"; done
output="$(make -s -C "$source_dir" clean BUILD="$build" 2>&1)" || fail "make clean failed: $output"
for f in "${program_wrote[@]}"; do
  [ "$(cat "$build/$f" 2>/dev/null)" = "content of $f" ] || fail "$f was not kept as it was"
done
for f in "${build_made[@]}"; do
  [ ! -e "$build/$f" ] || fail "$f of the build is still there"
done
[ ! -e "$build/CMakeFiles" ] && [ ! -e "$build/tests" ] || fail "the build's folders are still there"
case "$output" in
  *"kept what the program wrote in $build: backups data email_settings.json images settings.json"*) ;;
  *) fail "make clean does not say what it kept: $output" ;;
esac

# A fresh build folder goes as a whole.
build="$scratch/fresh/build"
for f in "${build_made[@]}"; do put "$build/$f" "content of $f"; done
make -s -C "$source_dir" clean BUILD="$build" >/dev/null 2>&1 || fail "make clean of a fresh build failed"
[ ! -e "$build" ] || fail "a build folder without anything of the program's is still there"

# A folder without CMakeCache.txt is no build folder: nothing in it is touched.
other="$scratch/other"
put "$other/notes.txt" "mine"
put "$other/backups/set.db" "set"
if make -s -C "$source_dir" clean BUILD="$other" >/dev/null 2>&1; then
  fail "make clean accepted a folder that is not a build folder"
fi
[ "$(cat "$other/notes.txt")" = "mine" ] && [ "$(cat "$other/backups/set.db")" = "set" ] ||
  fail "make clean touched a folder that is not a build folder"

# Run once more on what a clean kept: nothing to do, nothing lost.
build="$scratch/used/build"
make -s -C "$source_dir" clean BUILD="$build" >/dev/null 2>&1 || fail "a second make clean failed"
[ -f "$build/data/rosterbook.json" ] || fail "a second make clean lost the accounts"

[ "$failures" -eq 0 ] && echo "make clean: all cases passed"
exit $((failures > 0))
