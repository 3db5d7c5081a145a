#!/usr/bin/env bash
# Rate limiting under a flood: kestrel and knotd (its rate-limiting
# module) serve one small zone with the same rate and slip, and dnsperf
# floods each from one source with one question at a fixed offered load.
# Prints, side by side, the server's CPU time per query sent and per
# query it took in (the run time the scheduler accounted to all its
# threads, in nanoseconds; user and system per query sent apart from the
# coarser clock ticks), the replies that came back (answers and truncated
# slips: dnsperf counts both as completed) and the ratios kestrel/knotd.
# A query taken in is one sent that its sockets' receive queues did not
# drop (/proc/net/udp): a server that falls behind lets the kernel drop
# part of the flood, which costs it nothing, so per query sent it looks
# cheaper than one that reads every query.  The cost of a limiter that never triggers, on the
# serving mix, is in bench/serve (servers kestrel-rrl and knotd-rrl).
#
# Environment: RRL_SECONDS (10 per run), RRL_LOAD (dnsperf -Q, 50000),
# RRL_ROUNDS (2, taking turns; the lowest CPU per query counts),
# RRL_THREADS (worker threads of each server, 4), RRL_BASE_BUILD (a
# second kestrel build, run beside as kestrel-base, for before/after in
# one run), RRL_TOGETHER (set: each round floods all servers at once
# instead of in turn, so that they share the machine's state, and the
# ratios are also given as medians of the rounds' own; for a busy
# machine, where runs in turn move by more than the difference).
set -uo pipefail
build=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${RRL_SECONDS:-10}
load=${RRL_LOAD:-50000}
rounds=${RRL_ROUNDS:-2}
together=${RRL_TOGETHER:-}
n=${RRL_THREADS:-4}
python=/usr/bin/python3
rate=10
slip=2

command -v dnsperf >/dev/null || { echo "ratelimit: dnsperf is not installed"; exit 0; }
command -v kdig >/dev/null || { echo "ratelimit: kdig is not installed"; exit 0; }

. "$here/../peers.sh"
make_workdir ""

cat > "$tmp/flood.bench.zone" <<EOF
\$TTL 300
@ IN SOA ns.flood.bench. admin.flood.bench. 1 3600 900 604800 300
@ IN NS ns
ns IN A 127.0.0.1
www IN A 192.0.2.80
EOF
echo "www.flood.bench A" > "$tmp/queries"

start_kestrel() {
  local dir=$1 port=$2 bin=${3:-$build}
  cat > "$dir/kestrel.conf" <<EOF
options {
	directory "$tmp";
	pid-file none;
	listen-on port $port { 127.0.0.1; };
	listen-on-v6 { none; };
	recursion no;
	rate-limit { responses-per-second $rate; slip $slip; };
};
logging { category default { null; }; };
zone "flood.bench" { type master; file "flood.bench.zone"; };
EOF
  # -f, not -g: with the logging statement, nothing is written per answer.
  "$bin/bin/kestrel" -f -n "$n" -U "$n" -c "$dir/kestrel.conf" >"$dir/log" 2>&1 &
  echo $!
}

start_kestrel-base() {
  start_kestrel "$1" "$2" "$(cd "$RRL_BASE_BUILD" && pwd)"
}

start_knotd() {
  local dir=$1 port=$2
  command -v knotd >/dev/null || { echo "not installed" >&2; return 1; }
  { knot_head "$dir" "$port" "$n" error; cat <<EOF
mod-rrl:
  - id: flood
    rate-limit: $rate
    slip: $slip
template:
  - id: default
    storage: "$tmp"
    global-module: mod-rrl/flood
zone:
  - domain: flood.bench
    file: flood.bench.zone
EOF
  } > "$dir/knot.conf"
  knotd -c "$dir/knot.conf" >"$dir/log" 2>&1 &
  echo $!
}

# "user system" ticks of all the process's threads.
cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12, $13 }' "/proc/$1/stat"
}

# Nanoseconds run by all the process's threads: exact, where ticks only
# sample which side a tick fell on.
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%.0f\n", t }'
}

# Datagrams the receive queues of the sockets bound to port $1 dropped.
socket_drops() {
  awk -v p="$(printf ':%04X' "$1")" '$2 ~ p "$" { d += $NF } END { print d + 0 }' \
    /proc/net/udp /proc/net/udp6 2>/dev/null
}

# One flood; prints "cpu-µs-per-query-sent replies-per-second user-µs
# sys-µs cpu-µs-per-query-taken-in queries-dropped".
measure() {
  local port=$1 pid=$2 out=$3
  local before after ns_before ns_after drops_before
  drops_before=$(socket_drops "$port")
  ns_before=$(cpu_ns "$pid")
  before=$(cpu_ticks "$pid")
  dnsperf -s 127.0.0.1 -p "$port" -d "$tmp/queries" -l "$seconds" -Q "$load" -c 1 -T 1 \
    -q "$((load * 2))" -t 1 >"$out" 2>&1
  after=$(cpu_ticks "$pid")
  ns_after=$(cpu_ns "$pid")
  awk -v before="$before" -v after="$after" -v hz="$(getconf CLK_TCK)" -v secs="$seconds" \
    -v ns="$((ns_after - ns_before))" -v dropped="$(($(socket_drops "$port") - drops_before))" '
    /Queries sent:/ { sent = $3 }
    /Queries completed:/ { done = $3 }
    END {
      if (sent == "" || sent == 0) { print "-"; exit }
      split(before, b, " "); split(after, a, " ")
      user = (a[1] - b[1]) / hz * 1e6 / sent; sys = (a[2] - b[2]) / hz * 1e6 / sent
      taken = sent > dropped ? sent - dropped : 1
      printf "%.2f %.0f %.2f %.2f %.2f %d\n", ns / 1000 / sent, done / secs, user, sys,
        ns / 1000 / taken, dropped
    }' "$out"
}

servers="kestrel knotd"
[ -n "${RRL_BASE_BUILD:-}" ] && servers="kestrel kestrel-base knotd"
declare -A best
for s in $servers; do
  dir="$tmp/$s"
  mkdir -p "$dir"
  port=$(free_port)
  pid=$("start_$s" "$dir" "$port" 2>"$dir/start.err")
  [ -n "$pid" ] || { echo "$s: did not start: $(cat "$dir/start.err")"; continue; }
  pids+=("$pid")
  wait_soa "$port" "$pid" flood.bench admin || { echo "$s: did not answer"; tail -5 "$dir/log"; continue; }
  eval "port_${s//-/_}=$port pid_${s//-/_}=$pid"
done
declare -A cpu cput  # "server round": CPU per query sent, per query taken in
# Keeps one round's figure of server $1 ($2) and the lowest of its rounds.
record() {
  local s=$1 r=$2
  [ "$r" = "-" ] && return
  echo "round $round $s: $r"
  set -- $r
  cpu["$s $round"]=$1
  cput["$s $round"]=$5
  if [ -z "${best[$s]:-}" ] || awk -v a="$r" -v b="${best[$s]}" \
      'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[1] < y[1]) }'; then
    best[$s]=$r
  fi
}
for round in $(seq 1 "$rounds"); do
  floods=()
  for s in $servers; do
    eval "port=\${port_${s//-/_}:-} pid=\${pid_${s//-/_}:-}"
    [ -n "$port" ] || continue
    if [ -n "$together" ]; then
      measure "$port" "$pid" "$tmp/$s/dnsperf-$round.out" >"$tmp/$s/round-$round" &
      floods+=($!)
    else
      record "$s" "$(measure "$port" "$pid" "$tmp/$s/dnsperf-$round.out")"
    fi
  done
  [ -n "$together" ] || continue
  wait "${floods[@]}"
  for s in $servers; do
    [ -s "$tmp/$s/round-$round" ] && record "$s" "$(cat "$tmp/$s/round-$round")"
  done
done
echo "RESULT ratelimit: one source, one question, $load queries/s offered for ${seconds}s," \
  "rate $rate slip $slip, $n workers; busy shared machine"
for s in $servers; do
  [ -n "${best[$s]:-}" ] || continue
  set -- ${best[$s]}
  echo "RESULT ratelimit $s: $1 µs CPU per query sent (ticks: user $3, system $4), $2 replies/s;" \
    "$5 µs per query taken in ($6 dropped by its sockets)"
done
if [ -n "${best[kestrel]:-}" ] && [ -n "${best[knotd]:-}" ]; then
  awk -v a="${best[kestrel]}" -v b="${best[knotd]}" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "RESULT ratelimit ratio kestrel/knotd: CPU per query %.2f\n", x[1] / y[1] }'
fi
if [ -n "${best[kestrel-base]:-}" ] && [ -n "${best[knotd]:-}" ]; then
  awk -v a="${best[kestrel-base]}" -v b="${best[knotd]}" -v c="${best[kestrel]:-0 0}" 'BEGIN {
    split(a, x, " "); split(b, y, " "); split(c, z, " ");
    printf "RESULT ratelimit ratio kestrel-base/knotd: CPU per query %.2f\n", x[1] / y[1]
    if (z[1] > 0) printf "RESULT ratelimit ratio kestrel/kestrel-base: CPU per query %.2f\n", z[1] / x[1] }'
fi
# The median over the rounds of server $1's CPU per query over server $2's
# in the same round; $3: the figures (cpu: per query sent, cput: taken in).
median_ratio() {
  local r
  local -n fig=$3
  for r in $(seq 1 "$rounds"); do
    [ -n "${fig["$1 $r"]:-}" ] && [ -n "${fig["$2 $r"]:-}" ] &&
      awk -v a="${fig["$1 $r"]}" -v b="${fig["$2 $r"]}" 'BEGIN { printf "%.4f\n", a / b }'
  done | sort -n | awk '{ v[NR] = $1 } END {
    if (NR) printf "%.2f (rounds %.2f-%.2f)", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2,
      v[1], v[NR] }'
}
if [ -n "$together" ]; then
  for pair in "kestrel knotd" "kestrel-base knotd" "kestrel kestrel-base"; do
    set -- $pair
    m=$(median_ratio "$1" "$2" cpu)
    [ -n "$m" ] && echo "RESULT ratelimit together $1/$2: CPU per query sent, median of rounds $m"
    m=$(median_ratio "$1" "$2" cput)
    [ -n "$m" ] && echo "RESULT ratelimit together $1/$2: CPU per query taken in, median of rounds $m"
  done
fi
