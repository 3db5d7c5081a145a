"""The cache: answers come from it once learnt (also with the leaf's
servers gone), their TTLs count down, negative answers are kept for the
SOA minimum, expired data is asked for again, and views that attach one
cache share what it learnt."""
import time

import dns.rcode
import dns.rdatatype
import pytest

from conftest import CLIENT, Kestrel, answer_sets


def ttl_of(msg, section="answer"):
    rrsets = getattr(msg, section)
    assert rrsets, msg.to_text()
    return rrsets[0].ttl


def wait_until(predicate, timeout=30.0, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


@pytest.fixture(scope="module")
def learnt(hierarchy, tmp_path_factory):
    """A kestrel that has learnt a few answers, then the leaf's servers
    stopped."""
    k = Kestrel(tmp_path_factory.mktemp("cache"), hierarchy.hint)
    first = {}
    for name, rdtype in (("www.example.lab.", "A"), ("alias.example.lab.", "A"),
                         ("nothere.example.lab.", "A"), ("onlya.example.lab.", "AAAA"),
                         ("ttl10.example.lab.", "A")):
        first[(name, rdtype)] = k.query(name, rdtype)
    hierarchy.leaf.stop()
    yield k, first
    k.stop()


def test_answers_come_from_the_cache(learnt):
    k, first = learnt
    for (name, rdtype), before in first.items():
        if name.startswith("ttl10"):
            continue
        assert answer_sets(k.query(name, rdtype)) == answer_sets(before), name


def test_ttls_count_down(learnt):
    k, first = learnt
    start = ttl_of(first[("www.example.lab.", "A")])
    assert start <= 300
    assert wait_until(lambda: ttl_of(k.query("www.example.lab.", "A")) < start)


def test_negative_answers_last_for_the_soa_minimum(learnt):
    k, first = learnt
    nx = first[("nothere.example.lab.", "A")]
    nodata = first[("onlya.example.lab.", "AAAA")]
    assert nx.rcode() == dns.rcode.NXDOMAIN and not nodata.answer
    # The zone's SOA has TTL 300 and minimum 120: the denial lives 120 s.
    for msg in (nx, nodata):
        soa = [r for r in msg.authority if r.rdtype == dns.rdatatype.SOA]
        assert soa and soa[0].ttl <= 120, msg.to_text()
    again = k.query("nothere.example.lab.", "A")
    assert again.rcode() == dns.rcode.NXDOMAIN
    assert [r for r in again.authority if r.rdtype == dns.rdatatype.SOA][0].ttl <= 120


def test_expired_data_is_asked_for_again(learnt):
    k, first = learnt
    assert first[("ttl10.example.lab.", "A")].rcode() == dns.rcode.NOERROR
    # Its 10 seconds over, the leaf is asked again; it is gone.
    assert wait_until(lambda: k.query("ttl10.example.lab.", "A", timeout=30.0).rcode() ==
                      dns.rcode.SERVFAIL, timeout=60.0, step=1.0)
    # Longer-lived data is still there.
    assert k.query("www.example.lab.", "A").rcode() == dns.rcode.NOERROR


def test_attached_cache_is_shared_between_views(tmp_path_factory):
    # A hierarchy of its own: the module's leaf is stopped by the tests above.
    from conftest import Hierarchy
    h = Hierarchy(tmp_path_factory.mktemp("shared-hierarchy"))
    try:
        body = ('view "first" {\n  match-clients { 127.0.0.10; };\n'
                '  zone "." { type hint; file "root.hint"; };\n};\n'
                'view "second" {\n  match-clients { any; };\n  attach-cache "first";\n'
                '  zone "." { type hint; file "root.hint"; };\n};\n')
        k = Kestrel(tmp_path_factory.mktemp("views"), h.hint, body=body, hint_zone=False)
        try:
            assert k.query("www.other.lab.", "A", source=CLIENT).rcode() == dns.rcode.NOERROR
            h.leaf.stop()
            r = k.query("www.other.lab.", "A", source="127.0.0.20")
            assert answer_sets(r) == ("NOERROR", frozenset({("www.other.lab.", "A",
                                                             "192.0.2.2")}))
        finally:
            k.stop()
    finally:
        h.stop()
