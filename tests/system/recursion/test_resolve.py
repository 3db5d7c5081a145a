"""Recursive answers over the local hierarchy, against Unbound and
knot-resolver asked the same questions: rcode and answer rrsets agree as
sets (TTLs aside); RA is set; clients outside allow-recursion are refused."""
import random

import dns.flags
import dns.rcode
import pytest

from conftest import (CLIENT, OUTSIDER, Kestrel, Kresd, Unbound, answer_sets)

# (name, type): plain answers, aliases across zones, a glueless
# delegation, a DNAME, no such name, no data, a lame and a dead zone, an
# answer only TCP can carry, DS at a cut.
QUESTIONS = [
    ("www.example.lab.", "A"),
    ("www.example.lab.", "AAAA"),
    ("www.example.lab.", "TXT"),
    ("mail.example.lab.", "MX"),
    ("alias.example.lab.", "A"),
    ("chain1.example.lab.", "A"),
    ("www.other.lab.", "A"),
    ("back.other.lab.", "AAAA"),
    ("a.b.other.lab.", "A"),
    ("x.moved.example.lab.", "A"),
    ("nothere.example.lab.", "A"),
    ("nothere.other.lab.", "AAAA"),
    ("onlya.example.lab.", "AAAA"),
    ("www.example.lab.", "SRV"),
    ("nosuchtld.", "A"),
    ("example.lab.", "NS"),
    ("example.lab.", "SOA"),
    ("example.lab.", "DS"),
    ("lab.", "DS"),
    ("big.example.lab.", "TXT"),
    ("www.lame.lab.", "A"),
]


@pytest.fixture(scope="module")
def resolvers(hierarchy, tmp_path_factory):
    base = tmp_path_factory.mktemp("resolvers")
    kestrel = Kestrel(base / "kestrel", hierarchy.hint)
    unbound = Unbound(base / "unbound", hierarchy.hint)
    kresd = Kresd(base / "kresd")
    yield kestrel, unbound, kresd
    kresd.stop()
    unbound.stop()
    kestrel.stop()


def outcome(resolver, name, rdtype):
    r = resolver.query(name, rdtype, timeout=30.0)
    return r, answer_sets(r)


@pytest.mark.parametrize("name,rdtype", QUESTIONS)
def test_answers_agree_with_peers(resolvers, name, rdtype):
    kestrel, unbound, kresd = resolvers
    r, ours = outcome(kestrel, name, rdtype)
    assert r.flags & dns.flags.RA
    _, theirs = outcome(unbound, name, rdtype)
    _, kr = outcome(kresd, name, rdtype)
    assert ours == theirs, f"{name}/{rdtype}: kestrel {ours} unbound {theirs}"
    assert ours[0] == kr[0], f"{name}/{rdtype}: kestrel {ours} knot-resolver {kr}"
    if ours[0] == "NOERROR":
        assert ours == kr, f"{name}/{rdtype}: kestrel {ours} knot-resolver {kr}"


def test_mixed_questions_agree(resolvers):
    """2,000 questions in random order (the cache warm and cold by turns)."""
    kestrel, unbound, _ = resolvers
    rng = random.Random(20)
    names = list(QUESTIONS)
    extra = [(f"n{i}.example.lab.", "A") for i in range(40)] + \
            [(f"www.example.lab.", t) for t in ("A", "AAAA", "MX", "TXT", "NS")]
    pool = names + extra
    mismatches = []
    for _ in range(2000):
        name, rdtype = rng.choice(pool)
        ours = answer_sets(kestrel.query(name, rdtype, timeout=30.0))
        theirs = answer_sets(unbound.query(name, rdtype, timeout=30.0))
        if ours != theirs:
            mismatches.append((name, rdtype, ours, theirs))
    assert not mismatches, mismatches[:5]


def test_refused_outside_allow_recursion(resolvers):
    kestrel, _, _ = resolvers
    r = kestrel.query("www.example.lab.", "A", source=OUTSIDER)
    assert r.rcode() == dns.rcode.REFUSED
    assert not r.flags & dns.flags.RA


def test_unresponsive_server_fails_within_the_timeout(resolvers):
    """A zone whose only server never answers: SERVFAIL before the client's
    patience ends (the resolver's query timeout is 10 seconds)."""
    kestrel, _, _ = resolvers
    r = kestrel.query("www.dead.lab.", "A", timeout=25.0)
    assert r.rcode() == dns.rcode.SERVFAIL
