"""Writes the external-database benchmark's zone "dlz.bench" three ways
(a master file, the SQLite module's database and the input PowerDNS's
zone loader reads, which is the same master file) and the dnsperf query
mix: existing A and AAAA names, aliases, wildcard names, NXDOMAIN and
NODATA.  argv: directory, hosts, queries."""
import random
import sqlite3
import sys
from pathlib import Path

out, hosts, nqueries = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
zone = "dlz.bench"
recs = [("@", 3600, "SOA", f"ns1.{zone} hostmaster.{zone} 1 7200 3600 1209600 300"),
        ("@", 3600, "NS", f"ns1.{zone}"), ("@", 3600, "NS", f"ns2.{zone}"),
        ("ns1", 3600, "A", "192.0.2.1"), ("ns2", 3600, "A", "192.0.2.2"),
        ("*.wild", 300, "A", "192.0.2.99")]
for i in range(hosts):
    recs.append((f"host{i}", 300, "A", f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}"))
    if i % 4 == 0:
        recs.append((f"host{i}", 300, "AAAA", f"2001:db8::{i:x}"))
    if i % 10 == 0:
        recs.append((f"alias{i}", 300, "CNAME", f"host{i}.{zone}"))

def absolute(rtype, data):
    if rtype in ("NS", "CNAME", "SOA"):
        return " ".join(w + "." if "." in w and not w[0].isdigit() else w for w in data.split())
    return data

(out / f"{zone}.zone").write_text(
    f"$ORIGIN {zone}.\n" + "".join(f"{n} {t} IN {ty} {absolute(ty, d)}\n" for n, t, ty, d in recs))
db = out / "records.db"
if db.exists():
    db.unlink()
con = sqlite3.connect(db)
# Write-ahead journal: readers take no file lock per statement.
con.execute("PRAGMA journal_mode=WAL")
con.executescript("CREATE TABLE records (zone TEXT NOT NULL, name TEXT NOT NULL,"
                  " ttl INTEGER NOT NULL, type TEXT NOT NULL, data TEXT NOT NULL);"
                  "CREATE INDEX records_by_name ON records (zone, name);")
con.executemany("INSERT INTO records VALUES (?, ?, ?, ?, ?)", [(zone, *r) for r in recs])
con.commit()
con.close()

rng = random.Random(23)
lines = []
for _ in range(nqueries):
    k = rng.random()
    i = rng.randrange(hosts)
    if k < 0.5:
        lines.append(f"host{i}.{zone} A")
    elif k < 0.6:
        lines.append(f"host{i - i % 4}.{zone} AAAA")
    elif k < 0.7:
        lines.append(f"alias{i - i % 10}.{zone} A")
    elif k < 0.8:
        lines.append(f"x{i}.wild.{zone} A")
    elif k < 0.9:
        lines.append(f"nx{i}.{zone} A")
    else:
        lines.append(f"host{i}.{zone} MX")
(out / "queries").write_text("\n".join(lines) + "\n")
