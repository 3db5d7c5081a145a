"""The same query mix to kestrel and to knotd serving the same zones gives
the same answers: rcode, header flags and every section as a set of
records (owner, TTL, class, type, data).

One difference is by design and taken out before comparing: kestrel adds
the zone's NS rrset (with its signature) to the authority section of a
positive answer and the addresses of those servers to the additional
section, which the peer leaves out. So for positive answers the apex NS
is dropped from kestrel's authority section and the peer's additional
section must be part of kestrel's; everything else must be equal.
ANY is left out: the peer answers it with a single rrset by design."""
import dns.flags
import dns.rcode
import pytest

from conftest import ZONES, Kestrel, Knot, copy_zones, sanitizer_clean

CONF = """zone "example.test" { type master; file "example.test.db"; };
zone "ent.test" { type master; file "ent.test.db"; };
zone "secure.test" { type master; file "%s"; };
zone "secure3.test" { type master; file "%s"; };
"""

MIX = [
    ("example.test", "SOA"), ("example.test", "NS"), ("example.test", "MX"),
    ("example.test", "TXT"), ("www.example.test", "A"), ("www.example.test", "AAAA"),
    ("WWW.EXAMPLE.TEST", "A"), ("ns2.example.test", "AAAA"),
    ("nope.example.test", "A"), ("a.b.nope.example.test", "TXT"), ("www.example.test", "MX"),
    ("branch.example.test", "A"), ("leaf.branch.example.test", "A"),
    ("alias.example.test", "A"), ("alias2.example.test", "AAAA"), ("alias.example.test", "CNAME"),
    ("alias.inner.example.test", "A"), ("nothing.inner.example.test", "A"),
    ("inner.example.test", "DNAME"),
    ("a.wild.example.test", "TXT"), ("x.y.wild.example.test", "A"), ("a.wild.example.test", "MX"),
    ("exact.wild.example.test", "TXT"), ("exact.wild.example.test", "A"),
    ("wild.example.test", "TXT"),
    ("www.sub.example.test", "A"), ("sub.example.test", "NS"), ("deep.sub.example.test", "MX"),
]
# Empty non-terminals: each level above a.b.c.d, a wildcard's parent, names
# below an empty non-terminal, above a delegation and after aliases.
ENT = [
    ("d", "A"), ("c.d", "A"), ("b.c.d", "TXT"), ("B.C.D", "A"), ("a.b.c.d", "A"),
    ("A.b.C.d", "A"), ("y.b.c.d", "A"), ("z.c.d", "A"), ("z.c.d", "TXT"), ("z.y.c.d", "A"),
    ("e.f", "MX"), ("f", "A"), ("q.e.f", "MX"), ("q.r.e.f", "A"), ("g.h", "A"), ("h", "NS"),
    ("www.sub.g.h", "A"), ("nx.g.h", "A"), ("cn.i", "A"), ("cnw.i", "MX"), ("i", "A"),
    ("nx", "A"), ("nx.d", "A"), ("d.nx", "A"),
]
SECURE = [("www", "A"), ("www", "MX"), ("nope", "A"), ("some.dyn", "A"), ("some.dyn", "TXT"),
          ("", "DNSKEY"), ("", "NS"), ("mail", "A"), ("www.sub", "A"), ("www.safe", "A"),
          ("safe", "DS"), ("sub", "DS")]

FLAGS = dns.flags.QR | dns.flags.AA | dns.flags.TC | dns.flags.RD | dns.flags.RA | \
    dns.flags.AD | dns.flags.CD


# Without and with the additional-data cache, which must change no answer.
@pytest.fixture(scope="module", params=["", "  acache-enable yes;\n"], ids=["plain", "acache"])
def pair(tmp_path_factory, signed, request):
    d = tmp_path_factory.mktemp("parity")
    kdir = d / "kestrel"
    kdir.mkdir()
    copy_zones(kdir, "example.test.db", "ent.test.db")
    k = Kestrel(kdir, CONF % (signed["secure.test."], signed["secure3.test."]),
                listen6=False, options=request.param)
    n = Knot(d / "knot", {"example.test.": ZONES / "example.test.db",
                          "ent.test.": ZONES / "ent.test.db",
                          "secure.test.": signed["secure.test."],
                          "secure3.test.": signed["secure3.test."]})
    yield k, n
    n.stop()
    k.stop()
    sanitizer_clean(k.log())


def records(section):
    out = set()
    for rrs in section:
        for rd in rrs:
            out.add((rrs.name.to_text().lower(), rrs.ttl, rrs.rdclass, rrs.rdtype,
                     rd.to_text().lower()))
    return out


def positive(msg):
    return msg.rcode() == dns.rcode.NOERROR and msg.answer and msg.flags & dns.flags.AA


def without_apex_ns(recs, zone):
    return {r for r in recs
            if not (r[0] == zone and (r[3] == 2 or (r[3] == 46 and r[4].startswith("ns "))))}


def compare(a, b, zone):
    """a from kestrel, b from the peer."""
    assert a.rcode() == b.rcode()
    assert a.flags & FLAGS == b.flags & FLAGS, (dns.flags.to_text(a.flags),
                                                dns.flags.to_text(b.flags))
    assert (a.edns >= 0) == (b.edns >= 0)
    assert a.ednsflags & dns.flags.DO == b.ednsflags & dns.flags.DO
    assert a.question == b.question
    assert records(a.answer) == records(b.answer)
    if positive(a) and positive(b):
        assert without_apex_ns(records(a.authority), zone) == records(b.authority)
        assert records(b.additional) <= records(a.additional)
    else:
        assert records(a.authority) == records(b.authority)
        assert records(a.additional) == records(b.additional)


def twice(send, q):
    """kestrel's reply, asked twice (the second may come from what the
    first put in the additional-data cache): both must be the same."""
    first = send(q)
    second = send(q)

    def content(m):
        # The default order shuffles records: sets of them compare.
        return (m.rcode(), m.flags, [records(s) for s in (m.answer, m.authority, m.additional)])
    assert content(first) == content(second)
    return second


@pytest.mark.parametrize("qname,qtype", MIX)
@pytest.mark.parametrize("edns", [None, 1232])
def test_same_answers_as_the_peer(pair, qname, qtype, edns):
    k, n = pair
    q = k.client.make(qname, qtype, edns=edns)
    compare(twice(k.client.udp, q), n.client.udp(q), "example.test.")


@pytest.mark.parametrize("label,qtype", ENT)
@pytest.mark.parametrize("do", [False, True])
def test_same_answers_around_empty_non_terminals(pair, label, qtype, do):
    k, n = pair
    q = k.client.make(f"{label}.ent.test", qtype, edns=1232 if do else None, do=do)
    compare(twice(k.client.udp, q), n.client.udp(q), "ent.test.")


@pytest.mark.parametrize("zone", ["secure.test", "secure3.test"])
@pytest.mark.parametrize("label,qtype", SECURE)
def test_same_signed_answers_as_the_peer(pair, zone, label, qtype):
    k, n = pair
    qname = f"{label}.{zone}" if label else zone
    q = k.client.make(qname, qtype, edns=4096, do=True)
    # Over TCP: the signed answers do not all fit the peer's UDP size.
    compare(twice(k.client.tcp, q), n.client.tcp(q), zone + ".")


@pytest.mark.parametrize("qname", ["mid.example.test", "big.example.test", "huge.example.test"])
def test_same_large_answers_over_tcp(pair, qname):
    k, n = pair
    q = k.client.make(qname, "TXT")
    compare(twice(k.client.tcp, q), n.client.tcp(q), "example.test.")
