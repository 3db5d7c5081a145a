#!/usr/bin/env bash
# Instructions per UDP request of the whole daemon (receive, parse, view
# choice, lookup, render, send, and the end of the request), counted by
# callgrind on one worker while dnsperf asks the serving bench's mix over
# small generated zones.  Counting starts once the zones are loaded.
# $1: a release build directory (with debug information for annotation).
# $2: where the profile goes (default: a temporary directory).
# REQUEST_BENCH_QUERIES: queries to ask (default 6000).
# REQUEST_BENCH_OPTIONS: more statements for the options block (say, a
# rate-limit that never triggers, to weigh its cost).
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
out=${2:-$(mktemp -d)}
mkdir -p "$out"
queries=${REQUEST_BENCH_QUERIES:-6000}
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 "$here/../serve/gen.py" "$out" 4000 "$queries"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$out/kestrel.conf" <<CONF
options {
	directory "$out";
	pid-file none;
	listen-on port $port { 127.0.0.1; };
	listen-on-v6 { none; };
	recursion no;
	${REQUEST_BENCH_OPTIONS:-}
};
zone "small.bench" { type master; file "small.bench.zone"; };
zone "big.bench" { type master; file "big.bench.zone"; };
CONF
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out.%p" \
  "$build/bin/kestrel" -g -n 1 -c "$out/kestrel.conf" > "$out/kestrel.log" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT
for _ in $(seq 240); do
  grep -q "running" "$out/kestrel.log" && break
  sleep 0.5
done
grep -q "running" "$out/kestrel.log" || { echo "kestrel did not start"; tail "$out/kestrel.log"; exit 1; }
callgrind_control -z "$daemon" > /dev/null 2>&1
dnsperf -s 127.0.0.1 -p "$port" -d "$out/queries" -n 1 -c 1 -q 4 -t 5 > "$out/dnsperf.out" 2>&1
callgrind_control -d "$daemon" > /dev/null 2>&1
kill "$daemon"
wait "$daemon" || true
trap - EXIT
answered=$(awk '/Queries completed/ {print $3}' "$out/dnsperf.out")
profile=$(ls -t "$out"/callgrind.out.*.1 | head -1)
ir=$(callgrind_annotate "$profile" 2>/dev/null | sed -n 's/^\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
echo "RESULT request: $((ir / answered)) instructions per UDP request ($answered answered)"
echo "profile in $profile"
