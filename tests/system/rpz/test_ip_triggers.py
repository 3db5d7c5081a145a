"""Triggers on the addresses of the answer (rpz-ip owners): kestrel
answers what Unbound answers with the same policy zone."""
import dns.rcode
import pytest

from conftest import rec

answer_sets = rec.answer_sets
netns = rec.netns
hierarchy = rec.hierarchy

ZONES = ["addr.rpz"]

# (name, type, what the policy zone makes of it)
CASES = [
    ("www.example.lab.", "A", "/32: NXDOMAIN"),
    ("www.example.lab.", "AAAA", "IPv6 /128: no data"),
    ("onlya.example.lab.", "A", "in the /24: a local address"),
    ("www.other.lab.", "A", "in the /24, through a glueless delegation"),
    ("a.b.other.lab.", "A", "the longer prefix lets it through"),
    ("ttl10.example.lab.", "A", "the query name trigger of the zone beats the /24"),
    ("www.example.lab.", "TXT", "no address asked: the real answer"),
    ("alias.example.lab.", "A", "an alias to a name in the /24: its address rewritten"),
    ("ns.nic.lab.", "A", "an address no trigger covers"),
]


@pytest.mark.parametrize("name,rdtype,what", CASES)
def test_same_answer_as_unbound(zones_kestrel, zones_unbound, name, rdtype, what):
    assert answer_sets(zones_kestrel.query(name, rdtype)) == \
        answer_sets(zones_unbound.query(name, rdtype)), what


def test_rewrites_expected(zones_kestrel):
    """What the table must come to, and the log lines."""
    assert zones_kestrel.query("www.example.lab.").rcode() == dns.rcode.NXDOMAIN
    r = zones_kestrel.query("onlya.example.lab.")
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.250"]
    assert all(rrs.ttl <= 5 for rrs in r.answer)
    r = zones_kestrel.query("a.b.other.lab.")
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.3"]
    r = zones_kestrel.query("www.example.lab.", "AAAA")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    log = zones_kestrel.log()
    assert "rpz IP NXDOMAIN rewrite www.example.lab via 32.1.2.0.192.rpz-ip.addr.rpz" in log
    assert "rpz IP PASSTHRU rewrite a.b.other.lab via 32.3.2.0.192.rpz-ip.addr.rpz" in log
    assert "rpz IP NODATA rewrite www.example.lab via 128.1.zz.db8.2001.rpz-ip.addr.rpz" in log


def test_any_answer_addresses(zones_kestrel):
    """An ANY answer is examined by both its A and AAAA records."""
    assert zones_kestrel.query("www.example.lab.", "ANY").rcode() == dns.rcode.NXDOMAIN
