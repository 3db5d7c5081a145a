#!/usr/bin/env bash
# The update-server benchmark: kestrel and knotd, side by side in one run,
# each the master of the same 100,000-record zone with its journal on,
# take UPDATE_COUNT single-record adds signed with HMAC-SHA256 from 1 and
# from 8 senders (senders.py: one TCP connection per update, as update
# clients do).  The two servers take turns for each sender count, so a
# busy moment of the machine hits both alike.  Printed: updates per
# second, p50/p99 latency, journal bytes per update, the query rate of a
# dnsperf load alone and while the updates run (and its drop), and the
# ratios kestrel/knotd.
#
# $1: a release build directory.  Environment: UPDATE_COUNT (10000),
# UPDATE_RECORDS (100000), UPDATE_KEEP (keep the temporary directory),
# UPDATE_QUERY_SECONDS (8: each dnsperf run).
set -uo pipefail
build=$(cd "${1:-build/release}" && pwd)
count=${UPDATE_COUNT:-10000}
records=${UPDATE_RECORDS:-100000}
qsecs=${UPDATE_QUERY_SECONDS:-8}
python=/usr/bin/python3
secret="YmVuY2gtdXBkYXRlLXNlY3JldC1vZi10aGlydHktdHdvLWJ5dGVz"
[ -x "$build/bin/kestrel" ] || { echo "update: kestrel is not built"; exit 0; }
command -v knotd >/dev/null || { echo "update: knotd is not installed"; exit 0; }

here=$(cd "$(dirname "$0")" && pwd)
# The helpers shared by the benches that run peers.
. "$here/../peers.sh"
make_workdir "${UPDATE_KEEP:-}"
. "$here/knot.sh"

zone() {
  echo '$TTL 300'
  echo '@ SOA ns.update.bench. admin.update.bench. 1 3600 600 86400 300'
  echo '@ NS ns.update.bench.'
  echo 'ns A 127.0.0.1'
  awk -v n="$records" 'BEGIN { for (i = 0; i < n; i++)
    printf "r%d A 10.%d.%d.%d\n", i, int(i / 65536) % 256, int(i / 256) % 256, i % 256 }'
}

run_kestrel() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  zone > "$dir/update.bench.zone"
  cat > "$dir/kestrel.conf" <<EOF
options { directory "$dir"; pid-file none; listen-on port $port { 127.0.0.1; };
  listen-on-v6 { none; }; recursion no; };
key "bench." { algorithm hmac-sha256; secret "$secret"; };
zone "update.bench" { type master; file "update.bench.zone"; allow-update { key "bench."; }; };
EOF
  "$build/bin/kestrel" -g -n 2 -c "$dir/kestrel.conf" > "$dir/log" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do grep -q "running" "$dir/log" && return 0; sleep 0.1; done
  echo "kestrel did not start"; tail "$dir/log"; exit 1
}

run_knotd() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  zone > "$dir/update.bench.zone"
  knot_update_conf "$dir" "$port" "$secret" changes
  knotd -c "$dir/knot.conf" > "$dir/log" 2>&1 &
  pids+=($!)
  wait_soa "$port" "${pids[-1]}" update.bench admin && return 0
  echo "knotd did not start"; tail "$dir/log"; exit 1
}

# Queries for names of the zone, answered from it.
awk -v n="$records" 'BEGIN { srand(7); for (i = 0; i < 20000; i++)
  printf "r%d.update.bench. A\n", int(rand() * n) }' > "$tmp/queries"

# Queries per second of one dnsperf run against port $1.
query_rate() {
  if ! command -v dnsperf >/dev/null; then echo 0; return; fi
  dnsperf -s 127.0.0.1 -p "$1" -d "$tmp/queries" -l "$qsecs" -c 4 -T 2 -q 200 2>/dev/null |
    awk '/Queries per second/ { print int($4) }'
}

printf "%-8s %7s %10s %9s %9s %12s %9s %9s %6s\n" server senders "upd/s" "p50 ms" "p99 ms" \
  "jnl B/upd" "q/s idle" "q/s upd" "drop"
declare -A rate
for senders in 1 8; do
  for server in kestrel knotd; do
    dir="$tmp/$server-$senders"
    port=$(free_port)
    "run_$server" "$dir" "$port"
    pid=${pids[-1]}
    idle=$(query_rate "$port")
    # The query load runs beside the first seconds of the updates.
    query_rate "$port" > "$dir/loaded" &
    qpid=$!
    out=$("$python" "$here/senders.py" "$port" "$count" "$senders" "$secret")
    wait "$qpid"
    loaded=$(cat "$dir/loaded")
    stop "$pid"
    if [ "$server" = kestrel ]; then
      jbytes=$(stat -c %s "$dir/update.bench.zone.jnl" 2>/dev/null || echo 0)
    else
      jbytes=$(du -sb "$dir/db" | cut -f1)
    fi
    read -r ups p50 p99 <<< "$out"
    rate[$server-$senders]=$ups
    d=$("$python" -c "print(round(1 - ${loaded:-0} / ${idle}, 3) if ${idle:-0} else 0)")
    printf "%-8s %7s %10s %9s %9s %12s %9s %9s %6s\n" "$server" "$senders" "$ups" "$p50" \
      "$p99" "$((jbytes / count))" "$idle" "$loaded" "$d"
  done
  echo "ratio kestrel/knotd, $senders senders: $("$python" -c "print(round(${rate[kestrel-$senders]} / ${rate[knotd-$senders]}, 2))")"
done
