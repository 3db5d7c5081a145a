#!/usr/bin/env bash
# The master-file reader against kzonecheck (knot) and nsd-checkzone on the
# same generated zone of about a million records.  The peers load *and*
# check the zone (and build their in-memory zone), while bench_master only
# parses: read the ratios with that in mind.
set -euo pipefail
build=${1:-build/release}
n=${MASTER_BENCH_RECORDS:-1000000}
bin="$build/bin/bench_master"
[ -x "$bin" ] || { echo "master: $bin is not built"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
zone="$tmp/bench.zone"
# Four records per host (A, AAAA, TXT, MX), a CNAME every tenth host.
awk -v n="$n" 'BEGIN {
  print "$TTL 3600"
  print "@ IN SOA ns1 hostmaster ( 2024010101 7200 900 1209600 300 )"
  print "  IN NS ns1"
  print "ns1 IN A 192.0.2.1"
  hosts = int(n / 4.1)
  for (i = 0; i < hosts; i++) {
    printf "h%d IN A 10.%d.%d.%d\n", i, int(i / 65536) % 256, int(i / 256) % 256, i % 256
    printf "  IN AAAA 2001:db8::%x:%x\n", int(i / 65536), i % 65536
    printf "  300 IN TXT \"host number %d\" \"generated\"\n", i
    printf "  IN MX 10 h%d\n", i
    if (i % 10 == 0) printf "c%d IN CNAME h%d\n", i, i
  }
}' > "$zone"
lines=$(grep -c '' "$zone")
echo "zone: $lines records, $(du -h "$zone" | cut -f1)"
now() { date +%s.%N; }
line=$("$bin" bench. "$zone" 3)
echo "$line"
ours=$(echo "$line" | sed -n 's/.*, \([0-9]*\) records\/s.*/\1/p')
peer() {
  local name=$1; shift
  if ! command -v "$1" >/dev/null; then echo "$name: not installed"; return; fi
  local best="" t0 t1
  for _ in 1 2 3; do
    t0=$(now); "$@" >/dev/null 2>&1 || { echo "$name: failed"; return; }; t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" \
      'BEGIN { s = b - a; if (best == "" || s < best) best = s; print best }')
  done
  awk -v name="$name" -v s="$best" -v n="$lines" -v ours="$ours" 'BEGIN {
    rate = n / s
    printf "%s (load and check): %.3f s, %.0f records/s; kestrel reader / %s = %.2f\n",
           name, s, rate, name, ours / rate }'
}
peer kzonecheck kzonecheck -o bench. -d off "$zone"
peer nsd-checkzone nsd-checkzone bench. "$zone"
