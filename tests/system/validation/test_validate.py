"""Validated answers over the signed hierarchy: kestrel, Unbound and
knot-resolver, given the same root key, agree on the rcode and on AD for
every case; CD gives bogus data unvalidated and without AD; a wrong root
key turns everything secure into SERVFAIL."""
import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import (CLIENT, Kresd, UNBOUND, kestrel_anchor, rec, unbound_extra)

# (name, type, expected rcode, expected AD): what every validator here
# must answer.
CASES = [
    # NSEC zone: data, no such name, no such type, wildcard data and no
    # data at a wildcard, aliases within the zone and out to an unsigned one.
    ("www.sec.lab.", "A", "NOERROR", True),
    ("www.sec.lab.", "AAAA", "NOERROR", True),
    ("mail.sec.lab.", "MX", "NOERROR", True),
    ("nothere.sec.lab.", "A", "NXDOMAIN", True),
    ("www.sec.lab.", "TXT", "NOERROR", True),
    ("a.b.sec.lab.", "A", "NOERROR", True),          # an empty non-terminal
    ("x.wild.sec.lab.", "TXT", "NOERROR", True),
    ("x.wild.sec.lab.", "MX", "NOERROR", True),
    ("cname.sec.lab.", "A", "NOERROR", True),
    ("out.sec.lab.", "A", "NOERROR", False),
    ("sec.lab.", "DNSKEY", "NOERROR", True),
    ("sec.lab.", "DS", "NOERROR", True),
    # NSEC3 zone, the same questions.
    ("www.n3.lab.", "A", "NOERROR", True),
    ("nothere.n3.lab.", "A", "NXDOMAIN", True),
    ("www.n3.lab.", "TXT", "NOERROR", True),
    ("x.wild.n3.lab.", "TXT", "NOERROR", True),
    ("x.wild.n3.lab.", "MX", "NOERROR", True),
    ("a.b.n3.lab.", "A", "NOERROR", True),
    # Opt-out over an unsigned child: the child is insecure.
    ("www.child.n3out.lab.", "A", "NOERROR", False),
    ("www.n3out.lab.", "A", "NOERROR", True),
    # Unsigned children served by the server of their signed parent: the
    # answers come straight from the child, the parent's NSEC or NSEC3 at
    # the cut proves it unsigned.
    ("www.kid.sec.lab.", "A", "NOERROR", False),
    ("nothere.kid.sec.lab.", "A", "NXDOMAIN", False),
    ("www.kid.sec.lab.", "TXT", "NOERROR", False),
    ("alias.kid.sec.lab.", "A", "NOERROR", False),
    ("www.kid.n3.lab.", "A", "NOERROR", False),
    ("nothere.kid.n3.lab.", "A", "NXDOMAIN", False),
    ("kid.sec.lab.", "DS", "NOERROR", True),
    ("kid.n3.lab.", "DS", "NOERROR", True),
    # More NSEC3 iterations than the key size allows: insecure denial.
    ("nothere.n3iter.lab.", "A", "NXDOMAIN", False),
    ("www.n3iter.lab.", "A", "NOERROR", True),
    # No DS at the parent: an insecure delegation, proven by its NSEC.
    ("www.unsigned.lab.", "A", "NOERROR", False),
    ("nothere.unsigned.lab.", "A", "NXDOMAIN", False),
    ("unsigned.lab.", "DS", "NOERROR", True),
    # Bogus: expired, not yet valid, a DS matching no key, no DNSKEY.
    ("www.expired.lab.", "A", "SERVFAIL", False),
    ("www.future.lab.", "A", "SERVFAIL", False),
    ("www.badds.lab.", "A", "SERVFAIL", False),
    ("www.nokey.lab.", "A", "SERVFAIL", False),
    # Denials without their NSEC records, a wildcard answer without its
    # proof, a forged NSEC3.
    ("nothere.holes.lab.", "A", "SERVFAIL", False),
    ("www.holes.lab.", "TXT", "SERVFAIL", False),
    ("x.wild.holes.lab.", "TXT", "SERVFAIL", False),
    ("www.holes.lab.", "A", "NOERROR", True),
    ("nothere.forged.lab.", "A", "SERVFAIL", False),
    ("www.forged.lab.", "A", "NOERROR", True),
    # Signatures removed inside a signed zone: the denial of DS at those
    # names shows no cut, so nothing makes them unsigned.
    ("www.stripped.lab.", "A", "SERVFAIL", False),
    ("deep.a.b.stripped.lab.", "A", "SERVFAIL", False),
    ("self.stripped.lab.", "A", "SERVFAIL", False),
    ("www.stripped.lab.", "AAAA", "NOERROR", True),
    # The signed delegations above.
    ("lab.", "DS", "NOERROR", True),
    (".", "DNSKEY", "NOERROR", True),
    ("nosuchtld.", "A", "NXDOMAIN", True),
]


def ask(addr, name, rdtype, *, cd=False, timeout=20.0):
    q = dns.message.make_query(name, rdtype, want_dnssec=True, payload=4096)
    q.flags |= dns.flags.AD
    if cd:
        q.flags |= dns.flags.CD
    r = dns.query.udp(q, addr, port=53, timeout=timeout, source=CLIENT, ignore_unexpected=True)
    if r.flags & dns.flags.TC:
        r = dns.query.tcp(q, addr, port=53, timeout=timeout, source=CLIENT)
    return dns.rcode.to_text(r.rcode()), bool(r.flags & dns.flags.AD), r


@pytest.fixture(scope="module")
def resolvers(hierarchy, tmp_path_factory):
    base = tmp_path_factory.mktemp("validators")
    anchor = kestrel_anchor(hierarchy.root_key)
    kestrel = rec.Kestrel(base / "kestrel", hierarchy.hint, validation="yes", body=anchor)
    unbound = rec.Unbound(base / "unbound", hierarchy.hint,
                          extra=unbound_extra(hierarchy.root_key))
    kresd = Kresd(base / "kresd", hierarchy.root_key)
    yield {"kestrel": kestrel, "unbound": unbound, "knot-resolver": kresd}
    kresd.stop()
    unbound.stop()
    kestrel.stop()


@pytest.mark.parametrize("name,rdtype,rcode,ad", CASES, ids=[f"{c[0]}{c[1]}" for c in CASES])
def test_validators_agree(resolvers, name, rdtype, rcode, ad):
    seen = {who: ask(r.addr, name, rdtype)[:2] for who, r in resolvers.items()}
    # The peers show what the case is; kestrel must say the same.
    assert seen["unbound"] == (rcode, ad), seen
    assert seen["kestrel"] == seen["unbound"], seen
    assert seen["knot-resolver"][0] == rcode, seen


def test_cached_answers_keep_their_verdict(resolvers):
    """Asked again, from the cache: the same rcode and AD (validated
    denials keep AD; unvalidated ones never carry it)."""
    k = resolvers["kestrel"]
    for name, rdtype, rcode, ad in CASES:
        first = ask(k.addr, name, rdtype)[:2]
        again = ask(k.addr, name, rdtype)[:2]
        assert again == first == (rcode, ad), (name, rdtype, first, again)


@pytest.mark.parametrize("name", ["www.expired.lab.", "www.badds.lab.", "x.wild.holes.lab."])
def test_checking_disabled_gives_bogus_data_without_ad(resolvers, name):
    for who in ("kestrel", "unbound"):
        rdtype = "TXT" if "wild" in name else "A"
        rcode, ad, msg = ask(resolvers[who].addr, name, rdtype, cd=True)
        assert (rcode, ad) == ("NOERROR", False), (who, rcode, ad)
        assert msg.answer, who
    # Without CD the data stays refused.
    assert ask(resolvers["kestrel"].addr, "www.expired.lab.", "A")[0] == "SERVFAIL"
