#!/usr/bin/env bash
# The external-database benchmark: the same zone served side by side in
# one run by kestrel from the SQLite module (a `dlz` statement), by kestrel
# from a master file, and by PowerDNS's authoritative server from its
# SQLite backend (once with its packet and query caches on, as installed,
# once with them off, so that every query reaches the database as every
# module query does).  dnsperf asks each the same mix for a fixed time;
# the table gives qps and the ratios to the module zone.
#
# Peers run as plain processes from private directories, each stopped by
# its own pid; PowerDNS has no response rate limiting to switch off.
# Environment: DLZ_SECONDS (10), DLZ_HOSTS (5000), DLZ_THREADS (4),
# DLZ_CLIENTS (dnsperf -c, 32), DLZ_OUTSTANDING (dnsperf -q, 100).
# Usage: run.sh [build] [baseline build]; with a baseline build (another
# tree's release build, e.g. of main) its module zone runs in the same
# run too, for before/after figures.
set -uo pipefail
build=$(cd "${1:-build/release}" && pwd)
base=${2:+$(cd "$2" && pwd)}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
. "$here/../peers.sh"
secs=${DLZ_SECONDS:-10}
threads=${DLZ_THREADS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" "$here/gen.py" "$work" "${DLZ_HOSTS:-5000}" 20000
module="$build/modules/dlz_sqlite.so"
[ -f "$module" ] || { echo "dlz: $module is not built"; exit 1; }

perf() {  # port label
  local out="$work/$2.perf"
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$secs" -c "${DLZ_CLIENTS:-32}" \
    -q "${DLZ_OUTSTANDING:-100}" -T 4 > "$out" 2>&1
  awk '/Queries per second/ {print $4}' "$out"
}

wait_answer() {  # port
  for _ in $(seq 1 200); do
    dig_out=$("$python" -c "
import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(0.2)
q=bytes.fromhex('abcd01000001000000000000')+b'\x03dlz\x05bench\x00\x00\x06\x00\x01'
try:
    s.sendto(q,('127.0.0.1',$1));d=s.recv(512);print(d[3]&15)
except OSError: print('none')" 2>/dev/null)
    [ "$dig_out" = "0" ] && return 0
    sleep 0.1
  done
  return 1
}

kestrel_run() {  # label body [build] [options]
  local dir="$work/$1" port bin="${3:-$build}/bin/kestrel"
  mkdir -p "$dir"
  port=$(free_port)
  cat > "$dir/kestrel.conf" <<CONF
options { directory "$dir"; pid-file none; listen-on port $port { 127.0.0.1; };
  listen-on-v6 { none; }; recursion no; ${4:-} };
$2
CONF
  "$bin" -g -n "$threads" -c "$dir/kestrel.conf" > "$dir/log" 2>&1 &
  local pid=$!
  if wait_answer "$port"; then perf "$port" "$1"; else echo "failed"; tail -5 "$dir/log" >&2; fi
  stop "$pid"
}

pdns_run() {  # label cache-settings
  local dir="$work/$1" port
  mkdir -p "$dir"
  port=$(free_port)
  sqlite3 "$dir/pdns.db" < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql
  cat > "$dir/pdns.conf" <<CONF
launch=gsqlite3
gsqlite3-database=$dir/pdns.db
local-address=127.0.0.1
local-port=$port
socket-dir=$dir
guardian=no
daemon=no
disable-syslog=yes
loglevel=3
receiver-threads=$threads
distributor-threads=$threads
$2
CONF
  pdnsutil --config-dir="$dir" load-zone dlz.bench "$work/dlz.bench.zone" > "$dir/load.log" 2>&1
  pdns_server --config-dir="$dir" > "$dir/log" 2>&1 &
  local pid=$!
  if wait_answer "$port"; then perf "$port" "$1"; else echo "failed"; tail -5 "$dir/log" >&2; fi
  stop "$pid"
}

modconf="dlz \"bench\" { database \"dlopen $module $work/records.db\"; };"
uncached="cache-ttl=0
query-cache-ttl=0
negquery-cache-ttl=0"
havepdns=0
command -v pdns_server > /dev/null && havepdns=1
# The module zone and the uncached PowerDNS, the pair the goal compares,
# run back to back (the load of a shared machine drifts within a run).
mod=$(kestrel_run kestrel-module "$modconf")
if [ "$havepdns" = 1 ]; then pdnsraw=$(pdns_run pdns-uncached "$uncached"); else pdnsraw=none; fi
if [ -n "$base" ]; then
  basemod=$(kestrel_run kestrel-module-base \
    "dlz \"bench\" { database \"dlopen $base/modules/dlz_sqlite.so $work/records.db\"; };" "$base")
fi
# The same answers without the authority and additional sections, as
# PowerDNS gives them.
modmin=$(kestrel_run kestrel-module-minimal "$modconf" "" "minimal-responses yes;")
file=$(kestrel_run kestrel-file "zone \"dlz.bench\" { type master; file \"$work/dlz.bench.zone\"; };")
if [ "$havepdns" = 1 ]; then pdns=$(pdns_run pdns-cached ""); else pdns=none; fi
ratio() { "$python" -c "import sys; a,b=sys.argv[1:]; print(f'{float(a)/float(b):.2f}' if a.replace('.','').isdigit() and b.replace('.','').isdigit() and float(b)>0 else '-')" "$1" "$2"; }
printf "%-24s %12s %10s\n" server qps module/x
printf "%-24s %12s %10s\n" kestrel-module "$mod" 1.00
[ -n "$base" ] && printf "%-24s %12s %10s\n" kestrel-module-base "$basemod" "$(ratio "$mod" "$basemod")"
printf "%-24s %12s %10s\n" kestrel-module-minimal "$modmin" "$(ratio "$mod" "$modmin")"
printf "%-24s %12s %10s\n" kestrel-file "$file" "$(ratio "$mod" "$file")"
printf "%-24s %12s %10s\n" pdns-sqlite-cached "$pdns" "$(ratio "$mod" "$pdns")"
printf "%-24s %12s %10s\n" pdns-sqlite-uncached "$pdnsraw" "$(ratio "$mod" "$pdnsraw")"
