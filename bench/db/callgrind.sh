#!/usr/bin/env bash
# Instructions to load and check a generated zone, counted by callgrind,
# for kestrel-checkzone and the peers' checkers on the same file (those
# that are installed).  Counts survive a busy machine where times do not.
# $1: a release build directory; DB_BENCH_RECORDS records (default 100000).
# Leaves callgrind.out.<program> in $2 (default: a temporary directory).
set -euo pipefail
build=${1:-build/release}
out=${2:-$(mktemp -d)}
records=${DB_BENCH_RECORDS:-100000}
zone=$out/bench.zone
"$build/bin/bench_db" gen "$zone" "$records" >/dev/null
count() {
  local label=$1
  shift
  command -v "$1" >/dev/null || return 0
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out.$label" "$@" \
    >/dev/null 2>&1 || { echo "$label failed"; return 1; }
  local ir
  ir=$(callgrind_annotate "$out/callgrind.out.$label" 2>/dev/null |
       sed -n 's/^\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
  echo "RESULT $label: $ir instructions, $((ir / records)) per record ($records records)"
}
count kestrel-checkzone "$build/bin/kestrel-checkzone" bench. "$zone"
count kzonecheck kzonecheck -o bench. "$zone"
count nsd-checkzone nsd-checkzone bench. "$zone"
echo "profiles in $out"
