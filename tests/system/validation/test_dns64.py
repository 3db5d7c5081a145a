"""DNS64 over validated data: AAAA records made from a secure A rrset,
and AAAA rrsets with some addresses left out, are covered by no
signature, so they never go out with AD (asked with AD alone, or with
DO where break-dnssec lets DNS64 apply)."""
import dns.flags
import dns.message
import dns.query
import dns.rdatatype
import pytest

from conftest import CLIENT, kestrel_anchor, rec

DNS64 = ("  dns64 64:ff9b::/96 {\n    break-dnssec yes;\n"
         "    exclude { 2001:db8::1/128; 2001:db8::2/128; };\n  };\n")


@pytest.fixture(scope="module")
def kestrel(hierarchy, tmp_path_factory):
    k = rec.Kestrel(tmp_path_factory.mktemp("dns64"), hierarchy.hint, validation="yes",
                    extra_options=DNS64, body=kestrel_anchor(hierarchy.root_key))
    yield k
    k.stop()


def ask(k, name, rdtype, dnssec):
    q = dns.message.make_query(name, rdtype, want_dnssec=dnssec, use_edns=0, payload=4096)
    q.flags |= dns.flags.AD
    r = dns.query.udp(q, k.addr, port=53, timeout=15, source=CLIENT, ignore_unexpected=True)
    if r.flags & dns.flags.TC:
        r = dns.query.tcp(q, k.addr, port=53, timeout=15, source=CLIENT)
    addrs = sorted(rd.to_text() for rrs in r.answer if rrs.rdtype == dns.rdatatype.AAAA
                   for rd in rrs)
    return addrs, bool(r.flags & dns.flags.AD)


CASES = [
    ("deep.a.b.sec.lab.", ["64:ff9b::c000:209"], "A only: made from the secure A"),
    ("www.sec.lab.", ["64:ff9b::c000:201"], "its one AAAA excluded: made from the A"),
    ("pair.sec.lab.", ["2001:db8::3"], "one of two AAAA excluded: the other alone"),
    ("deep.a.b.n3.lab.", ["64:ff9b::c000:209"], "A only, NSEC3 zone"),
]


@pytest.mark.parametrize("dnssec", [False, True], ids=["ad", "do"])
@pytest.mark.parametrize("name,addrs,what", CASES)
def test_made_and_filtered_aaaa_are_never_secure(kestrel, name, addrs, what, dnssec):
    # The data they come from is secure.
    assert ask(kestrel, name, "A", dnssec)[1], what
    for _ in range(2):  # from the fetches, then from the cache
        assert ask(kestrel, name, "AAAA", dnssec) == (addrs, False), what

