#!/usr/bin/env bash
# Instructions per flooded query: kestrel under callgrind on one worker,
# one source asking one question again and again of a view with rate
# limiting (rate 10, slip 2, as bench/ratelimit/run.sh), so nearly every
# query is dropped or slipped.  Counts from the moment the daemon runs,
# divided by the queries sent (a dropped query gets no reply).
# $1: a release build directory; $2: where the profile goes (default: a
# temporary directory).  RRL_CALLGRIND_QUERIES: queries to send (5000).
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
out=${2:-$(mktemp -d)}
mkdir -p "$out"
queries=${RRL_CALLGRIND_QUERIES:-5000}
here=$(cd "$(dirname "$0")" && pwd)
cat > "$out/flood.bench.zone" <<ZONE
\$TTL 300
@ IN SOA ns.flood.bench. admin.flood.bench. 1 3600 900 604800 300
@ IN NS ns
ns IN A 127.0.0.1
www IN A 192.0.2.80
ZONE
for _ in $(seq "$queries"); do echo "www.flood.bench A"; done > "$out/queries"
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
	rate-limit { responses-per-second 10; slip 2; };
};
zone "flood.bench" { type master; file "flood.bench.zone"; };
CONF
# dnsperf waits out each dropped query: many in flight, a short timeout.
count_opts="-q 200 -t 1"
read -r per answered _ < <(DNSPERF_OPTS="$count_opts" "$here/../request/count.sh" \
  "$build/bin/kestrel" "$out" "$out/kestrel.conf" "$out/queries" "$port" "$out/daemon.out" -g)
[ -n "${answered:-}" ] || exit 1
echo "RESULT ratelimit callgrind: $((per * answered / queries)) instructions per query sent" \
  "($answered of $queries answered or slipped)"
echo "profile in $(ls -t "$out"/callgrind.out.*.1 | head -1)"
