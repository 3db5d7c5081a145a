"""Triggers on the name servers of the query name and its ancestors: their
names (rpz-nsdname owners) and addresses (rpz-nsip owners). What the
cache does not know of them is fetched while the request waits. kestrel
answers what Unbound answers with the same policy zone."""
import dns.rcode
import pytest

from conftest import rec

answer_sets = rec.answer_sets
netns = rec.netns
hierarchy = rec.hierarchy

ZONES = ["servers.rpz"]

# (name, type, what the policy zone makes of it); other.lab's server is
# ns.example.lab, on the address that serves example.lab and wild.lab.
CASES = [
    ("www.other.lab.", "A", "the server's name: NXDOMAIN, over its address"),
    ("nothere.other.lab.", "A", "the server's name also for a name that does not exist"),
    ("www.example.lab.", "TXT", "the server's address: local text"),
    ("x.wild.lab.", "TXT", "the address of the server of another zone"),
    ("www.example.lab.", "A", "local data without the type asked: no data"),
    ("mail.example.lab.", "MX", "likewise for another type"),
    ("ns.nic.lab.", "A", "a name whose servers no trigger covers"),
]


@pytest.mark.parametrize("name,rdtype,what", CASES)
def test_same_answer_as_unbound(zones_kestrel, zones_unbound, name, rdtype, what):
    assert answer_sets(zones_kestrel.query(name, rdtype)) == \
        answer_sets(zones_unbound.query(name, rdtype)), what


def test_rewrites_expected(zones_kestrel):
    """What the table must come to, the kinds in the log lines, and the
    same answers again once the servers are in the cache."""
    for _ in range(3):
        assert zones_kestrel.query("www.other.lab.", "TXT").rcode() == dns.rcode.NXDOMAIN
        r = zones_kestrel.query("x.wild.lab.", "TXT")
        assert [rd.to_text() for rrs in r.answer for rd in rrs] == ['"by server address"']
    log = zones_kestrel.log()
    assert ("rpz NSDNAME NXDOMAIN rewrite www.other.lab via "
            "ns.example.lab.rpz-nsdname.servers.rpz") in log
    assert "rpz NSIP Local-Data rewrite x.wild.lab via 32.1.3.0.127.rpz-nsip.servers.rpz" in log
