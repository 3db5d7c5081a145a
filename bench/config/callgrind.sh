#!/usr/bin/env bash
# Instructions of one parse of the reload bench's configuration and of
# freeing it, counted by callgrind inside bench_parse / bench_free only.
# $1: a release build directory; $2: zones (10,000).
set -euo pipefail
build=${1:-build/release}
zones=${2:-10000}
out=${3:-$(mktemp -d)}
mkdir -p "$out"
for fn in bench_parse bench_free; do
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect="*$fn*" \
    --callgrind-out-file="$out/callgrind.out.$fn" "$build/bin/bench_config" "$zones" 1 \
    >/dev/null 2>&1
  ir=$(callgrind_annotate "$out/callgrind.out.$fn" 2>/dev/null |
       sed -n 's/^\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
  echo "RESULT config $fn: $ir instructions ($((ir / zones)) per zone)"
done
echo "profiles in $out"
