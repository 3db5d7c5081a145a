#!/usr/bin/env bash
# The serving benchmark: kestrel, knotd and nsd answer the same generated
# zones (a small one and one of about a million records) on loopback, at 4
# and 8 worker threads each, and dnsperf sends each the same query mix
# (existing names of several types, aliases, NXDOMAIN, NODATA, referrals)
# for a fixed time.  Prints qps and latency side by side and the ratio
# kestrel/knotd.  A server that does not start (or is not installed) is
# reported and skipped; the run goes on.
#
# "kestrel-min" is kestrel with minimal-responses on: knotd leaves the
# apex NS and its addresses out of positive answers, so this one answers
# closer to what knotd sends (it also leaves out the MX/SRV target
# addresses that knotd adds).  "kestrel-ac" and "kestrel-min-ac" are the
# two with the additional-data cache on.  "kestrel-rrl" and "knotd-rrl" are the
# two with response rate limiting that holds nothing back, for the cost of
# the limiter per query; they run only when SERVE_SERVERS names them, and
# at a fixed offered load (SERVE_RATE=10000, say): kestrel's rate is at its
# highest, 1000, in log-only mode, as the few small-zone names of the mix
# pass it at full load; knotd's is 15000 (larger ones hold back more, as
# if they wrapped), which its module keeps to only below some 15000
# queries a second from one source.  Beside qps and latency the run prints the
# server's CPU time per answered query (all its threads and processes:
# the scheduler's exact run time, and user and system apart by clock
# ticks), which a busy machine disturbs less than qps, the server's CPU use
# as a share of its worker threads (kestrel's workers spin a while before
# they sleep, so near 100 % says less for kestrel than for a peer), and the
# load generator's own CPU use as a share of its threads (near 100 %, the
# load generator sets the rate, and a faster server shows only as lower
# latency).
#
# SERVE_LOAD=flood sends the same mix with kel-dnsflood (bench/serve/
# flood.cpp, built beside the daemon) in place of dnsperf: it keeps the
# same windows of queries in flight, but reads and sends in batches and
# keeps no per-query bookkeeping beyond a slot, so it needs about two
# thirds of dnsperf's CPU per query (6.4-7.4 against 10.6-13.3 µs here;
# most of what is left is the system's delivery of each query into the
# server's socket, which the sender pays).  With as many threads as the
# server has workers, the servers, not the client, set the rate: watch
# the server(%) and client(%) columns.
# It also gives the 99th percentile of the latency (the p99 column; 0 with
# dnsperf, which gives none).
# SERVE_PERF_THREADS, SERVE_CLIENTS and SERVE_OUTSTANDING apply to it as to
# dnsperf (its threads, sockets and queries in flight).
#
# Peers run as plain processes from private config and run directories
# under a temporary directory, response-rate-limiting off, each stopped by
# its own pid.
#
# Environment: SERVE_SECONDS (10 per dnsperf run), SERVE_ROUNDS (2 runs per
# server start, the best counts), SERVE_STARTS (3: starts per server, taking
# turns; with more, the table shows the median of each column and the range
# of qps), SERVE_THREADS ("4 8"), SERVE_RECORDS
# (1000000), SERVE_CLIENTS (dnsperf -c, 64), SERVE_PERF_THREADS (dnsperf -T,
# 4), SERVE_OUTSTANDING (dnsperf -q, 200), SERVE_SERVERS ("kestrel knotd
# nsd"), SERVE_KEEP (keep the temporary directory), SERVE_PERF (server
# names: profile them with perf record during their runs, print the top and
# the system calls per answer),
# SERVE_RATE (dnsperf -Q: a fixed offered load in queries per second, below
# what the servers take, so that their latencies compare at the same load;
# unset, dnsperf sends as fast as the answers come back), SERVE_TSIG (set:
# every query is signed with one HMAC-SHA256 key that kestrel and knotd
# both know, and each answer is signed back; nsd is left out, as it does
# not check signatures on queries).  SERVE_BASE_BUILD: a second build
# directory, whose daemon runs as "kestrel-base" (and, with minimal
# responses, "kestrel-base-min") when SERVE_SERVERS names it.
set -uo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
seconds=${SERVE_SECONDS:-10}
threads_list=${SERVE_THREADS:-"4 8"}
records=${SERVE_RECORDS:-1000000}
clients=${SERVE_CLIENTS:-64}
perf_threads=${SERVE_PERF_THREADS:-4}
outstanding=${SERVE_OUTSTANDING:-200}
rate_opt=()
[ -n "${SERVE_RATE:-}" ] && rate_opt=(-Q "$SERVE_RATE")
servers=${SERVE_SERVERS:-"kestrel kestrel-ac kestrel-min kestrel-min-ac knotd nsd"}
tsig_opt=()
tsig_secret="a2VzdHJlbC1iZW5jaC10c2lnLWtleS0wMTIzNDU2Nzg="
knot_tsig=""
knot_acl=""
if [ -n "${SERVE_TSIG:-}" ]; then
  tsig_opt=(-y "hmac-sha256:bench-key:$tsig_secret")
  servers=${SERVE_SERVERS:-"kestrel kestrel-ac kestrel-min kestrel-min-ac knotd"}
  # knotd checks a query's signature only for keys a zone's ACL names.
  knot_tsig=$'key:\n  - id: bench-key\n    algorithm: hmac-sha256\n    secret: '"$tsig_secret"
  knot_tsig+=$'\nacl:\n  - id: signed\n    key: bench-key\n    action: query'
  knot_acl="    acl: signed"
  # dnsperf signs from one thread only (several crash it), so the signed
  # load comes from one thread unless asked otherwise: compare the CPU
  # per query as much as the qps.
  perf_threads=${SERVE_PERF_THREADS:-1}
fi
rounds=${SERVE_ROUNDS:-2}
starts=${SERVE_STARTS:-3}
python=/usr/bin/python3
load=${SERVE_LOAD:-dnsperf}

case $load in
  dnsperf) command -v dnsperf >/dev/null || { echo "serve: dnsperf is not installed"; exit 0; } ;;
  flood)
    [ -x "$build/bin/kel-dnsflood" ] || { echo "serve: $build/bin/kel-dnsflood is not built"; exit 1; }
    [ -z "${SERVE_TSIG:-}" ] || { echo "serve: kel-dnsflood does not sign queries; use dnsperf"; exit 1; }
    [ -z "${SERVE_RATE:-}" ] || { echo "serve: kel-dnsflood has no fixed rate; use dnsperf"; exit 1; } ;;
  *) echo "serve: SERVE_LOAD is dnsperf or flood, not $load"; exit 1 ;;
esac
command -v kdig >/dev/null || { echo "serve: kdig is not installed"; exit 0; }

# The helpers shared by the benches that run peers.
. "$here/../peers.sh"
make_workdir "${SERVE_KEEP:-}"

mkdir -p "$tmp/zones"
"$python" "$here/gen.py" "$tmp/zones" "$records" || { echo "serve: zone generation failed"; exit 1; }
queries="$tmp/zones/queries"

# Waits (up to 120 s: the big zone must load) until both zones answer.
wait_ready() {
  wait_soa "$1" "$2" big.bench hostmaster && wait_soa "$1" "$2" small.bench hostmaster
}

start_kestrel() {
  local dir=$1 port=$2 n=$3 extra=${4:-}
  local bin="$build/bin/kestrel"
  [ -x "$bin" ] || { echo "not built ($bin)" >&2; return 1; }
  cat > "$dir/kestrel.conf" <<EOF
options {
	directory "$tmp/zones";
	pid-file none;
	listen-on port $port { 127.0.0.1; };
	listen-on-v6 { none; };
	recursion no;
$extra
};
zone "small.bench" { type master; file "small.bench.zone"; };
zone "big.bench" { type master; file "big.bench.zone"; };
EOF
  if [ -n "${SERVE_TSIG:-}" ]; then
    echo "key \"bench-key\" { algorithm hmac-sha256; secret \"$tsig_secret\"; };" \
      >> "$dir/kestrel.conf"
  fi
  pin_prefix "$(server_cpus "$n")"
  "${pin[@]}" "$bin" -g -n "$n" -U "$n" -c "$dir/kestrel.conf" >"$dir/log" 2>&1 &
  echo $!
}

start_kestrel-min() {
  start_kestrel "$1" "$2" "$3" "	minimal-responses yes;"
}

# The same two with the additional-data cache.
start_kestrel-ac() {
  start_kestrel "$1" "$2" "$3" "	acache-enable yes;"
}

start_kestrel-min-ac() {
  start_kestrel "$1" "$2" "$3" "	minimal-responses yes; acache-enable yes;"
}

# kestrel of another build (SERVE_BASE_BUILD, a build directory), for a
# change measured beside the build before it in the same run.
start_kestrel-base() {
  [ -n "${SERVE_BASE_BUILD:-}" ] || { echo "SERVE_BASE_BUILD not set" >&2; return 1; }
  local build=$SERVE_BASE_BUILD
  start_kestrel "$1" "$2" "$3"
}

start_kestrel-base-min() {
  [ -n "${SERVE_BASE_BUILD:-}" ] || { echo "SERVE_BASE_BUILD not set" >&2; return 1; }
  local build=$SERVE_BASE_BUILD
  start_kestrel "$1" "$2" "$3" "	minimal-responses yes;"
}

# The limiter counts every answer and holds none back: its cost alone.
start_kestrel-rrl() {
  start_kestrel "$1" "$2" "$3" "	rate-limit { responses-per-second 1000; log-only yes; };"
}

start_knotd-rrl() {
  start_knotd "$1" "$2" "$3" $'mod-rrl:\n  - id: bench\n    rate-limit: 15000\n    slip: 2' \
    "    global-module: mod-rrl/bench"
}

start_knotd() {
  local dir=$1 port=$2 n=$3 module=${4:-} use_module=${5:-}
  command -v knotd >/dev/null || { echo "not installed" >&2; return 1; }
  { knot_head "$dir" "$port" "$n" warning; cat <<EOF
$knot_tsig
$module
template:
  - id: default
$use_module
    storage: "$tmp/zones"
    journal-content: none
    zonefile-sync: -1
    zonefile-load: whole
zone:
  - domain: small.bench
    file: small.bench.zone
$knot_acl
  - domain: big.bench
    file: big.bench.zone
$knot_acl
EOF
  } > "$dir/knot.conf"
  pin_prefix "$(server_cpus "$n")"
  "${pin[@]}" knotd -c "$dir/knot.conf" >"$dir/log" 2>&1 &
  echo $!
}

start_nsd() {
  local dir=$1 port=$2 n=$3
  command -v nsd >/dev/null || { echo "not installed" >&2; return 1; }
  cat > "$dir/nsd.conf" <<EOF
server:
    ip-address: 127.0.0.1@$port
    server-count: $n
    reuseport: yes
    username: ""
    chroot: ""
    zonesdir: "$tmp/zones"
    database: ""
    pidfile: "$dir/nsd.pid"
    xfrdfile: "$dir/xfrd.state"
    xfrdir: "$dir"
    zonelistfile: "$dir/zone.list"
    logfile: "$dir/nsd.log"
    verbosity: 0
    rrl-ratelimit: 0
    rrl-whitelist-ratelimit: 0
remote-control:
    control-enable: no
zone:
    name: small.bench
    zonefile: small.bench.zone
zone:
    name: big.bench
    zonefile: big.bench.zone
EOF
  pin_prefix "$(server_cpus "$n")"
  "${pin[@]}" nsd -d -c "$dir/nsd.conf" >"$dir/log" 2>&1 &
  echo $!
}

# CPU time of a server's process and its descendants (nsd answers in
# forked processes): "user system" in clock ticks, then the nanoseconds
# the scheduler accounted to all their threads (exact, where a tick only
# samples which side it fell on).
cpu_ticks() {
  local procs=("$1") i=0 p
  while [ "$i" -lt "${#procs[@]}" ]; do
    for p in $(pgrep -P "${procs[$i]}" 2>/dev/null); do procs+=("$p"); done
    i=$((i + 1))
  done
  local ticks
  ticks=$(for p in "${procs[@]}"; do cat "/proc/$p/stat" 2>/dev/null; done |
    awk '{ sub(/^.*\) /, ""); u += $12; s += $13 } END { print u + 0, s + 0 }')
  echo "$ticks" "$(for p in "${procs[@]}"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done |
    awk '{ t += $1 } END { printf "%.0f", t }')"
}

# One load run (dnsperf or kel-dnsflood); prints "qps avg min max stddev
# lost user sys cpu server client" (latencies and CPU per query in µs; cpu
# is the exact sum, user and system its split by ticks; server: its CPU
# time as a share of its n workers' run, in %; client: the load
# generator's CPU time as a share of its threads' run, in %: near 100 the
# load generator, not the server, sets the rate).
measure() {
  local port=$1 out=$2 n=$3 pid=$4
  local before after timer=() gen=(dnsperf)
  [ "$load" = flood ] && gen=("$build/bin/kel-dnsflood")
  before=$(cpu_ticks "$pid")
  pin_prefix "$(perf_cpus "$n")"
  [ -x /usr/bin/time ] && timer=(/usr/bin/time -f "%U %S" -o "$out.time")
  rm -f "$out.time"
  "${pin[@]}" "${timer[@]}" "${gen[@]}" -s 127.0.0.1 -p "$port" -d "$queries" -l "$seconds" \
    -c "$clients" -T "$perf_threads" -q "$outstanding" "${rate_opt[@]}" "${tsig_opt[@]}" \
    >"$out" 2>&1
  after=$(cpu_ticks "$pid")
  local client
  client=$(awk -v s="$seconds" -v t="$perf_threads" 'NF == 2 && $1 ~ /^[0-9.]+$/ {
      printf "%.0f", ($1 + $2) * 100 / (s * t) }' "$out.time" 2>/dev/null)
  awk -v before="$before" -v after="$after" -v hz="$(getconf CLK_TCK)" -v client="${client:-0}" \
    -v s="$seconds" -v n="$n" '
    /Queries per second:/ { qps = $4 }
    /Queries lost:/ { lost = $3 }
    /Average Latency/ { avg = $4; gsub(/[(,)]/, "", $6); gsub(/[(,)]/, "", $8); min = $6; max = $8 }
    /Latency StdDev/ { sd = $4 }
    /Latency p99/ { p99 = $4 }
    /Queries completed:/ { done = $3 }
    END {
      if (qps == "") { print "-"; exit }
      split(before, b, " "); split(after, a, " ")
      user = done > 0 ? (a[1] - b[1]) / hz * 1e6 / done : 0
      sys = done > 0 ? (a[2] - b[2]) / hz * 1e6 / done : 0
      cpu = done > 0 ? (a[3] - b[3]) / 1000 / done : 0
      server = (a[3] - b[3]) / 1e9 * 100 / (s * n)
      printf "%.0f %.1f %.1f %.1f %.1f %s %.2f %.2f %.2f %.0f %s %.1f\n", qps, avg * 1e6, min * 1e6, max * 1e6,
        sd * 1e6, lost, user, sys, cpu, server, client, p99 * 1e6
    }' "$out"
}

# Whether the figures of one run ($1) beat those of another ($2).
better() {
  if [ -n "${SERVE_RATE:-}" ]; then
    awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[2] < y[2]) }'
  else
    [ "${1%% *}" -gt "${2%% *}" ]
  fi
}

# Servers on CPUs 0..n-1 and dnsperf on the next ones, when the host has
# enough, so the load generator does not take the servers' CPUs.
cpus=$(nproc)
server_cpus() { local n=$1; [ "$cpus" -ge $((n + perf_threads)) ] && echo "0-$((n - 1))"; }
perf_cpus() { local n=$1; [ "$cpus" -ge $((n + perf_threads)) ] && echo "$n-$((n + perf_threads - 1))"; }
# The command prefix that pins to a CPU set (none when there is no set).
# Used on the command itself (not through a function) so that $! is the
# server's own pid: taskset replaces itself with the program.
pin_prefix() {
  pin=()
  if [ -n "$1" ] && command -v taskset >/dev/null; then pin=(taskset -c "$1"); fi
}

syscall_events=raw_syscalls:sys_enter
for c in recvmmsg sendmmsg recvmsg sendmsg recvfrom sendto epoll_wait epoll_pwait futex; do
  syscall_events+=",syscalls:sys_enter_$c"
done
# Threads the server wakes (the clients', mostly): each costs it the wake-up
# of a sleeping thread, a large share of a reply's system time.
syscall_events+=",sched:sched_wakeup"
declare -A result   # per server and thread count: one line per start
[ -n "${SERVE_TSIG:-}" ] && echo "every query signed with TSIG (hmac-sha256)"
echo "query mix: $(wc -l <"$queries") queries, $starts start(s) per server, best of $rounds runs of ${seconds}s per start, ${load/flood/kel-dnsflood} -c $clients -T $perf_threads -q $outstanding${SERVE_RATE:+ -Q $SERVE_RATE}"
for n in $threads_list; do
  # The servers take turns, start after start: each start gets a new port,
  # so the kernel spreads dnsperf's sockets over the workers differently
  # each time, and a busy moment of the machine hits all servers alike.
  for start in $(seq 1 "$starts"); do
  for s in $servers; do
    dir="$tmp/$s-$n-$start"
    mkdir -p "$dir"
    port=$(free_port)
    pid=$("start_$s" "$dir" "$port" "$n" 2>"$dir/start.err")
    if [ -z "$pid" ]; then
      echo "$s ($n threads): did not start: $(cat "$dir/start.err")"
      continue
    fi
    pids+=("$pid")
    if ! wait_ready "$port" "$pid"; then
      echo "$s ($n threads): did not start answering; last log lines:"
      tail -n 5 "$dir/log" "$dir"/nsd.log 2>/dev/null | sed 's/^/    /'
      stop "$pid"
      continue
    fi
    # The best of the rounds: the machine may be busy with other work.  At
    # a fixed rate the best is the lowest average latency, else the most qps.
    r="-"
    for round in $(seq 1 "$rounds"); do
      one=$(measure "$port" "$dir/dnsperf-$round.out" "$n" "$pid")
      if [ "$one" != "-" ] && { [ "$r" = "-" ] || better "$one" "$r"; }; then
        r=$one
      fi
    done
    # The profile comes from a run of its own, not counted above.
    perfpid=""
    if [ "$start" = 1 ] && [[ " ${SERVE_PERF:-} " == *" $s "* ]] &&
       command -v perf >/dev/null; then
      perf record -q -g -p "$pid" -o "$dir/perf.data" -- sleep "$seconds" >/dev/null 2>&1 &
      perfpid=$!
      # The system calls of the same run, to set against its answers.
      perf stat -x, -e "$syscall_events" -p "$pid" -o "$dir/syscalls.txt" \
        -- sleep "$seconds" >/dev/null 2>&1 &
      statpid=$!
      measure "$port" "$dir/dnsperf-perf.out" "$n" "$pid" >/dev/null
      wait "$perfpid" "$statpid"
    fi
    stop "$pid"
    if [ -n "$perfpid" ] && [ -f "$dir/perf.data" ]; then
      echo "== where $s spends its time at $n threads (perf, self time):"
      perf report -i "$dir/perf.data" --no-children -g none --stdio --percent-limit 0.8 \
        --sort dso,symbol 2>/dev/null | grep -E '^ +[0-9]' | sed 's/ *$//' | head -40
      answers=$(awk '/Queries completed/ {print $3}' "$dir/dnsperf-perf.out")
      echo "== $s's system calls and wake-ups per answer ($answers answers):"
      awk -F, -v a="${answers:-0}" '$3 ~ /sys_enter|sched_wakeup/ && a > 0 && $1 > 0 {
          if ($3 ~ /sched_wakeup/) $3 = "(wake-ups)"; else sub(/^.*sys_enter_?/, "", $3)
          printf "    %-12s %.3f\n", ($3 == "" ? "all" : $3), $1 / a }' \
        "$dir/syscalls.txt"
    fi
    if [ "$r" = "-" ]; then
      echo "$s ($n threads): dnsperf gave no figures"
      continue
    fi
    [ "$starts" -gt 1 ] && echo "  $s, $n threads, start $start: $r"
    result[$s-$n]+="$r"$'\n'
  done
  done
done

# The median of each column over a server's starts (with one start, its
# figures), and the lowest and highest qps.
summary() {
  awk 'BEGIN { n = 0 } NF == 12 { for (i = 1; i <= 12; i++) col[i, n] = $i + 0; n++ }
    END {
      if (n == 0) exit
      for (i = 1; i <= 12; i++) {
        for (j = 0; j < n; j++) v[j] = col[i, j]
        for (a = 0; a < n; a++) for (b = a + 1; b < n; b++) if (v[b] < v[a]) { t = v[a]; v[a] = v[b]; v[b] = t }
        m[i] = n % 2 ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
        if (i == 1) { lo = v[0]; hi = v[n - 1] }
      }
      printf "%.0f %.1f %.1f %.1f %.1f %.0f %.2f %.2f %.2f %.0f %.0f %.1f %.0f-%.0f\n", m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], lo, hi
    }'
}

printf "\n%-15s %7s %10s %9s %9s %9s %9s %8s %9s %9s %9s %9s %9s %9s  %s\n" server threads qps "avg(us)" "min(us)" \
  "max(us)" "sd(us)" lost "user(us)" "sys(us)" "cpu(us)" "server(%)" "client(%)" "p99(us)" "qps range"
[ "$starts" -gt 1 ] && echo "(medians over $starts starts)"
declare -A med
for n in $threads_list; do
  for s in $servers; do
    r=$(printf "%s" "${result[$s-$n]:-}" | summary)
    if [ -z "$r" ]; then
      printf "%-15s %7s %10s\n" "$s" "$n" "-"
    else
      med[$s-$n]=$r
      # shellcheck disable=SC2086
      printf "%-15s %7s %10s %9s %9s %9s %9s %8s %9s %9s %9s %9s %9s %9s  %s\n" "$s" "$n" $r
    fi
  done
  p=${med[knotd-$n]:-}
  for s in kestrel kestrel-ac kestrel-min kestrel-min-ac kestrel-base kestrel-base-min; do
    k=${med[$s-$n]:-}
    if [ -n "$k" ] && [ -n "$p" ]; then
      awk -v k="$k" -v p="$p" -v n="$n" -v s="$s" 'BEGIN {
        split(k, a, " "); split(p, b, " ")
        printf "%s/knotd at %s threads: qps %.2f, average latency %.2f, CPU per query %.2f",
          s, n, a[1] / b[1], a[2] / b[2], a[9] / b[9]
        if (a[12] > 0 && b[12] > 0) printf ", p99 latency %.2f", a[12] / b[12]
        printf "\n" }'
    fi
  done
done
exit 0
