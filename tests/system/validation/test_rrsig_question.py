"""A question for type RRSIG (from a client that asks for DNSSEC data) is
resolved like any other: the signatures of the name come back, not
SERVFAIL, whether the view validates or not, as the peer resolver gives
them."""
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from conftest import kestrel_anchor, rec


def signatures(addr, name):
    q = dns.message.make_query(name, "RRSIG", want_dnssec=True, payload=4096)
    r = dns.query.udp(q, addr, port=53, timeout=20, source=rec.CLIENT, ignore_unexpected=True)
    if r.flags & dns.flags.TC:
        r = dns.query.tcp(q, addr, port=53, timeout=20, source=rec.CLIENT)
    covered = sorted(dns.rdatatype.to_text(rd.type_covered) for rrs in r.answer
                     if rrs.rdtype == dns.rdatatype.RRSIG for rd in rrs)
    return dns.rcode.to_text(r.rcode()), covered, r


@pytest.fixture(scope="module")
def unbound(hierarchy, tmp_path_factory):
    u = rec.Unbound(tmp_path_factory.mktemp("unbound-rrsig"), hierarchy.hint)
    yield u
    u.stop()


@pytest.mark.parametrize("validation", ["no", "yes"])
def test_rrsig_questions_are_answered(hierarchy, unbound, tmp_path, validation):
    anchor = kestrel_anchor(hierarchy.root_key) if validation == "yes" else ""
    k = rec.Kestrel(tmp_path / "k", hierarchy.hint, validation=validation, body=anchor)
    try:
        for name in ("www.sec.lab.", "mail.n3.lab."):
            rcode, covered, r = signatures(k.addr, name)
            assert rcode == "NOERROR" and covered, r.to_text()
            assert (rcode, covered) == signatures(unbound.addr, name)[:2], r.to_text()
    finally:
        k.stop()
