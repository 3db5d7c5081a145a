"""The SQLite module serving a zone answers as knotd serving the same
records from a file; transfers go through all-nodes and the module's
table of allowed clients; the view's allow-query protects module zones."""
import sqlite3

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.zone
import pytest

from conftest import (MAIN, RECORDS, ZONE, Kestrel, Knot, compare, dlz_conf, make_db,
                      sanitizer_clean, zone_file)

MIX = [
    ("dlz.test", "SOA"), ("dlz.test", "NS"), ("dlz.test", "MX"), ("dlz.test", "TXT"),
    ("www.dlz.test", "A"), ("www.dlz.test", "AAAA"), ("WWW.DLZ.TEST", "A"),
    ("ns2.dlz.test", "AAAA"), ("www.dlz.test", "MX"),
    ("nope.dlz.test", "A"), ("a.b.nope.dlz.test", "TXT"),
    ("branch.dlz.test", "A"), ("leaf.branch.dlz.test", "A"),
    ("alias.dlz.test", "A"), ("alias2.dlz.test", "AAAA"), ("alias.dlz.test", "CNAME"),
    ("far.dlz.test", "A"),
    ("a.wild.dlz.test", "TXT"), ("x.y.wild.dlz.test", "A"), ("a.wild.dlz.test", "MX"),
    ("exact.wild.dlz.test", "TXT"), ("exact.wild.dlz.test", "A"), ("wild.dlz.test", "TXT"),
    ("www.sub.dlz.test", "A"), ("sub.dlz.test", "NS"), ("deep.sub.dlz.test", "MX"),
    ("ns.sub.dlz.test", "A"),
]


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    d = tmp_path_factory.mktemp("dlz")
    kdir = d / "kestrel"
    kdir.mkdir()
    db = make_db(kdir / "records.db", {ZONE: RECORDS}, xfr=[(ZONE, MAIN)])
    k = Kestrel(kdir, dlz_conf(db), listen6=False, threads=3)
    n = Knot(d / "knot", {f"{ZONE}.": zone_file(d / "dlz.test.zone", ZONE, RECORDS)})
    yield k, n
    n.stop()
    k.stop()
    sanitizer_clean(k.log())


@pytest.mark.parametrize("qname,qtype", MIX)
@pytest.mark.parametrize("edns", [None, 1232])
def test_same_answers_as_the_peer(pair, qname, qtype, edns):
    k, n = pair
    q = k.client.make(qname, qtype, edns=edns)
    compare(k.client.udp(q), n.client.udp(q), f"{ZONE}.")


def zone_records(z):
    out = set()
    for name, node in z.nodes.items():
        for rds in node.rdatasets:
            for rd in rds:
                out.add((name.derelativize(z.origin).to_text().lower(), rds.ttl,
                         dns.rdatatype.to_text(rds.rdtype),
                         rd.to_text(origin=z.origin, relativize=False).lower()))
    return out


def test_transfer_returns_the_zone_as_the_peer_has_it(pair):
    k, n = pair
    got = dns.zone.from_xfr(dns.query.xfr(MAIN, ZONE, port=k.port, timeout=10, lifetime=30))
    want = dns.zone.from_file(str(n.dir / f"{ZONE}..zone"), origin=ZONE, relativize=True)
    assert zone_records(got) == zone_records(want)


def test_client_not_in_the_transfer_table_is_refused(pair):
    k, _ = pair
    q = dns.message.make_query(ZONE, "AXFR")
    r = dns.query.tcp(q, MAIN, port=k.port, source="127.0.0.3", timeout=10)
    assert r.rcode() == dns.rcode.REFUSED
    assert "zone transfer 'dlz.test/IN' denied" in k.log()


def test_allow_query_protects_module_zones(tmp_path):
    db = make_db(tmp_path / "records.db", {ZONE: RECORDS})
    k = Kestrel(tmp_path, dlz_conf(db), listen6=False,
                options="  allow-query { 127.0.0.1; };\n")
    try:
        assert k.client.ask("www.dlz.test", "A").rcode() == dns.rcode.NOERROR
        r = k.client.ask("www.dlz.test", "A", source="127.0.0.5")
        assert r.rcode() == dns.rcode.REFUSED
        assert not r.answer
    finally:
        k.stop()
    sanitizer_clean(k.log())


@pytest.mark.parametrize("journal", ["delete", "wal"])
def test_outside_changes_are_served_at_once(tmp_path, journal):
    """Another program's commit shows in the next answer of every worker,
    also where it makes a name exist only through a name below it."""
    db = make_db(tmp_path / "records.db", {ZONE: RECORDS})
    con = sqlite3.connect(db)
    con.execute(f"PRAGMA journal_mode={journal}")
    k = Kestrel(tmp_path, dlz_conf(db), listen6=False, threads=3)

    def rcodes(name, qtype="A"):
        # Enough queries that each worker answers some.
        return {k.client.ask(name, qtype).rcode() for _ in range(12)}

    try:
        assert rcodes("mid.dlz.test") == {dns.rcode.NXDOMAIN}
        con.execute("INSERT INTO records VALUES (?, 'new.mid', 300, 'A', '192.0.2.77')",
                    (ZONE,))
        con.commit()
        assert rcodes("mid.dlz.test") == {dns.rcode.NOERROR}
        r = k.client.ask("new.mid.dlz.test", "A")
        assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.77"]
        con.execute("DELETE FROM records WHERE name = 'new.mid'")
        con.commit()
        assert rcodes("mid.dlz.test") == {dns.rcode.NXDOMAIN}
        assert rcodes("new.mid.dlz.test") == {dns.rcode.NXDOMAIN}
    finally:
        con.close()
        k.stop()
    sanitizer_clean(k.log())
