#!/usr/bin/env bash
# Message parse + render against dnspython's from_wire + to_wire on the
# same bytes, one core each; prints both rates and the ratio.
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
secs=${BENCH_SECONDS:-2}
cases=$(mktemp)
trap 'rm -f "$cases"' EXIT
/usr/bin/python3 "$here/cases.py" write "$cases"
ours=$("$build/bin/bench_message" "$cases" "$secs")
theirs=$(/usr/bin/python3 "$here/cases.py" run "$cases" "$secs")
printf '%-16s %14s %14s %8s\n' case "kestrel msg/s" "dnspython" ratio
while read -r _ name rate; do
  ref=$(awk -v n="$name" '$2 == n {print $3}' <<<"$theirs")
  awk -v n="$name" -v a="$rate" -v b="$ref" \
    'BEGIN { printf "%-16s %14.0f %14.0f %7.1fx\n", n, a, b, (b > 0 ? a / b : 0) }'
done <<<"$ours"
