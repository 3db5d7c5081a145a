"""Response policy over the local hierarchy: kestrel answers what Unbound
(and, for the triggers it knows, knot-resolver) answers with the same
policy zones, in their order; a policy zone changed at its master applies
after the transfer, without a reload."""
import subprocess
import time

import dns.rcode
import pytest

from conftest import FEED, rec

answer_sets = rec.answer_sets

# (name, type, what the policy zones make of it)
CASES = [
    ("www.example.lab.", "A", "NXDOMAIN from the first zone (the second says no data)"),
    ("mail.example.lab.", "MX", "no data"),
    ("a.b.other.lab.", "A", "NXDOMAIN by a wildcard trigger"),
    ("back.other.lab.", "A", "NXDOMAIN by a wildcard trigger over an alias"),
    ("www.other.lab.", "A", "passthru beside the wildcard"),
    ("onlya.example.lab.", "A", "local address"),
    ("onlya.example.lab.", "TXT", "local text"),
    ("onlya.example.lab.", "AAAA", "local data without the type: no data"),
    ("cn.example.lab.", "A", "local alias, followed"),
    ("chain1.example.lab.", "A", "NXDOMAIN from the second zone only"),
    ("www.wild.lab.", "A", "the third zone's configured nodata over its record"),
    ("onlya.other.lab.", "A", "NXDOMAIN where the name does not exist at all"),
    ("www.example.lab.", "AAAA", "NXDOMAIN whatever the type"),
    ("alias.example.lab.", "A", "no trigger: the real answer"),
]

# knot-resolver reads the first two zones; its local aliases are not
# followed, so those stay out.
KRESD_CASES = [c for c in CASES if c[0] not in ("cn.example.lab.", "www.wild.lab.")]


@pytest.mark.parametrize("name,rdtype,what", CASES)
def test_same_answer_as_unbound(kestrel, unbound, name, rdtype, what):
    assert answer_sets(kestrel.query(name, rdtype)) == answer_sets(unbound.query(name, rdtype)), \
        what


@pytest.mark.parametrize("name,rdtype,what", KRESD_CASES)
def test_same_answer_as_knot_resolver(kestrel, kresd, name, rdtype, what):
    assert answer_sets(kestrel.query(name, rdtype)) == answer_sets(kresd.query(name, rdtype)), \
        what


def test_rewrites_expected(kestrel):
    """The table above, as kestrel itself must answer it (so that an answer
    both peers got wrong the same way would still show)."""
    assert kestrel.query("www.example.lab.").rcode() == dns.rcode.NXDOMAIN
    r = kestrel.query("mail.example.lab.", "MX")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    r = kestrel.query("onlya.example.lab.")
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.200"]
    r = kestrel.query("cn.example.lab.")
    got = {(rrs.name.to_text(), rd.to_text()) for rrs in r.answer for rd in rrs}
    assert got == {("cn.example.lab.", "www.other.lab."), ("www.other.lab.", "192.0.2.2")}
    assert "rpz QNAME NXDOMAIN rewrite www.example.lab via www.example.lab.first.rpz" \
        in kestrel.log()


def test_wildcard_cname_target(kestrel):
    """A policy alias to *.wild.lab. names the query name under wild.lab."""
    r = kestrel.query("ttl10.example.lab.")
    got = {(rrs.name.to_text(), rd.to_text()) for rrs in r.answer for rd in rrs}
    assert got == {("ttl10.example.lab.", "ttl10.example.lab.wild.lab."),
                   ("ttl10.example.lab.wild.lab.", "192.0.2.99")}


def test_policy_ttl_caps_only_rewritten_answers(kestrel):
    """Local data answers carry at most max-policy-ttl (5 here); an ANY
    answer that is not rewritten keeps its TTL, also right after a
    rewritten one on the same server."""
    for _ in range(10):
        r = kestrel.query("onlya.example.lab.", "ANY")
        types = {rrs.rdtype for rrs in r.answer}
        assert len(types) == 2 and all(rrs.ttl <= 5 for rrs in r.answer), r
        r = kestrel.query("other.lab.", "ANY")
        assert r.answer and all(rrs.ttl > 5 for rrs in r.answer), r


def test_no_rewrite_without_recursion(kestrel):
    """Policy zones are recursive-only by default: a query without RD is
    answered as it is (here: from the cache, or a referral)."""
    kestrel.query("www.example.lab.")
    r = kestrel.query("www.example.lab.", rd=False)
    assert r.rcode() != dns.rcode.NXDOMAIN


def update_feed(line):
    update = f"server {FEED} 53\nzone feed.rpz.\nupdate {line}\nsend\n"
    subprocess.run(["knsupdate"], input=update, text=True, check=True, timeout=30)


def wait_rcode(kestrel, name, rcode, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if kestrel.query(name).rcode() == rcode:
            return
        time.sleep(0.2)
    assert kestrel.query(name).rcode() == rcode


def test_change_by_transfer_applies(kestrel, feed):
    """A trigger added at the master applies after the incremental
    transfer that its NOTIFY starts; removed, the real answer is back."""
    name = "ns.example.lab."
    assert kestrel.query(name).rcode() == dns.rcode.NOERROR
    update_feed("add ns.example.lab.feed.rpz. 60 CNAME .")
    wait_rcode(kestrel, name, dns.rcode.NXDOMAIN)
    assert "(IXFR): completed" in kestrel.log()
    update_feed("delete ns.example.lab.feed.rpz. CNAME")
    wait_rcode(kestrel, name, dns.rcode.NOERROR)
