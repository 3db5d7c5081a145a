#!/usr/bin/env bash
# Instructions per dns_acl_match for each list of bench_acl, counted by
# callgrind inside the match loop only (set-up excluded).
# $1: a release build directory.
set -euo pipefail
build=${1:-build/release}
out=${2:-$(mktemp -d)}
calls=${ACL_BENCH_CALLS:-100000}
for list in any none prefix4 prefix6 list5 named localnets long64; do
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*bench_matches*' \
    --callgrind-out-file="$out/callgrind.out.$list" "$build/bin/bench_acl" "$calls" "$list" \
    >/dev/null 2>&1
  ir=$(callgrind_annotate "$out/callgrind.out.$list" 2>/dev/null |
       sed -n 's/^\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
  echo "RESULT acl $list: $((ir / calls)) instructions per match"
done
echo "profiles in $out"
