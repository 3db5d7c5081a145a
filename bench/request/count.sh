#!/usr/bin/env bash
# Shared by the callgrind benches: runs kestrel under callgrind on one
# worker, counts from the moment it is running while dnsperf asks the
# queries once, and prints "<instructions per answer> <answered> <codes>".
# $1: the kestrel binary; $2: the output directory; $3: the configuration;
# $4: the queries file; $5: the port; $6: the file that says "running"
# (kestrel's log); the rest: kestrel's flags (-g or -f and the like).
set -euo pipefail
kestrel=$1 out=$2 conf=$3 queries=$4 port=$5 log=$6
shift 6
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out.%p" \
  "$kestrel" "$@" -n 1 -c "$conf" > "$out/daemon.out" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT
for _ in $(seq 240); do
  grep -q "running" "$log" 2>/dev/null && break
  sleep 0.5
done
grep -q "running" "$log" 2>/dev/null || {
  echo "kestrel did not start" >&2
  tail "$log" "$out/daemon.out" >&2 || true
  exit 1
}
callgrind_control -z "$daemon" > /dev/null 2>&1
# DNSPERF_OPTS: in flight and timeout (a flood of dropped queries wants
# many in flight and a short timeout).
# shellcheck disable=SC2086
dnsperf -s 127.0.0.1 -p "$port" -d "$queries" -n 1 -c 1 ${DNSPERF_OPTS:--q 4 -t 5} > "$out/dnsperf.out" 2>&1
callgrind_control -d "$daemon" > /dev/null 2>&1
kill "$daemon"
wait "$daemon" || true
trap - EXIT
answered=$(awk '/Queries completed/ {print $3}' "$out/dnsperf.out")
codes=$(sed -n "s/^ *Response codes: *//p" "$out/dnsperf.out")
profile=$(ls -t "$out"/callgrind.out.*.1 | head -1)
ir=$(callgrind_annotate "$profile" 2>/dev/null | sed -n 's/^\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
echo "$((ir / answered)) $answered $codes"
