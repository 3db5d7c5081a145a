"""rrset-order in answers: over many queries, cyclic gives every rotation
of the zone's order and each answer of a worker one record on from its
previous one, random gives every order, fixed always the order of the
zone file's lines (not canonical order). Without rrset-order every rrset
is random; names an rrset-order leaves out are cyclic."""
import itertools

import dns.message
import dns.query
import pytest

from conftest import MAIN, Kestrel, sanitizer_clean

ADDRESSES = ["192.0.2.1", "192.0.2.2", "192.0.2.3"]
FILE_ORDER = ["192.0.2.3", "192.0.2.1", "192.0.2.2"]  # of fix.order.test
ZONE = """$ORIGIN order.test.
$TTL 300
@ SOA ns hostmaster 1 3600 600 86400 300
@ NS ns
ns A 127.0.0.1
""" + "".join(f"{name} A {a}\n" for name in ("cyc", "rnd", "dflt") for a in ADDRESSES) \
  + "".join(f"fix A {a}\n" for a in FILE_ORDER)

ORDER = """  rrset-order {
    name "cyc.order.test" order cyclic;
    name "fix.order.test" order fixed;
    name "rnd.order.test" order random;
  };
"""
QUERIES = 300


def start(d, options):
    (d / "order.test.db").write_text(ZONE)
    # One worker, so consecutive answers are one worker's turns.
    return Kestrel(d, 'zone "order.test" { type master; file "order.test.db"; };\n',
                   options=options, listen6=False, threads=1)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    k = start(tmp_path_factory.mktemp("order"), ORDER)
    yield k
    k.stop()
    sanitizer_clean(k.log())


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    k = start(tmp_path_factory.mktemp("plain"), "")
    yield k
    k.stop()
    sanitizer_clean(k.log())


def orders(port, label):
    q = dns.message.make_query(f"{label}.order.test", "A")
    out = []
    for _ in range(QUERIES):
        r = dns.query.udp(q, MAIN, port=port, timeout=5)
        out.append(tuple(rd.address for rrs in r.answer for rd in rrs))
    return out


def rotations(seq):
    return {tuple(seq[i:] + seq[:i]) for i in range(len(seq))}


@pytest.mark.parametrize("label", ["cyc", "dflt"], ids=["cyclic", "no rule"])
def test_cyclic_rotates(server, label):
    seen = orders(server.port, label)
    assert set(seen) == rotations(ADDRESSES)
    for before, after in zip(seen, seen[1:]):
        assert after == before[1:] + before[:1]


def test_random_covers_every_order(server):
    seen = orders(server.port, "rnd")
    assert set(seen) == set(itertools.permutations(ADDRESSES))


def test_default_is_random(plain):
    seen = orders(plain.port, "dflt")
    assert set(seen) == set(itertools.permutations(ADDRESSES))


def test_fixed_keeps_the_zone_order(server):
    seen = orders(server.port, "fix")
    assert set(seen) == {tuple(FILE_ORDER)}
