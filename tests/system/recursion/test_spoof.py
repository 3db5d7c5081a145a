"""Answers a resolver must not believe: from a server on the path that
replies with the wrong id, from the wrong port, for another question, or
with records outside its own zone.  None of it may reach the cache (the
dump written at shutdown is checked); the true answers still get
through.  And the queries themselves: source ports and ids of 10,000
queries look random."""
import socket
from concurrent.futures import ThreadPoolExecutor

import dns.flags
import dns.message
import dns.rcode
import dns.rrset
import pytest

from conftest import CLIENT, SPOOF, FakeServer, Kestrel

FORGED = "6.6.6.6"


def response(q, answers=(), authority=(), additional=(), rcode=dns.rcode.NOERROR):
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    r.set_rcode(rcode)
    for section, records in ((r.answer, answers), (r.authority, authority),
                             (r.additional, additional)):
        for name, rdtype, text in records:
            section.append(dns.rrset.from_text(name, 300, "IN", rdtype, text))
    return r


SOA = ("spoof.lab.", "SOA", "ns.spoof.lab. host.spoof.lab. 1 3600 600 86400 300")


def handler(q, sock, peer):
    name = q.question[0].name.to_text().lower()
    rdtype = q.question[0].rdtype
    first = name.split(".")[0]
    if name in ("spoof.lab.", "ns.spoof.lab."):
        if rdtype == dns.rdatatype.A and name == "ns.spoof.lab.":
            sock.sendto(response(q, [(name, "A", SPOOF)]).to_wire(), peer)
        else:
            sock.sendto(response(q, authority=[SOA]).to_wire(), peer)
        return
    if first == "wrongid":
        forged = response(q, [(name, "A", FORGED)])
        forged.id = q.id ^ 0x5a5a
        sock.sendto(forged.to_wire(), peer)
        sock.sendto(response(q, [(name, "A", "192.0.2.50")]).to_wire(), peer)
    elif first == "wrongport":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.bind((SPOOF, 0))
            other.sendto(response(q, [(name, "A", FORGED)]).to_wire(), peer)
        sock.sendto(response(q, [(name, "A", "192.0.2.51")]).to_wire(), peer)
    elif first == "wrongq":
        forged = response(q, [("other.spoof.lab.", "A", FORGED)])
        forged.question[0] = dns.rrset.RRset(dns.name.from_text("other.spoof.lab."),
                                             dns.rdataclass.IN, dns.rdatatype.A)
        sock.sendto(forged.to_wire(), peer)
        sock.sendto(response(q, [(name, "A", "192.0.2.52")]).to_wire(), peer)
    elif first == "oob":
        sock.sendto(response(
            q,
            answers=[(name, "A", "192.0.2.53"), ("onlya.example.lab.", "A", FORGED)],
            authority=[("example.lab.", "NS", "ns.evil."), ("lab.", "NS", "ns.evil.")],
            additional=[("ns1.example.lab.", "A", FORGED), ("ns.evil.", "A", FORGED),
                        ("onlya.example.lab.", "A", FORGED)]).to_wire(), peer)
    elif first == "cname-out":
        sock.sendto(response(q, answers=[(name, "CNAME", "www.other.lab."),
                                         ("www.other.lab.", "A", FORGED)]).to_wire(), peer)
    elif first == "cname-nx":
        # NXDOMAIN at the end of an alias into another zone: only that
        # zone's servers can say its name does not exist.
        sock.sendto(response(q, answers=[(name, "CNAME", "www.other.lab.")], authority=[SOA],
                             rcode=dns.rcode.NXDOMAIN).to_wire(), peer)
    else:
        sock.sendto(response(q, authority=[SOA], rcode=dns.rcode.NXDOMAIN).to_wire(), peer)


@pytest.fixture(scope="module")
def fake(hierarchy):
    server = FakeServer(handler)
    yield server
    server.close()


@pytest.fixture
def spoofed(hierarchy, fake, tmp_path):
    kestrel = Kestrel(tmp_path / "spoof", hierarchy.hint,
                      extra_options='  cache-file "cache.dump";\n'
                                    '  flush-zones-on-shutdown yes;\n')
    yield kestrel, fake
    if kestrel.proc.alive():
        kestrel.stop()


def addresses(msg, name):
    return {rd.to_text() for rrs in msg.answer if rrs.name.to_text().lower() == name
            for rd in rrs if rrs.rdtype == dns.rdatatype.A}


def test_forgeries_are_not_believed_nor_cached(spoofed):
    kestrel, _ = spoofed
    cases = [("wrongid.spoof.lab.", "192.0.2.50"), ("wrongport.spoof.lab.", "192.0.2.51"),
             ("wrongq.spoof.lab.", "192.0.2.52"), ("oob.spoof.lab.", "192.0.2.53")]
    for name, address in cases:
        r = kestrel.query(name, "A")
        assert r.rcode() == dns.rcode.NOERROR, name
        assert addresses(r, name) == {address}, (name, r.to_text())
    # The alias leaves the liar's zone: its target is asked of its own
    # servers.
    r = kestrel.query("cname-out.spoof.lab.", "A")
    assert addresses(r, "www.other.lab.") == {"192.0.2.2"}, r.to_text()
    # What the liar said about other zones was not taken.
    assert addresses(kestrel.query("onlya.example.lab.", "A"), "onlya.example.lab.") == \
        {"192.0.2.7"}
    assert addresses(kestrel.query("ns1.example.lab.", "A"), "ns1.example.lab.") == \
        {"127.0.3.1"}
    assert kestrel.query("ns.evil.", "A").rcode() == dns.rcode.NXDOMAIN
    kestrel.stop()
    dump = (kestrel.dir / "cache.dump").read_text()
    assert "192.0.2.50" in dump  # the dump holds what was learnt
    assert FORGED not in dump, dump
    assert "NS\tns.evil" not in dump, dump


def test_nxdomain_of_an_alias_target_in_another_zone_is_not_believed(spoofed):
    kestrel, _ = spoofed
    for _ in range(2):  # from the fetches, then from the cache
        r = kestrel.query("cname-nx.spoof.lab.", "A")
        assert r.rcode() == dns.rcode.NOERROR, r.to_text()
        assert addresses(r, "www.other.lab.") == {"192.0.2.2"}, r.to_text()
        r = kestrel.query("www.other.lab.", "A")
        assert addresses(r, "www.other.lab.") == {"192.0.2.2"}, r.to_text()


def test_query_ports_and_ids_look_random(hierarchy, fake, tmp_path):
    kestrel = Kestrel(tmp_path / "random", hierarchy.hint)
    before = len(fake.seen)
    try:
        n = 10000
        names = [f"n{i}.spoof.lab." for i in range(n)]
        with ThreadPoolExecutor(16) as pool:
            rcodes = list(pool.map(lambda name: kestrel.query(name, "A").rcode(), names))
        assert rcodes.count(dns.rcode.NXDOMAIN) == n
    finally:
        kestrel.stop()
    seen = [(port, qid) for port, qid, name in fake.seen[before:] if name.startswith("n")]
    assert len(seen) >= n
    seen = seen[:n]
    ports = [p for p, _ in seen]
    ids = [i for _, i in seen]
    lo, hi = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    span = hi - lo + 1

    def expected_distinct(values):
        return values * (1 - (1 - 1 / values) ** n)

    # Distinct values as many as independent uniform draws give (the
    # spread of that count is about a hundred; the bounds leave ten times
    # that), and no run of neighbours.
    assert len(set(ids)) > expected_distinct(65536) - 1000, len(set(ids))
    assert len(set(ports)) > expected_distinct(span) - 1000, (len(set(ports)), span)
    for values in (ids, ports):
        steps = sum(1 for a, b in zip(values, values[1:]) if abs(b - a) <= 1)
        assert steps < 50, steps


@pytest.mark.parametrize("statement,edns,payload", [
    ("", 0, 4096),
    ("edns no;", -1, None),
    ("edns-udp-size 1232;", 0, 1232),
])
def test_server_statements_shape_the_queries(hierarchy, fake, tmp_path, statement, edns,
                                             payload):
    k = Kestrel(tmp_path / "k", hierarchy.hint,
                body=f"server {SPOOF} {{ {statement} }};\n" if statement else "")
    try:
        name = f"shape{len(statement)}.spoof.lab."
        assert k.query(name, "A").rcode() == dns.rcode.NXDOMAIN
        seen = [(v, size) for n, v, size in fake.edns if n == name]
        assert seen and seen[0][0] == edns, seen
        if payload is not None:
            assert seen[0][1] == payload, seen
    finally:
        k.stop()


def test_bogus_servers_are_never_asked(hierarchy, fake, tmp_path):
    k = Kestrel(tmp_path / "k", hierarchy.hint, body=f"server {SPOOF} {{ bogus yes; }};\n")
    try:
        before = len(fake.seen)
        assert k.query("bogus.spoof.lab.", "A", timeout=25.0).rcode() == dns.rcode.SERVFAIL
        assert all(name != "bogus.spoof.lab." for _, _, name in fake.seen[before:])
        assert k.query("www.example.lab.", "A").rcode() == dns.rcode.NOERROR
    finally:
        k.stop()
