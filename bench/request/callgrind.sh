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
# REQUEST_BENCH_APEX_NS: NS records at each zone's apex (default: as
# generated, two in the small zone and one in the big one), so that
# answers carry rrsets of three or more records in random order.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
out=${2:-$(mktemp -d)}
mkdir -p "$out"
queries=${REQUEST_BENCH_QUERIES:-6000}
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 "$here/../serve/gen.py" "$out" 4000 "$queries"
if [ -n "${REQUEST_BENCH_APEX_NS:-}" ]; then
  for zone in small big; do
    have=$(grep -c '^@ NS ' "$out/$zone.bench.zone")
    for ((i = have + 1; i <= REQUEST_BENCH_APEX_NS; i++)); do
      printf '@ NS ns%d\nns%d A 192.0.2.%d\n' "$i" "$i" "$i" >> "$out/$zone.bench.zone"
    done
  done
fi
python=/usr/bin/python3
. "$here/../peers.sh"
port=$(free_port)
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
read -r per answered _ < <("$here/count.sh" "$build/bin/kestrel" "$out" "$out/kestrel.conf" \
  "$out/queries" "$port" "$out/daemon.out" -g)
[ -n "${answered:-}" ] || exit 1
profile=$(ls -t "$out"/callgrind.out.*.1 | head -1)
# Answers sent from the memo: the calls of its send.
hits=$(awk '
  # A function is named at its first mention (fn= or cfn=), by number after.
  /^c?fn=\(/ {
    match($0, /\([0-9]+\)/); id = substr($0, RSTART, RLENGTH)
    if (index($0, "ns_client_sendwire") > 0) memo[id] = 1
    if ($0 ~ /^cfn=/) callee = id
  }
  /^calls=/ && (callee in memo) { split($1, c, "="); n += c[2] }
  END { print n + 0 }' "$profile")
echo "RESULT request: $per instructions per UDP request ($answered answered)"
echo "RESULT memo: $((100 * hits / answered)) % of answers sent from the memo"
echo "profile in $profile"
