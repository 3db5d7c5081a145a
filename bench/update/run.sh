#!/usr/bin/env bash
# The update-client benchmark: a command file of 10,000 updates (one record
# added per "send", signed with an HMAC-SHA256 key) is sent by amend and by
# knsupdate, each to a knotd of its own serving the same small zone, and
# the wall time of each run is taken, with the client's own CPU time (user
# and system): knotd's time per update is most of the wall time, the CPU
# time is what the client itself spends.  The two clients take turns, round
# after round, so that a busy moment of the machine hits both alike; the
# table shows each round and the medians, and the ratios amend/knsupdate.
#
# Environment: UPDATE_COUNT (10000 updates), UPDATE_ROUNDS (3), UPDATE_KEEP
# (keep the temporary directory).  Peers run as plain processes from
# private config and run directories, each stopped by its own pid.
set -uo pipefail
build=${1:-build/release}
count=${UPDATE_COUNT:-10000}
rounds=${UPDATE_ROUNDS:-3}
python=/usr/bin/python3
amend="$build/bin/amend"
secret="YmVuY2gtdXBkYXRlLXNlY3JldC1vZi10aGlydHktdHdvLWJ5dGVz"

[ -x "$amend" ] || { echo "update: amend is not built ($amend)"; exit 0; }
for c in knotd knsupdate kdig; do
  command -v "$c" >/dev/null || { echo "update: $c is not installed"; exit 0; }
done

here=$(cd "$(dirname "$0")" && pwd)
# The helpers shared by the benches that run peers.
. "$here/../peers.sh"
make_workdir "${UPDATE_KEEP:-}"
. "$here/knot.sh"

cat > "$tmp/bench.zone" <<'EOF'
$TTL 300
@   SOA ns.update.bench. admin.update.bench. 1 3600 600 86400 300
@   NS  ns.update.bench.
ns  A   127.0.0.1
EOF

# The command file; both clients read it as it is.
commands() {
  local port=$1
  echo "server 127.0.0.1 $port"
  echo "zone update.bench."
  awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++)
    printf "update add h%d.update.bench. 300 A 10.%d.%d.%d\nsend\n", i, int(i / 65536) % 256,
      int(i / 256) % 256, i % 256 }'
}

start_knotd() {
  local dir=$1 port=$2
  cp "$tmp/bench.zone" "$dir/update.bench.zone"
  knot_update_conf "$dir" "$port" "$secret" none
  knotd -c "$dir/knot.conf" >"$dir/log" 2>&1 &
  echo $!
}

# One client's run against a fresh knotd: prints the wall time in seconds,
# and its CPU time, or "-" when the client failed or the zone did not get
# every record.
run_client() {
  local client=$1 round=$2
  local dir="$tmp/$client-$round" port pid
  mkdir -p "$dir"
  port=$(free_port)
  pid=$(start_knotd "$dir" "$port")
  pids+=("$pid")
  wait_soa "$port" "$pid" update.bench admin || { echo "-"; stop "$pid"; return; }
  commands "$port" >"$dir/commands"
  local key="hmac-sha256:bench.:$secret" exe=knsupdate
  [ "$client" = amend ] && exe=$amend
  # Wall time and the client's CPU time, in seconds.
  "$python" - "$exe" -y "$key" "$dir/commands" >"$dir/times" 2>"$dir/out" <<'EOF'
import resource, subprocess, sys, time
start = time.monotonic()
rc = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode
wall = time.monotonic() - start
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.2f} {ru.ru_utime + ru.ru_stime:.2f}")
sys.exit(rc)
EOF
  local rc=$?
  local serial
  serial=$(kdig @127.0.0.1 -p "$port" +short update.bench SOA | awk '{ print $3 }')
  stop "$pid"
  if [ "$rc" -ne 0 ] || [ "$serial" != "$((count + 1))" ]; then
    echo "$client round $round: exit $rc, serial $serial; $(tail -n 3 "$dir/out")" >&2
    echo "-"
    return
  fi
  cat "$dir/times"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit }
  print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "$count updates of one record each, HMAC-SHA256, UDP, one knotd per run; $rounds rounds"
printf "%-6s %10s %10s %14s %14s\n" round amend knsupdate "amend CPU" "knsupdate CPU"
a_wall=() k_wall=() a_cpu=() k_cpu=()
for round in $(seq 1 "$rounds"); do
  a=$(run_client amend "$round")
  k=$(run_client knsupdate "$round")
  printf "%-6s %9ss %9ss %13ss %13ss\n" "$round" "${a% *}" "${k% *}" "${a#* }" "${k#* }"
  [ "$a" != "-" ] && a_wall+=("${a% *}") && a_cpu+=("${a#* }")
  [ "$k" != "-" ] && k_wall+=("${k% *}") && k_cpu+=("${k#* }")
done
aw=$(printf "%s\n" "${a_wall[@]}" | grep -v '^$' | median)
kw=$(printf "%s\n" "${k_wall[@]}" | grep -v '^$' | median)
ac=$(printf "%s\n" "${a_cpu[@]}" | grep -v '^$' | median)
kc=$(printf "%s\n" "${k_cpu[@]}" | grep -v '^$' | median)
printf "%-6s %9ss %9ss %13ss %13ss\n" median "$aw" "$kw" "$ac" "$kc"
if [ "$aw" != "-" ] && [ "$kw" != "-" ]; then
  awk -v a="$aw" -v k="$kw" -v ac="$ac" -v kc="$kc" 'BEGIN {
    printf "amend/knsupdate: wall time %.2f, client CPU time %.2f\n", a / k, ac / kc }'
fi
exit 0
