#!/usr/bin/env bash
# Instructions per answer for each kind of question of the mix, counted by
# callgrind over bench_answer alone (parse, lookup, render; no set-up).
# $1: a release build directory (with debug information for annotation).
# Leaves callgrind.out.<kind> in $2 (default: a temporary directory).
set -euo pipefail
build=${1:-build/release}
out=${2:-$(mktemp -d)}
names=${QUERY_BENCH_NAMES:-20000}
kinds=(name nxdomain referral mx nodata cname)
for k in "${!kinds[@]}"; do
  log=$(QUERY_BENCH_ONLY=$k valgrind --tool=callgrind --collect-atstart=no \
        --toggle-collect='bench_answer*' --callgrind-out-file="$out/callgrind.out.${kinds[$k]}" \
        "$build/bin/bench_query" "$names" 0.5 2>/dev/null)
  answers=$(sed -n 's/^RESULT query answers measured: //p' <<<"$log")
  ir=$(callgrind_annotate "$out/callgrind.out.${kinds[$k]}" 2>/dev/null |
       sed -n 's/^\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
  echo "RESULT ${kinds[$k]}: $((ir / answers)) instructions per answer ($answers answers)"
done
echo "profiles in $out"
