"""A wildcard QNAME trigger covers the names below it that have no
trigger of their own, also a name that is only an empty non-terminal of
the policy zone (a deeper trigger lies below it): kestrel answers what
Unbound answers with the same policy zone."""
import dns.rcode
import pytest

from conftest import rec

answer_sets = rec.answer_sets
netns = rec.netns
hierarchy = rec.hierarchy

ZONES = ["wildent.rpz"]

# (name, rcode kestrel must give, what the policy zone makes of it)
CASES = [
    ("a.wild.lab.", dns.rcode.NXDOMAIN, "the wildcard"),
    ("y.wild.lab.", dns.rcode.NXDOMAIN, "the wildcard, over an empty non-terminal"),
    ("x.y.wild.lab.", dns.rcode.NOERROR, "a trigger of its own: passthru"),
    ("z.y.wild.lab.", dns.rcode.NOERROR, "below the empty non-terminal, which has no wildcard"),
    ("wild.lab.", dns.rcode.NOERROR, "the wildcard's parent: not covered"),
]


@pytest.mark.parametrize("name,rcode,what", CASES)
def test_same_answer_as_unbound(zones_kestrel, zones_unbound, name, rcode, what):
    got = answer_sets(zones_kestrel.query(name, "A"))
    assert got == answer_sets(zones_unbound.query(name, "A")), what
    assert got[0] == dns.rcode.to_text(rcode), what
