"""Fixtures of the external-database tests: the SQLite module's database
built from a list of records, the same records as a zone file for knotd,
and kestrel loading the module through a `dlz` statement."""
import sqlite3
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent


_system = _load("system_conftest", HERE.parent / "conftest.py")
_serve = _load("serve_conftest", HERE.parent / "serve" / "conftest.py")
# The answer comparison of the serving tests' parity with the peer (that
# file imports the serving fixtures under the name "conftest").
compare = _load("knot_parity", HERE.parent / "serve" / "test_knot_parity.py",
                conftest=_serve).compare
BUILD_DIR = _system.BUILD_DIR
free_port = _system.free_port
wait_until = _system.wait_until
Kestrel = _serve.Kestrel
Knot = _serve.Knot
Client = _serve.Client
sanitizer_clean = _serve.sanitizer_clean
MAIN = _serve.MAIN

ZONE = "dlz.test"

# (name relative to the zone, ttl, type, data): names in data absolute.
RECORDS = [
    ("@", 3600, "SOA", "ns1.dlz.test hostmaster.dlz.test 2026122701 7200 3600 1209600 3600"),
    ("@", 3600, "NS", "ns1.dlz.test"),
    ("@", 3600, "NS", "ns2.dlz.test"),
    ("@", 3600, "MX", "10 mail.dlz.test"),
    ("@", 3600, "TXT", '"public apex"'),
    ("ns1", 3600, "A", "127.0.0.1"),
    ("ns2", 3600, "A", "192.0.2.2"),
    ("ns2", 3600, "AAAA", "2001:db8::2"),
    ("mail", 3600, "A", "192.0.2.25"),
    ("www", 3600, "A", "192.0.2.80"),
    ("www", 3600, "AAAA", "2001:db8::80"),
    ("alias", 3600, "CNAME", "www.dlz.test"),
    ("alias2", 3600, "CNAME", "alias.dlz.test"),
    ("far", 3600, "CNAME", "host.other.test"),
    ("*.wild", 3600, "TXT", '"wildcard text"'),
    ("*.wild", 3600, "A", "192.0.2.99"),
    ("exact.wild", 3600, "TXT", '"exact text"'),
    ("leaf.branch", 3600, "A", "192.0.2.7"),
    ("sub", 3600, "NS", "ns.sub.dlz.test"),
    ("sub", 3600, "NS", "ns.elsewhere.test"),
    ("ns.sub", 3600, "A", "192.0.2.53"),
]


def module_path():
    path = BUILD_DIR / "modules" / "dlz_sqlite.so"
    assert path.exists(), f"{path} is not built"
    return path


def make_db(path, zones, xfr=(), writeable=()):
    """A database of the SQLite module: zones maps a zone name to its
    records; xfr lists (zone, client address), writeable (zone, signer)."""
    con = sqlite3.connect(path)
    con.executescript(
        "CREATE TABLE records (zone TEXT NOT NULL, name TEXT NOT NULL, ttl INTEGER NOT NULL,"
        " type TEXT NOT NULL, data TEXT NOT NULL);"
        "CREATE INDEX records_by_name ON records (zone, name);"
        "CREATE TABLE xfr (zone TEXT NOT NULL, client TEXT NOT NULL);"
        "CREATE TABLE writeable (zone TEXT NOT NULL, signer TEXT NOT NULL);")
    for zone, records in zones.items():
        con.executemany("INSERT INTO records VALUES (?, ?, ?, ?, ?)",
                        [(zone, n, t, ty, d) for n, t, ty, d in records])
    con.executemany("INSERT INTO xfr VALUES (?, ?)", list(xfr))
    con.executemany("INSERT INTO writeable VALUES (?, ?)", list(writeable))
    con.commit()
    con.close()
    return Path(path)


def rows(path, zone, name=None):
    con = sqlite3.connect(path)
    try:
        q = "SELECT name, ttl, type, data FROM records WHERE zone = ?"
        args = [zone]
        if name is not None:
            q += " AND name = ?"
            args.append(name)
        return set(con.execute(q, args).fetchall())
    finally:
        con.close()


def zone_file(path, zone, records):
    """The same records as a master file (absolute names in the data)."""
    lines = [f"$ORIGIN {zone}."]
    for name, ttl, rtype, data in records:
        if rtype in ("NS", "CNAME", "MX", "SOA"):
            words = data.split()
            words = [w + "." if ("." in w and not w[0].isdigit()) else w for w in words]
            data = " ".join(words)
        lines.append(f"{name} {ttl} IN {rtype} {data}")
    Path(path).write_text("\n".join(lines) + "\n")
    return Path(path)


def dlz_conf(db, name="sqlite", module=None, extra=""):
    module = module or module_path()
    return f'dlz "{name}" {{ database "dlopen {module} {db}"; }};\n{extra}'
