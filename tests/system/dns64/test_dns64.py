"""DNS64 over the resolver against Unbound's and knot-resolver's with
64:ff9b::/96, and AAAA filtering for IPv4 clients."""
import dns.flags
import dns.rcode
import dns.rdatatype
import pytest

from conftest import rec

answer_sets = rec.answer_sets

NAMES = [
    ("onlya.six.lab.", "A only: synthesized"),
    ("twoa.six.lab.", "two A records: two synthesized"),
    ("onlyaaaa.six.lab.", "AAAA only: as it is"),
    ("both.six.lab.", "both: the real AAAA"),
    ("mapped.six.lab.", "AAAA only inside ::ffff:0:0/96: synthesized from the A"),
    ("alias.six.lab.", "an alias to an A-only name"),
    ("missing.six.lab.", "NXDOMAIN"),
]


# Neither peer leaves out IPv4-mapped AAAA records (kestrel does, when
# dns64 names no exclude list): that name is checked on its own below.
PEER_NAMES = [n for n in NAMES if not n[0].startswith("mapped.")]


@pytest.mark.parametrize("name,what", PEER_NAMES)
def test_same_as_unbound(kestrel, unbound, name, what):
    assert answer_sets(kestrel.query(name, "AAAA")) == answer_sets(unbound.query(name, "AAAA")), \
        what


@pytest.mark.parametrize("name,what", PEER_NAMES)
def test_same_as_knot_resolver(kestrel, kresd, name, what):
    assert answer_sets(kestrel.query(name, "AAAA")) == answer_sets(kresd.query(name, "AAAA")), \
        what


def test_synthesized_answers(kestrel):
    r = kestrel.query("onlya.six.lab.", "AAAA")
    assert r.rcode() == dns.rcode.NOERROR
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["64:ff9b::c000:201"]
    # The A question itself is untouched.
    r = kestrel.query("onlya.six.lab.", "A")
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.1"]
    r = kestrel.query("missing.six.lab.", "AAAA")
    assert r.rcode() == dns.rcode.NXDOMAIN
    # Only excluded (IPv4-mapped) AAAA records: made from the A instead.
    r = kestrel.query("mapped.six.lab.", "AAAA")
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["64:ff9b::c000:203"]
    # Synthesized TTLs stay within 600 s (the A's TTL is 300 here).
    r = kestrel.query("twoa.six.lab.", "AAAA")
    assert sorted(rd.to_text() for rrs in r.answer for rd in rrs) == \
        ["64:ff9b::c000:204", "64:ff9b::c000:205"]
    assert all(rrs.ttl <= 300 for rrs in r.answer)


def test_never_secure(kestrel):
    """AD is never set on synthesized data, also when the client asks for it."""
    import dns.message
    import dns.query
    q = dns.message.make_query("twoa.six.lab.", "AAAA", want_dnssec=True)
    q.flags |= dns.flags.AD
    r = dns.query.udp(q, kestrel.addr, port=53, timeout=15, source=rec.CLIENT)
    assert r.answer and not (r.flags & dns.flags.AD)


def test_filter_aaaa_for_ipv4_clients(kestrel_filter):
    # A and AAAA: the AAAA goes for an IPv4 client; AAAA alone stays.
    for _ in range(2):  # from the resolution and from the cache
        r = kestrel_filter.query("both.six.lab.", "AAAA")
        assert r.rcode() == dns.rcode.NOERROR and not r.answer, r
        r = kestrel_filter.query("onlyaaaa.six.lab.", "AAAA")
        assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["2001:db8::5"]
    r = kestrel_filter.query("both.six.lab.", "A")
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.2"]


def rrsets(r, section):
    return {(rrs.name.to_text(), dns.rdatatype.to_text(rrs.rdtype)) for rrs in section}


def test_filter_aaaa_of_any_answers(kestrel_filter):
    """ANY for an IPv4 client: the AAAA goes when the name has an A; from
    the cache an A is taken as there, so even an AAAA-only name loses it;
    the other rrsets stay."""
    for _ in range(2):
        r = kestrel_filter.query("both.six.lab.", "ANY")
        assert rrsets(r, r.answer) == {("both.six.lab.", "A")}, r
        r = kestrel_filter.query("onlyaaaa.six.lab.", "ANY")
        assert ("onlyaaaa.six.lab.", "AAAA") not in rrsets(r, r.answer), r
        assert "AAAA" not in {t for _, t in rrsets(r, r.additional)}


def test_filter_aaaa_of_additional_data(kestrel, kestrel_filter):
    """The mail exchange of an MX answer is given with its A only to an
    IPv4 client of the filtering server, with A and AAAA otherwise."""
    for k in (kestrel, kestrel_filter):
        k.query("www.example.lab.", "A")
        k.query("www.example.lab.", "AAAA")
    got = {}
    for name, k in (("plain", kestrel), ("filter", kestrel_filter)):
        r = k.query("mail.example.lab.", "MX")
        assert rrsets(r, r.answer) == {("mail.example.lab.", "MX")}, r
        got[name] = {t for n, t in rrsets(r, r.additional) if n == "www.example.lab."}
    assert got["plain"] == {"A", "AAAA"}
    assert got["filter"] == {"A"}
