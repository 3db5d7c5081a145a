"""Authoritative answers of the public view: positive answers with the
zone's NS records, referrals with glue, negative answers with the SOA,
alias chains inside and across zones, wildcards and ANY."""
import dns.flags
import dns.rcode
import pytest

from conftest import rrset, texts

APEX_NS = {"ns1.example.test.", "ns2.example.test."}
SOA = "example.test."


def aa(msg):
    return bool(msg.flags & dns.flags.AA)


def names_types(section):
    return {(r.name.to_text(), r.rdtype) for r in section}


@pytest.mark.parametrize("qname,qtype,expected", [
    ("www.example.test", "A", {"192.0.2.80"}),
    ("www.example.test", "AAAA", {"2001:db8::80"}),
    ("example.test", "MX", {"10 mail.example.test."}),
    ("example.test", "TXT", {'"public apex"'}),
    ("ns2.example.test", "AAAA", {"2001:db8::2"}),
    # Owner names are matched without regard to case.
    ("WwW.ExAmPlE.TeSt", "A", {"192.0.2.80"}),
])
def test_authoritative_answer_carries_the_zone_ns(ask, qname, qtype, expected):
    r = ask(qname, qtype)
    assert r.rcode() == dns.rcode.NOERROR
    assert aa(r)
    assert not r.flags & dns.flags.TC
    assert len(r.answer) == 1
    assert texts(r.answer[0]) == expected
    assert texts(rrset(r, "authority", "example.test.", "NS")) == APEX_NS
    # The addresses of the name servers follow in the additional section
    # (unless the answer holds them already).
    for name, rdtype, addr in [("ns1.example.test.", "A", "127.0.0.1"),
                               ("ns2.example.test.", "AAAA", "2001:db8::2")]:
        where = "answer" if rrset(r, "answer", name, rdtype) else "additional"
        assert texts(rrset(r, where, name, rdtype)) == {addr}


def test_mx_answer_adds_the_exchange_address(ask):
    r = ask("example.test", "MX")
    assert texts(rrset(r, "additional", "mail.example.test.", "A")) == {"192.0.2.25"}


def test_ns_query_at_the_apex_keeps_authority_empty(ask):
    r = ask("example.test", "NS")
    assert aa(r) and texts(r.answer[0]) == APEX_NS
    assert rrset(r, "authority", "example.test.", "NS") is None
    assert texts(rrset(r, "additional", "ns2.example.test.", "A")) == {"192.0.2.2"}


@pytest.mark.parametrize("qname,qtype", [
    ("www.sub.example.test", "A"),
    ("deep.down.sub.example.test", "MX"),
    ("sub.example.test", "NS"),
    ("sub.example.test", "A"),
])
def test_referral_with_glue(ask, qname, qtype):
    r = ask(qname, qtype)
    assert r.rcode() == dns.rcode.NOERROR
    assert not aa(r)
    assert r.answer == []
    assert texts(rrset(r, "authority", "sub.example.test.", "NS")) == {
        "ns.sub.example.test.", "ns.elsewhere.test."}
    assert names_types(r.authority) == {("sub.example.test.", 2)}
    assert texts(rrset(r, "additional", "ns.sub.example.test.", "A")) == {"192.0.2.53"}
    assert texts(rrset(r, "additional", "ns.sub.example.test.", "AAAA")) == {"2001:db8::53"}
    # Nothing of the out-of-zone server is made up.
    assert rrset(r, "additional", "ns.elsewhere.test.", "A") is None


def test_glue_asked_for_itself_is_a_referral_led_by_that_glue(ask):
    r = ask("ns.sub.example.test", "A")
    assert not aa(r) and r.answer == []
    assert rrset(r, "authority", "sub.example.test.", "NS") is not None
    first = r.additional[0]
    assert first.name.to_text() == "ns.sub.example.test." and first.rdtype == 1


def negative(r, rcode, zone=SOA):
    assert r.rcode() == rcode
    assert aa(r)
    soa = [x for x in r.authority if x.rdtype == 6]
    assert len(soa) == 1 and soa[0].name.to_text() == zone
    return soa[0]


@pytest.mark.parametrize("qname,qtype,rcode", [
    ("nope.example.test", "A", dns.rcode.NXDOMAIN),
    ("a.b.nope.example.test", "TXT", dns.rcode.NXDOMAIN),
    ("www.example.test", "MX", dns.rcode.NOERROR),
    ("mail.example.test", "AAAA", dns.rcode.NOERROR),
    # An empty non-terminal exists: no data, not NXDOMAIN.
    ("branch.example.test", "A", dns.rcode.NOERROR),
    ("wild.example.test", "TXT", dns.rcode.NOERROR),
])
def test_negative_answers_carry_the_soa(ask, qname, qtype, rcode):
    r = ask(qname, qtype)
    soa = negative(r, rcode)
    assert r.answer == []
    assert names_types(r.authority) == {(SOA, 6)}
    # The SOA's TTL is its negative-caching time.
    assert soa.ttl == 3600
    assert soa[0].serial == 2026122601


def chain(r):
    return [(x.name.to_text(), x.rdtype, sorted(texts(x))) for x in r.answer]


@pytest.mark.parametrize("qname,qtype,answer", [
    ("alias.example.test", "A", [
        ("alias.example.test.", 5, ["www.example.test."]),
        ("www.example.test.", 1, ["192.0.2.80"])]),
    ("alias2.example.test", "AAAA", [
        ("alias2.example.test.", 5, ["alias.example.test."]),
        ("alias.example.test.", 5, ["www.example.test."]),
        ("www.example.test.", 28, ["2001:db8::80"])]),
    # Into another zone of the same view (served from its raw file).
    ("far.example.test", "A", [
        ("far.example.test.", 5, ["host.other.test."]),
        ("host.other.test.", 1, ["192.0.2.41"])]),
    # A name under a DNAME: the DNAME, the CNAME made from it, the target.
    ("host.legacy.example.test", "A", [
        ("legacy.example.test.", 39, ["other.test."]),
        ("host.legacy.example.test.", 5, ["host.other.test."]),
        ("host.other.test.", 1, ["192.0.2.41"])]),
    ("deep.host.legacy.example.test", "TXT", [
        ("legacy.example.test.", 39, ["other.test."]),
        ("deep.host.legacy.example.test.", 5, ["deep.host.other.test."]),
        ("deep.host.other.test.", 16, ['"below host"'])]),
    # A DNAME back into its own zone, then a CNAME chain there.
    ("alias.inner.example.test", "A", [
        ("inner.example.test.", 39, ["example.test."]),
        ("alias.inner.example.test.", 5, ["alias.example.test."]),
        ("alias.example.test.", 5, ["www.example.test."]),
        ("www.example.test.", 1, ["192.0.2.80"])]),
])
def test_alias_chains(ask, qname, qtype, answer):
    r = ask(qname, qtype)
    assert r.rcode() == dns.rcode.NOERROR
    assert aa(r)
    assert chain(r) == answer


def test_synthesized_cname_takes_the_dname_ttl(ask):
    r = ask("host.legacy.example.test", "A")
    dname = rrset(r, "answer", "legacy.example.test.", "DNAME")
    cname = rrset(r, "answer", "host.legacy.example.test.", "CNAME")
    assert dname.ttl == cname.ttl == 3600


def test_dname_owner_itself_is_not_redirected(ask):
    r = ask("legacy.example.test", "DNAME")
    assert aa(r) and chain(r) == [("legacy.example.test.", 39, ["other.test."])]


@pytest.mark.parametrize("qname,rcode,zone,answer", [
    # The chain ends at a name that does not exist in the other zone.
    ("gone.example.test", dns.rcode.NXDOMAIN, "other.test.",
     [("gone.example.test.", 5, ["missing.other.test."])]),
    ("nothing.inner.example.test", dns.rcode.NXDOMAIN, "example.test.",
     [("inner.example.test.", 39, ["example.test."]),
      ("nothing.inner.example.test.", 5, ["nothing.example.test."])]),
])
def test_alias_to_a_missing_name_ends_negative(ask, qname, rcode, zone, answer):
    r = ask(qname, "A")
    assert chain(r) == answer
    negative(r, rcode, zone)


@pytest.mark.parametrize("qname,qtype,expected", [
    ("a.wild.example.test", "TXT", {'"wildcard text"'}),
    ("a.wild.example.test", "A", {"192.0.2.99"}),
    # A wildcard covers any number of labels.
    ("x.y.z.wild.example.test", "A", {"192.0.2.99"}),
    # A name that exists is not covered by the wildcard.
    ("exact.wild.example.test", "TXT", {'"exact text"'}),
])
def test_wildcard_answers_take_the_query_name(ask, qname, qtype, expected):
    r = ask(qname, qtype)
    assert r.rcode() == dns.rcode.NOERROR and aa(r)
    assert len(r.answer) == 1
    assert r.answer[0].name.to_text().lower() == qname.lower() + "."
    assert texts(r.answer[0]) == expected


@pytest.mark.parametrize("qname,qtype", [
    ("a.wild.example.test", "MX"),
    ("exact.wild.example.test", "A"),
])
def test_wildcard_no_data(ask, qname, qtype):
    r = ask(qname, qtype)
    negative(r, dns.rcode.NOERROR)
    assert r.answer == []


def test_any_at_a_name_gives_every_rrset(ask):
    r = ask("www.example.test", "ANY")
    assert r.rcode() == dns.rcode.NOERROR and aa(r)
    assert names_types(r.answer) == {("www.example.test.", 1), ("www.example.test.", 28)}


def test_any_at_the_apex(ask):
    r = ask("example.test", "ANY")
    assert aa(r)
    assert {x.rdtype for x in r.answer} == {6, 2, 15, 16}
    assert rrset(r, "authority", "example.test.", "NS") is None


def test_any_at_a_missing_name_is_nxdomain(ask):
    negative(ask("nope.example.test", "ANY"), dns.rcode.NXDOMAIN)


def lines(section):
    return {line for rrs in section for line in str(rrs).splitlines()}


def test_answers_over_tcp_are_the_same(ask):
    for qname, qtype in [("www.example.test", "A"), ("nope.example.test", "A"),
                         ("www.sub.example.test", "A"), ("alias2.example.test", "A")]:
        u = ask(qname, qtype)
        t = ask(qname, qtype, tcp=True)
        assert t.rcode() == u.rcode() and t.flags == u.flags
        # Record by record: the records of an rrset come in random order
        # (the default rrset-order), so two answers list them differently.
        for sec in ("answer", "authority", "additional"):
            assert lines(getattr(t, sec)) == lines(getattr(u, sec))


def test_raw_zone_is_served(ask):
    r = ask("host.other.test", "AAAA")
    assert aa(r) and texts(r.answer[0]) == {"2001:db8::41"}
    assert texts(rrset(r, "authority", "other.test.", "NS")) == {"ns.other.test."}


@pytest.mark.parametrize("do", [False, True])
def test_ad_stays_clear_on_data_nobody_validated(ask, do):
    # The request asks for AD (and maybe DO); the unsigned zone's answer
    # is not secure, so AD must not come back.
    for qname in ("www.example.test", "nope.example.test"):
        r = ask(qname, "A", ad=True, do=do, edns=1232)
        assert not r.flags & dns.flags.AD, qname
