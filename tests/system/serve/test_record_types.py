"""A zone holding the record types of today's zones (CDS, CDNSKEY, CSYNC,
ZONEMD, SVCB, HTTPS, SMIMEA, OPENPGPKEY) and one type nobody knows, signed
by ldns-signzone with NSEC and with NSEC3: kestrel loads both, answers
each rrset as the signed file holds it with a signature that validates,
and the denial records' bitmaps name every type at their owner."""
import dns.dnssec
import dns.name
import dns.rcode
import dns.rdatatype
import dns.zone
import pytest

from conftest import Kestrel, Signer, rrset, sanitizer_clean

ZONE_TEXT = """$TTL 300
@ IN SOA ns admin 1 3600 900 604800 300
@ IN NS ns
ns IN A 192.0.2.53
@ IN CDS 60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118
@ IN CDNSKEY 0 3 0 AA==
@ IN CSYNC 66 3 A NS AAAA
@ IN ZONEMD 2018031900 1 240 00112233445566778899AABB
@ IN HTTPS 1 . alpn=h3,h2 port=8443 ipv4hint=192.0.2.1 ech=AQID
svc IN SVCB 1 host alpn="h2" key65000="hi" mandatory=alpn
svc IN SVCB 0 elsewhere.example.
mixed IN HTTPS 1 MiXeD.Example. port=443
_443._tcp IN SMIMEA 3 1 1 0123456789ABCDEF
k IN OPENPGPKEY AQIDBA==
odd IN TYPE65300 \\# 3 010203
"""

ORIGINS = {"types.test.": False, "types3.test.": True}


@pytest.fixture(scope="module")
def signed(tmp_path_factory):
    base = tmp_path_factory.mktemp("types")
    return {origin: Signer(base / origin).sign(origin, f"$ORIGIN {origin}\n" + ZONE_TEXT,
                                               nsec3=nsec3)
            for origin, nsec3 in ORIGINS.items()}


@pytest.fixture(scope="module")
def server(tmp_path_factory, signed):
    conf = "".join(f'zone "{o}" {{ type master; file "{p}"; }};\n' for o, p in signed.items())
    k = Kestrel(tmp_path_factory.mktemp("types-served"), conf)
    yield k
    k.stop()
    sanitizer_clean(k.log())


def owners_and_types(path, origin):
    """The signed file's rrsets other than the signatures and proofs."""
    zone = dns.zone.from_file(str(path), origin, relativize=False)
    skip = {dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3}
    return zone, [(name, rds) for name, node in zone.nodes.items()
                  for rds in node.rdatasets if rds.rdtype not in skip]


def bitmap_types(rdata):
    return {t for window, bits in rdata.windows
            for i, byte in enumerate(bits) for b in range(8)
            if byte & (0x80 >> b) for t in [window * 256 + i * 8 + b]}


@pytest.mark.parametrize("origin", list(ORIGINS))
def test_every_rrset_is_served_signed(server, signed, origin):
    zone, rrsets = owners_and_types(signed[origin], origin)
    keys = zone.find_rdataset(origin, dns.rdatatype.DNSKEY)
    keyring = {dns.name.from_text(origin): keys}
    assert {r.rdtype for _, r in rrsets} >= {
        dns.rdatatype.from_text(t) for t in
        ("CDS", "CDNSKEY", "CSYNC", "ZONEMD", "SVCB", "HTTPS", "SMIMEA", "OPENPGPKEY")}
    assert 65300 in {r.rdtype for _, r in rrsets}
    for name, expect in rrsets:
        what = f"{name} {dns.rdatatype.to_text(expect.rdtype)}"
        r = server.client.ask(name, expect.rdtype, do=True, tcp=True)
        assert r.rcode() == dns.rcode.NOERROR, what
        got = rrset(r, "answer", name.to_text(), expect.rdtype)
        assert got is not None, what
        assert {x.to_wire() for x in got} == {x.to_wire() for x in expect}, what
        sigs = [x for x in r.answer
                if x.rdtype == dns.rdatatype.RRSIG and x.covers == expect.rdtype]
        assert sigs, what
        dns.dnssec.validate(got, sigs[0], keyring)


def test_nsec_bitmaps_name_the_types(server, signed):
    origin = "types.test."
    _, rrsets = owners_and_types(signed[origin], origin)
    for name in {n for n, _ in rrsets}:
        want = {r.rdtype for n, r in rrsets if n == name}
        r = server.client.ask(name, "NSEC", do=True)
        nsec = rrset(r, "answer", name.to_text(), "NSEC")
        assert nsec is not None, name
        assert want <= bitmap_types(nsec[0]), name


def test_nsec3_bitmaps_name_the_types(server, signed):
    origin = "types3.test."
    zone, rrsets = owners_and_types(signed[origin], origin)
    param = zone.find_rdataset(origin, dns.rdatatype.NSEC3PARAM)[0]
    for name in {n for n, _ in rrsets}:
        want = {r.rdtype for n, r in rrsets if n == name}
        # A type the owner lacks: the no-data proof is the owner's NSEC3.
        r = server.client.ask(name, "TXT", do=True)
        assert r.rcode() == dns.rcode.NOERROR and not r.answer, name
        h = dns.dnssec.nsec3_hash(name, param.salt, param.iterations, param.algorithm).lower()
        match = [x for x in r.authority if x.rdtype == dns.rdatatype.NSEC3
                 and x.name.labels[0].decode().lower() == h]
        assert match, name
        assert want <= bitmap_types(match[0][0]), name
