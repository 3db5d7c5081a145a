"""A zone signed by ldns-signzone, once with NSEC and once with NSEC3:
answers to DO queries carry the signatures and the denial proofs, and
every signature validates with the zone's own DNSKEY."""
import base64

import dns.dnssec
import dns.flags
import dns.name
import dns.rcode
import dns.rdatatype
import pytest

from conftest import rrset
from conftest import texts as texts_of

ZONES = ["secure.test", "secure3.test"]
RRSIG = dns.rdatatype.RRSIG


@pytest.fixture(params=ZONES)
def zone(request):
    return request.param


def dnskey(ask, zone):
    r = ask(zone, "DNSKEY", do=True)
    assert r.rcode() == dns.rcode.NOERROR
    keys = rrset(r, "answer", zone + ".", "DNSKEY")
    sigs = [x for x in r.answer if x.rdtype == RRSIG]
    assert keys is not None and sigs
    # The key set signs itself.
    dns.dnssec.validate(keys, sigs[0], {dns.name.from_text(zone): keys})
    return keys


def validate_all(msg, zone, keys, sections=("answer", "authority")):
    """Every rrset of the sections is signed, and each signature holds."""
    origin = dns.name.from_text(zone)
    count = 0
    for sec in sections:
        rrs = getattr(msg, sec)
        sigs = {(x.name, x.covers): x for x in rrs if x.rdtype == RRSIG}
        for x in rrs:
            if x.rdtype == RRSIG:
                continue
            if x.rdtype == dns.rdatatype.CNAME and (x.name, x.rdtype) not in sigs:
                continue
            sig = sigs.get((x.name, x.rdtype))
            assert sig is not None, f"no RRSIG for {x.name} {dns.rdatatype.to_text(x.rdtype)}"
            dns.dnssec.validate(x, sig, {origin: keys})
            count += 1
    return count


def of_type(msg, section, rdtype):
    t = dns.rdatatype.from_text(rdtype)
    return [x for x in getattr(msg, section) if x.rdtype == t]


def covers_nsec(nsec_rrset, name):
    owner = nsec_rrset.name
    nxt = nsec_rrset[0].next
    if owner < nxt:
        return owner < name < nxt
    return name > owner or name < nxt  # the last NSEC wraps to the apex


def h32(name, zone):
    return dns.dnssec.nsec3_hash(name, "a1b2c3d4", 3, 1).lower()


def nsec3_owner_hash(x):
    return x.name.labels[0].decode().lower()


def nsec3_matches(nsec3s, name, zone):
    return [x for x in nsec3s if nsec3_owner_hash(x) == h32(name, zone)]


def nsec3_covers(nsec3s, name, zone):
    h = h32(name, zone)
    for x in nsec3s:
        owner = nsec3_owner_hash(x)
        nxt = base64.b32hexencode(x[0].next).decode().lower()
        if (owner < h < nxt) if owner < nxt else (h > owner or h < nxt):
            return True
    return False


def test_positive_answer_is_signed(ask, zone):
    keys = dnskey(ask, zone)
    r = ask(f"www.{zone}", "A", do=True)
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    assert rrset(r, "answer", f"www.{zone}.", "A") is not None
    assert of_type(r, "answer", "RRSIG")
    # The answer and the zone's NS records in the authority section.
    assert validate_all(r, zone, keys) >= 2


def test_no_dnssec_records_without_do(ask, zone):
    for qname, qtype in [(f"www.{zone}", "A"), (f"nope.{zone}", "A"), (f"www.{zone}", "MX")]:
        r = ask(qname, qtype, edns=1232)
        for sec in ("answer", "authority", "additional"):
            types = {x.rdtype for x in getattr(r, sec)}
            assert not types & {RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3}, (qname, sec)


def test_nxdomain_proof(ask, zone):
    keys = dnskey(ask, zone)
    qname = f"nope.{zone}"
    r = ask(qname, "A", do=True)
    assert r.rcode() == dns.rcode.NXDOMAIN and r.flags & dns.flags.AA
    assert rrset(r, "authority", zone + ".", "SOA") is not None
    validate_all(r, zone, keys)
    name = dns.name.from_text(qname)
    wild = dns.name.from_text(f"*.{zone}")
    if zone == "secure.test":
        nsecs = of_type(r, "authority", "NSEC")
        assert any(covers_nsec(x, name) for x in nsecs), nsecs
        assert any(covers_nsec(x, wild) for x in nsecs), nsecs
    else:
        nsec3s = of_type(r, "authority", "NSEC3")
        # Closest encloser (the apex) matched, next closer and wildcard covered.
        assert nsec3_matches(nsec3s, zone, zone)
        assert nsec3_covers(nsec3s, qname, zone)
        assert nsec3_covers(nsec3s, f"*.{zone}", zone)


def test_no_data_proof(ask, zone):
    keys = dnskey(ask, zone)
    qname = f"www.{zone}"
    r = ask(qname, "MX", do=True)
    assert r.rcode() == dns.rcode.NOERROR and r.answer == []
    assert rrset(r, "authority", zone + ".", "SOA") is not None
    validate_all(r, zone, keys)
    if zone == "secure.test":
        nsec = rrset(r, "authority", qname + ".", "NSEC")
        assert nsec is not None
        bitmap = nsec[0].to_text()
    else:
        found = nsec3_matches(of_type(r, "authority", "NSEC3"), qname, zone)
        assert found
        bitmap = found[0][0].to_text()
    words = bitmap.split()
    assert "A" in words and "TXT" in words and "MX" not in words


def test_wildcard_answer_and_its_proof(ask, zone):
    keys = dnskey(ask, zone)
    qname = f"some.dyn.{zone}"
    r = ask(qname, "A", do=True)
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    a = rrset(r, "answer", qname + ".", "A")
    assert a is not None and a[0].to_text() == "192.0.2.93"
    sig = rrset(r, "answer", qname + ".", "RRSIG")
    # Signed at the wildcard: the signature counts the labels of *.dyn.zone less one.
    assert sig[0].labels == len(dns.name.from_text(f"dyn.{zone}").labels) - 1
    validate_all(r, zone, keys, sections=("answer",))
    # The proof that the query name itself does not exist.
    if zone == "secure.test":
        assert any(covers_nsec(x, dns.name.from_text(qname))
                   for x in of_type(r, "authority", "NSEC"))
    else:
        assert nsec3_covers(of_type(r, "authority", "NSEC3"), qname, zone)
    validate_all(r, zone, keys, sections=("authority",))


def test_nsec3_wildcard_answer_proves_only_the_next_closer_name(ask):
    # The answer exists: only the NSEC3 covering the next closer name is
    # needed; the closest encloser follows from the signature's labels.
    r = ask("some.dyn.secure3.test", "A", do=True)
    nsec3s = of_type(r, "authority", "NSEC3")
    assert len(nsec3s) == 1, [x.name.to_text() for x in nsec3s]
    assert nsec3_covers(nsec3s, "some.dyn.secure3.test", "secure3.test")


def test_referral_without_ds_proves_there_is_none(ask, zone):
    keys = dnskey(ask, zone)
    r = ask(f"www.sub.{zone}", "A", do=True)
    assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.AA
    assert r.answer == []
    assert rrset(r, "authority", f"sub.{zone}.", "NS") is not None
    assert rrset(r, "authority", f"sub.{zone}.", "DS") is None
    if zone == "secure.test":
        proof = rrset(r, "authority", f"sub.{zone}.", "NSEC")
    else:
        found = nsec3_matches(of_type(r, "authority", "NSEC3"), f"sub.{zone}", zone)
        proof = found[0] if found else None
    assert proof is not None, r
    words = proof[0].to_text().split()
    assert "NS" in words and "DS" not in words
    sig = [x for x in r.authority if x.rdtype == RRSIG and x.name == proof.name]
    dns.dnssec.validate(proof, sig[0], {dns.name.from_text(zone): keys})
    assert texts_of(rrset(r, "additional", f"ns.sub.{zone}.", "A")) == {"192.0.2.95"}


def test_referral_with_ds_carries_it_signed(ask, zone):
    keys = dnskey(ask, zone)
    r = ask(f"www.safe.{zone}", "A", do=True)
    assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.AA
    assert rrset(r, "authority", f"safe.{zone}.", "NS") is not None
    ds = rrset(r, "authority", f"safe.{zone}.", "DS")
    assert ds is not None and ds[0].key_tag == 4711
    sig = [x for x in r.authority if x.rdtype == RRSIG and x.covers == dns.rdatatype.DS]
    dns.dnssec.validate(ds, sig[0], {dns.name.from_text(zone): keys})
    assert not of_type(r, "authority", "NSEC") and not of_type(r, "authority", "NSEC3")
    assert texts_of(rrset(r, "additional", f"ns.safe.{zone}.", "A")) == {"192.0.2.96"}


def test_ds_is_answered_by_the_parent(ask, zone):
    keys = dnskey(ask, zone)
    r = ask(f"safe.{zone}", "DS", do=True)
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    assert rrset(r, "answer", f"safe.{zone}.", "DS") is not None
    validate_all(r, zone, keys, sections=("answer",))
