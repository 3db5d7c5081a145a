#!/usr/bin/env bash
# What the idle-client sweep after each committed update costs: kestrel
# runs under callgrind, master of a small zone, while senders.py sends
# UPDATE_COUNT single-record adds (TSIG, one TCP connection each).  The
# sweep is the server's sweep task (sweep_idle_clients) and the event it
# sends to every client (client_sweep); its instructions inclusive are set
# against the daemon's total.  The clients swept grow with the worker
# threads (one UDP client each per address) and the addresses listened on.
# Callgrind runs one thread at a time, so this counts work, not wake-ups.
#
# $1: a release build directory (with debug information).  Environment:
# UPDATE_COUNT (1000), UPDATE_THREADS (4: kestrel -n), UPDATE_ADDRESSES
# (1: how many of 127.0.0.1, 127.0.0.2, ... to listen on), UPDATE_KEEP
# (keep the temporary directory).
set -uo pipefail
build=$(cd "${1:-build/release}" && pwd)
count=${UPDATE_COUNT:-1000}
threads=${UPDATE_THREADS:-4}
naddr=${UPDATE_ADDRESSES:-1}
python=/usr/bin/python3
secret="YmVuY2gtdXBkYXRlLXNlY3JldC1vZi10aGlydHktdHdvLWJ5dGVz"
[ -x "$build/bin/kestrel" ] || { echo "sweep: kestrel is not built"; exit 0; }
command -v valgrind >/dev/null || { echo "sweep: valgrind is not installed"; exit 0; }

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../peers.sh"
make_workdir "${UPDATE_KEEP:-}"

port=$(free_port)
addrs=""
for ((i = 1; i <= naddr; i++)); do addrs+="127.0.0.$i; "; done
{
  echo '$TTL 300'
  echo '@ SOA ns.update.bench. admin.update.bench. 1 3600 600 86400 300'
  echo '@ NS ns.update.bench.'
  echo 'ns A 127.0.0.1'
  awk 'BEGIN { for (i = 0; i < 1000; i++) printf "r%d A 10.0.%d.%d\n", i, int(i / 256), i % 256 }'
} > "$tmp/update.bench.zone"
cat > "$tmp/kestrel.conf" <<EOF
options { directory "$tmp"; pid-file none; listen-on port $port { $addrs};
  listen-on-v6 { none; }; recursion no; };
key "bench." { algorithm hmac-sha256; secret "$secret"; };
zone "update.bench" { type master; file "update.bench.zone"; allow-update { key "bench."; }; };
EOF
valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out.%p" \
  "$build/bin/kestrel" -g -n "$threads" -c "$tmp/kestrel.conf" > "$tmp/log" 2>&1 &
daemon=$!
pids+=("$daemon")
for _ in $(seq 480); do grep -q "running" "$tmp/log" && break; sleep 0.5; done
grep -q "running" "$tmp/log" || { echo "kestrel did not start"; tail "$tmp/log"; exit 1; }
callgrind_control -z "$daemon" > /dev/null 2>&1
out=$("$python" "$here/senders.py" "$port" "$count" 1 "$secret")
callgrind_control -d "$daemon" > /dev/null 2>&1
stop "$daemon"
profile=$(ls -t "$tmp"/callgrind.out.*.1 | head -1)
total=$(callgrind_annotate "$profile" 2>/dev/null |
  sed -n 's/^\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$profile" 2>/dev/null |
    awk -v f="$1" '$0 ~ f"\\(" { gsub(",", "", $1); print $1; exit }'
}
sweep=$(inclusive sweep_idle_clients)
client=$(inclusive client_sweep)
read -r ups _ _ <<< "$out"
sweep=${sweep:-0} client=${client:-0}
echo "RESULT sweep: threads $threads, addresses $naddr, $count updates ($ups/s under callgrind)"
echo "RESULT sweep: $((total / count)) instructions per update in all;" \
  "sweep task $((sweep / count)), client events $((client / count)) per update" \
  "($("$python" -c "print(round(100 * ($sweep + $client) / $total, 2))") % of the total)"
