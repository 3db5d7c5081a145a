"""The order of trigger kinds and zones: the earlier zone wins whatever
its trigger kind; within a zone the query name beats an answer address,
which beats a server name, which beats a server address. (Unbound applies
server triggers while it resolves, before any answer address, so it is
no reference here.)"""
import dns.rcode
import pytest

from conftest import policy_kestrel, rec

netns = rec.netns
hierarchy = rec.hierarchy


@pytest.fixture(scope="module")
def kestrel(hierarchy, tmp_path_factory):
    k = policy_kestrel(hierarchy, tmp_path_factory.mktemp("kestrel"), ["addr.rpz", "servers.rpz"])
    yield k
    k.stop()


def texts(r):
    return [rd.to_text() for rrs in r.answer for rd in rrs]


@pytest.mark.parametrize("name,rdtype,rcode,answer,what", [
    ("www.example.lab.", "A", dns.rcode.NXDOMAIN, [],
     "the first zone's address /32 over the second zone's server address"),
    ("www.other.lab.", "A", dns.rcode.NOERROR, ["192.0.2.250"],
     "the first zone's address /24 over the second zone's server name"),
    ("www.other.lab.", "TXT", dns.rcode.NXDOMAIN, [],
     "no address asked: the second zone's server name over its address"),
    ("www.example.lab.", "TXT", dns.rcode.NOERROR, ['"by server address"'],
     "the second zone's server address alone"),
    ("a.b.other.lab.", "A", dns.rcode.NOERROR, ["192.0.2.3"],
     "a passthru of the first zone ends the check"),
])
def test_order(kestrel, name, rdtype, rcode, answer, what):
    r = kestrel.query(name, rdtype)
    assert (r.rcode(), texts(r)) == (rcode, answer), what
