#!/usr/bin/env bash
# Compiles the fixtures with clang's thread-safety analysis: the one that holds its locks
# must compile, each that breaks a lock rule must fail with the analysis' own message. Exits
# 77 (skipped) when clang++-16 is not installed.
set -uo pipefail
source_dir=$1
here=$source_dir/tests/sync
compiler=$(command -v clang++-16) || { echo "clang++-16 not installed: skipped"; exit 77; }
compile() {
  "$compiler" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -fsyntax-only \
    -Wthread-safety -Werror=thread-safety -I"$source_dir" "$here/$1" 2>&1
}
status=0
if ! out=$(compile with_lock.cpp); then
  echo "FAIL: with_lock.cpp should compile:"; echo "$out"; status=1
fi
expect_refused() {
  local file=$1; shift
  local out
  if out=$(compile "$file"); then
    echo "FAIL: $file compiled, but it breaks a lock rule"; status=1; return
  fi
  for message in "$@"; do
    if ! grep -qF -- "$message" <<<"$out"; then
      echo "FAIL: $file: no \"$message\" in:"; echo "$out"; status=1
    fi
  done
}
expect_refused without_lock.cpp \
  "reading variable 'value_' requires holding mutex 'mutex_'" \
  "calling function 'AddHeld' requires holding mutex 'mutex_' exclusively"
expect_refused released_early.cpp "reading variable 'value_' requires holding mutex 'mutex_'"
((status == 0)) && echo "thread-safety analysis: 1 fixture compiled, 2 refused as expected"
exit $status
