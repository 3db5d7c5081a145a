"""The A lookup of DNS64 ends in something other than A records: the
AAAA answer already in hand goes out as it was (one SOA, its rcode),
never the A lookup's NXDOMAIN, negative data or failure."""
import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from conftest import rec

SOA = ("spoof.lab.", "SOA", "ns.spoof.lab. host.spoof.lab. 1 3600 600 86400 300")


def response(q, answers=(), authority=(), rcode=dns.rcode.NOERROR):
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    r.set_rcode(rcode)
    for section, records in ((r.answer, answers), (r.authority, authority)):
        for name, rdtype, text in records:
            section.append(dns.rrset.from_text(name, 300, "IN", rdtype, text))
    return r


def handler(q, sock, peer):
    """AAAA: no data, or for "excl..." names only an IPv4-mapped address;
    A by the first label: "nxa" NXDOMAIN, "fail" SERVFAIL, "nodata" no
    data."""
    name = q.question[0].name.to_text().lower()
    rdtype = q.question[0].rdtype
    first = name.split(".")[0]
    if first.startswith("excl"):
        first = first[4:]
    if name == "ns.spoof.lab." and rdtype == dns.rdatatype.A:
        r = response(q, [(name, "A", rec.SPOOF)])
    elif rdtype == dns.rdatatype.AAAA and name.startswith("excl"):
        r = response(q, [(name, "AAAA", "::ffff:192.0.2.9")])
    elif rdtype != dns.rdatatype.A or name in ("spoof.lab.", "ns.spoof.lab."):
        r = response(q, authority=[SOA])
    elif first.startswith("nxa"):
        r = response(q, authority=[SOA], rcode=dns.rcode.NXDOMAIN)
    elif first.startswith("fail"):
        r = response(q, rcode=dns.rcode.SERVFAIL)
    else:
        r = response(q, authority=[SOA])
    sock.sendto(r.to_wire(), peer)


@pytest.fixture(scope="module")
def fake(hierarchy):
    server = rec.FakeServer(handler)
    yield server
    server.close()


def aaaa_nodata(r):
    return (r.rcode() == dns.rcode.NOERROR and not r.answer
            and [(rrs.name.to_text(), rrs.rdtype, len(rrs)) for rrs in r.authority]
            == [("spoof.lab.", dns.rdatatype.SOA, 1)])


@pytest.mark.parametrize("first", ["nxa", "failx", "nodata"])
def test_the_aaaa_answer_goes_out_whatever_the_a_lookup_found(kestrel, unbound, fake, first):
    # Unbound gives the A's NXDOMAIN for the AAAA question: kestrel does not.
    for server in (kestrel,) if first == "nxa" else (kestrel, unbound):
        r = server.query(f"{first}-{server.addr}.spoof.lab.", "AAAA")
        assert aaaa_nodata(r), (server, r)


@pytest.mark.parametrize("first", ["failx", "nodata"])
def test_and_again_from_the_cache(kestrel, fake, first):
    """(After an NXDOMAIN of the A, the cache holds the newer word: the
    name is gone, for every type.)"""
    name = f"{first}-again.spoof.lab."
    for _ in range(3):
        assert aaaa_nodata(kestrel.query(name, "AAAA"))


@pytest.mark.parametrize("first", ["exclnxa", "exclfailx"])
def test_excluded_addresses_stay_out_whatever_the_a_lookup_found(kestrel, fake, first):
    """Only excluded AAAA records and no A to make others of: an empty
    answer, never the excluded records nor the A lookup's NXDOMAIN."""
    r = kestrel.query(f"{first}.spoof.lab.", "AAAA")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer, r
