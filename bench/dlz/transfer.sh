#!/usr/bin/env bash
# Seconds to transfer a zone of DLZ_TRANSFER_RECORDS (60000) records from
# the SQLite module (AXFR by kdig), for one build or, with $2, two side by
# side in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
. "$here/../peers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
records=${DLZ_TRANSFER_RECORDS:-60000}
"$python" - "$work/records.db" "$records" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.executescript("CREATE TABLE records (zone TEXT NOT NULL, name TEXT NOT NULL,"
                  " ttl INTEGER NOT NULL, type TEXT NOT NULL, data TEXT NOT NULL);"
                  "CREATE INDEX records_by_name ON records (zone, name);"
                  "CREATE TABLE xfr (zone TEXT NOT NULL, client TEXT NOT NULL);")
z = "xfr.bench"
rows = [(z, "@", 3600, "SOA", f"ns1.{z} h.{z} 1 7200 3600 1209600 300"),
        (z, "@", 3600, "NS", f"ns1.{z}"), (z, "ns1", 3600, "A", "192.0.2.1")]
rows += [(z, f"h{i}", 300, "A", f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}")
         for i in range(int(sys.argv[2]) - 3)]
con.executemany("INSERT INTO records VALUES (?, ?, ?, ?, ?)", rows)
con.execute("INSERT INTO xfr VALUES (?, ?)", (z, "127.0.0.1"))
con.commit()
PY
for build in "${1:-build/release}" ${2:+"$2"}; do
  build=$(cd "$build" && pwd)
  dir=$(mktemp -d -p "$work")
  port=$(free_port)
  cat > "$dir/kestrel.conf" <<CONF
options { directory "$dir"; pid-file none; listen-on port $port { 127.0.0.1; };
  listen-on-v6 { none; }; recursion no; };
dlz "bench" { database "dlopen $build/modules/dlz_sqlite.so $work/records.db"; };
CONF
  "$build/bin/kestrel" -g -n 2 -c "$dir/kestrel.conf" > "$dir/log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    [ -n "$(kdig -p "$port" @127.0.0.1 +short +time=1 SOA xfr.bench 2>/dev/null)" ] && break
    sleep 0.1
  done
  start=$(date +%s.%N)
  lines=$(kdig -p "$port" @127.0.0.1 +time=3600 AXFR xfr.bench | grep -c 'IN' || true)
  end=$(date +%s.%N)
  stop "$pid"
  echo "RESULT dlz transfer: $(echo "$end - $start" | bc) s for $lines lines $build"
done
