"""Answers with a TTL of 0 are for the question in progress only: the
client that asked gets them (never SERVFAIL because the cache kept them
for no time), and the next question asks the server again.  Alike for a
denial whose SOA gives 0, an alias or a DNAME of TTL 0, and the address of a
server named without glue, learnt with TTL 0, or given as glue of TTL 0."""
import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from conftest import SPOOF, FakeServer, Kestrel

ADDRESS = "192.0.2.71"
KID = "127.0.7.3"  # the server of kid.spoof.lab., host.spoof.lab.
SOA = "ns.spoof.lab. host.spoof.lab. 1 3600 600 86400 0"
# TTLs with the top bit set count as 0; the largest one below is capped.
WILD_TTLS = {"big": 2 ** 31, "huge": 2 ** 32 - 1, "max": 2 ** 31 - 1}


def handler(q, sock, peer):
    name = q.question[0].name.to_text().lower()
    rdtype = q.question[0].rdtype
    first = name.split(".")[0]
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    if name == "ns.spoof.lab." and rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(name, 3600, "IN", "A", SPOOF))
    elif name == "host.spoof.lab." and rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(name, 0, "IN", "A", KID))
    elif name.endswith(".kid0.spoof.lab."):
        # A delegation whose glue has a TTL of 0.
        r.flags &= ~dns.flags.AA
        r.authority.append(dns.rrset.from_text("kid0.spoof.lab.", 3600, "IN", "NS",
                                               "ns.kid0.spoof.lab."))
        r.additional.append(dns.rrset.from_text("ns.kid0.spoof.lab.", 0, "IN", "A", KID))
    elif name.endswith(".kid.spoof.lab.") or name == "kid.spoof.lab.":
        # A delegation without glue.
        r.flags &= ~dns.flags.AA
        r.authority.append(dns.rrset.from_text("kid.spoof.lab.", 3600, "IN", "NS",
                                               "host.spoof.lab."))
    elif first in WILD_TTLS and rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(name, WILD_TTLS[first], "IN", "A", ADDRESS))
    elif first == "bignx":
        r.set_rcode(dns.rcode.NXDOMAIN)
        r.authority.append(dns.rrset.from_text("spoof.lab.", 2 ** 31, "IN", "SOA",
                                               SOA[:-1] + "300"))
    elif first == "zero" and rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(name, 0, "IN", "A", ADDRESS))
    elif first == "alias":
        r.answer.append(dns.rrset.from_text(name, 0, "IN", "CNAME", "target.spoof.lab."))
        if rdtype == dns.rdatatype.A:
            r.answer.append(dns.rrset.from_text("target.spoof.lab.", 300, "IN", "A", ADDRESS))
    elif name.endswith(".dn.spoof.lab."):
        r.answer.append(dns.rrset.from_text("dn.spoof.lab.", 0, "IN", "DNAME",
                                            "dtarget.spoof.lab."))
        r.answer.append(dns.rrset.from_text(name, 0, "IN", "CNAME",
                                            first + ".dtarget.spoof.lab."))
    elif name.endswith(".dtarget.spoof.lab.") and rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", ADDRESS))
    elif first == "target" and rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", ADDRESS))
    else:
        if first != "zero":
            r.set_rcode(dns.rcode.NXDOMAIN)
        r.authority.append(dns.rrset.from_text("spoof.lab.", 0, "IN", "SOA", SOA))
    sock.sendto(r.to_wire(), peer)


@pytest.fixture(scope="module")
def fake(hierarchy):
    server = FakeServer(handler)
    yield server
    server.close()


def kid_handler(q, sock, peer):
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    name = q.question[0].name.to_text().lower()
    if name in ("www.kid.spoof.lab.", "www.kid0.spoof.lab.") and \
            q.question[0].rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", ADDRESS))
    sock.sendto(r.to_wire(), peer)


@pytest.fixture(scope="module")
def kid(hierarchy):
    server = FakeServer(kid_handler, addr=KID)
    yield server
    server.close()


@pytest.fixture(scope="module")
def kestrel(hierarchy, fake, kid, tmp_path_factory):
    k = Kestrel(tmp_path_factory.mktemp("zerottl"), hierarchy.hint, threads=1)
    yield k
    k.stop()


def asked(fake, name):
    return sum(1 for n, _, _ in fake.edns if n == name)


@pytest.mark.parametrize("name,rdtype,rcode,answer", [
    ("zero.spoof.lab.", "A", "NOERROR", [("zero.spoof.lab.", 0, ADDRESS)]),
    # (The target's own TTL is 300: it may come from the cache.)
    ("alias.spoof.lab.", "A", "NOERROR", [("alias.spoof.lab.", 0, "target.spoof.lab."),
                                          ("target.spoof.lab.", None, ADDRESS)]),
    ("x.dn.spoof.lab.", "A", "NOERROR", [("dn.spoof.lab.", 0, "dtarget.spoof.lab."),
                                         ("x.dn.spoof.lab.", 0, "x.dtarget.spoof.lab."),
                                         ("x.dtarget.spoof.lab.", None, ADDRESS)]),
    ("nothere.spoof.lab.", "A", "NXDOMAIN", []),
    ("zero.spoof.lab.", "TXT", "NOERROR", []),
])
def test_zero_ttl_answers_reach_the_client_and_are_not_kept(kestrel, fake, name, rdtype, rcode,
                                                            answer):
    before = asked(fake, name)
    for _ in range(2):
        r = kestrel.query(name, rdtype, timeout=30)
        assert dns.rcode.to_text(r.rcode()) == rcode, r.to_text()
        got = [(rrs.name.to_text(), rrs.ttl, rd.to_text()) for rrs in r.answer for rd in rrs]
        assert [(n, d) for n, _, d in got] == [(n, d) for n, _, d in answer], r.to_text()
        assert all(t == want for (_, t, _), (_, want, _) in zip(got, answer)
                   if want is not None), r.to_text()
        if rcode == "NXDOMAIN" or not answer:
            assert [rrs.ttl for rrs in r.authority] == [0], r.to_text()
    # Nothing was kept: the second question went to the server too.
    assert asked(fake, name) - before == 2


@pytest.mark.parametrize("name,rcode,ttl,asked_twice", [
    ("big.spoof.lab.", "NOERROR", 0, True),
    ("huge.spoof.lab.", "NOERROR", 0, True),
    ("bignx.spoof.lab.", "NXDOMAIN", 0, True),
    # Not above 2^31 - 1: a long TTL, cut to max-cache-ttl.
    ("max.spoof.lab.", "NOERROR", 604800, False),
])
def test_ttls_above_2_to_the_31_count_as_zero(kestrel, fake, name, rcode, ttl, asked_twice):
    before = asked(fake, name)
    for _ in range(2):
        r = kestrel.query(name, "A", timeout=30)
        assert dns.rcode.to_text(r.rcode()) == rcode, r.to_text()
        ttls = [rrs.ttl for rrs in r.answer] if rcode == "NOERROR" else \
            [rrs.ttl for rrs in r.authority]
        assert ttls and max(ttls) <= ttl, r.to_text()
        if ttl == 0:
            assert ttls == [0], r.to_text()
    assert asked(fake, name) - before == (2 if asked_twice else 1)


# Learnt by a lookup of the server's address, or given as glue.
@pytest.mark.parametrize("name", ["www.kid.spoof.lab.", "www.kid0.spoof.lab."])
def test_a_server_address_of_zero_ttl_is_used_for_the_question(kestrel, kid, name):
    r = kestrel.query(name, "A", timeout=30)
    assert dns.rcode.to_text(r.rcode()) == "NOERROR", r.to_text()
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == [ADDRESS], r.to_text()
