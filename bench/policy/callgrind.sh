#!/usr/bin/env bash
# Instructions per rewritten request, counted by callgrind on one worker:
# an authoritative zone of RPZ_BENCH_NAMES names and a policy zone with a
# NXDOMAIN trigger for each, recursion-free (recursive-only no), the rpz
# category sent nowhere as an operator would run it (-f).  Counting starts
# once the zones are loaded.
# $1: a release build directory; $2: where the profile goes (default: a
# temporary directory).  RPZ_BENCH_QUERIES: queries to ask (default 6000).
# RPZ_BENCH_MISS=1 asks names of the zone that no trigger names instead:
# what the policy check costs an answer it leaves as it is.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
out=${2:-$(mktemp -d)}
mkdir -p "$out"
names=${RPZ_BENCH_NAMES:-2000}
queries=${RPZ_BENCH_QUERIES:-6000}
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 - "$out" "$names" "$queries" "${RPZ_BENCH_MISS:-0}" <<'PY'
import random, sys
out, names, queries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
prefix = "m" if sys.argv[4] == "1" else "n"
soa = "@ SOA ns h 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n"
with open(f"{out}/site.bench.zone", "w") as f:
    f.write("$ORIGIN site.bench.\n$TTL 300\n" + soa)
    for i in range(names):
        f.write(f"n{i} A 10.0.{i >> 8 & 255}.{i & 255}\n")
        f.write(f"m{i} A 10.1.{i >> 8 & 255}.{i & 255}\n")
with open(f"{out}/policy.rpz.zone", "w") as f:
    f.write("$ORIGIN policy.rpz.\n$TTL 300\n" + soa)
    for i in range(names):
        f.write(f"n{i}.site.bench CNAME .\n")
rnd = random.Random(20261228)
with open(f"{out}/queries", "w") as f:
    for _ in range(queries):
        f.write(f"{prefix}{rnd.randrange(names)}.site.bench A\n")
PY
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
	response-policy { zone "policy.rpz"; } recursive-only no;
};
logging {
	channel main { file "kestrel.log"; severity info; };
	category default { main; };
	category rpz { null; };
};
zone "site.bench" { type master; file "site.bench.zone"; };
zone "policy.rpz" { type master; file "policy.rpz.zone"; };
CONF
read -r per answered codes < <("$here/../request/count.sh" "$build/bin/kestrel" "$out" \
  "$out/kestrel.conf" "$out/queries" "$port" "$out/kestrel.log" -f)
[ -n "${answered:-}" ] || exit 1
echo "RESULT rewrite: $per instructions per request ($answered answered: $codes)"
echo "profile in $(ls -t "$out"/callgrind.out.*.1 | head -1)"
