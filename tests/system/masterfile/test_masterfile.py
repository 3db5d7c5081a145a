"""Master files checked against independent parsers.

A zone holding every rdata type the library and dnspython both have a
text form for: what we dump in each style is read by dnspython to the
same records (and accepted by ldns-read-zone, nsd-checkzone and
kzonecheck); what dnspython writes of the same zone is read by our reader
to the same wire data; text -> raw -> text keeps every record.
"""
import shutil
import subprocess
from pathlib import Path

import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest

from conftest import binary

ORIGIN = "example.test."

RECORDS = [
    ("@", "SOA", "ns1 hostmaster 2024010101 7200 900 1209600 300"),
    ("@", "NS", "ns1"),
    ("@", "NS", "ns2.elsewhere.test."),
    ("@", "MX", "10 mail"),
    ("@", "TXT", '"v=spf1 -all"'),
    ("@", "SPF", '"v=spf1 -all"'),
    ("@", "CAA", '0 issue "ca.example.net; account=230123"'),
    ("@", "CAA", '128 iodef "mailto:security@example.test"'),
    ("@", "DNSKEY", "257 3 8 AwEAAc2fXgPw5Qz6AwEAAc2fXgPw5Qz6AwEAAc2fXgPw5Qz6AwEAAc2fXgPw5Qz6"),
    ("@", "NSEC3PARAM", "1 0 10 AABB"),
    ("@", "RRSIG", "SOA 8 2 86400 20300101000000 20250101000000 54321 example.test. "
                   "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2"),
    ("ns1", "A", "192.0.2.1"),
    ("ns1", "AAAA", "2001:db8::1"),
    ("mail", "A", "192.0.2.2"),
    ("www", "CNAME", "ns1"),
    ("ptr", "PTR", "host.example.test."),
    ("hinfo", "HINFO", '"Generic PC" "Linux"'),
    ("wks", "WKS", "192.0.2.1 6 25 80 443"),
    ("txt", "TXT", '"hello world" "a\\"b\\\\c" "semi;colon" ""'),
    ("rp", "RP", "admin.example.test. txt.example.test."),
    ("afsdb", "AFSDB", "1 afs.example.test."),
    ("x25", "X25", '"311061700956"'),
    ("isdn", "ISDN", '"150862028003217" "004"'),
    ("rt", "RT", "10 relay.example.test."),
    ("nsap", "NSAP", "0x47000580005a0000000001e133ffffff00016200"),
    ("px", "PX", "10 map822.example.test. mapx400.example.test."),
    ("gpos", "GPOS", '"-32.6882" "116.8652" "10.0"'),
    ("loc", "LOC", "52 22 23.000 N 4 53 32.000 E -2.00m 1m 10000m 10m"),
    ("_sip._udp", "SRV", "0 5 5060 sip.example.test."),
    ("naptr", "NAPTR", '100 10 "S" "SIP+D2U" "" _sip._udp.example.test.'),
    ("kx", "KX", "10 kx.example.test."),
    ("cert", "CERT", "PKIX 65535 8 AQIDBAUGBwg="),
    ("dname", "DNAME", "target.example.test."),
    ("apl", "APL", "1:192.168.32.0/21 !1:192.168.38.0/28 2:2001:db8::/32"),
    ("sub", "NS", "ns.sub"),
    ("sub", "DS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"),
    ("ns.sub", "A", "192.0.2.9"),
    ("sshfp", "SSHFP", "2 1 123456789ABCDEF67890123456789ABCDEF67890"),
    ("ipseckey", "IPSECKEY", "10 1 2 192.0.2.38 AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="),
    ("nsec", "NSEC", "ns1.example.test. A MX RRSIG NSEC TYPE1234"),
    ("dhcid", "DHCID", "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA="),
    ("2t7b4g4vsa5smi47k61mv5bv1a22bojr", "NSEC3",
     "1 1 12 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG"),
    ("_443._tcp", "TLSA", "3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"),
    ("dlv", "DLV", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"),
    ("uri", "URI", '10 1 "ftp://ftp1.example.test/public"'),
    ("eui", "EUI48", "00-00-5e-00-53-2a"),
    ("eui", "EUI64", "00-00-5e-ef-10-00-00-2a"),
    ("*.wild", "A", "192.0.2.10"),
    ("odd\\.dot\\@x", "A", "192.0.2.11"),
    ("unknown", "TYPE65280", "\\# 4 0A000001"),
    ("ttl", "A", "192.0.2.12", 60),
]

STYLES = ["default", "full", "explicitttl", "simple", "cache"]


def zone_text(skip=()):
    lines = ["$TTL 3600"]
    for rec in RECORDS:
        owner, rtype, rdata = rec[:3]
        if rtype in skip:
            continue
        ttl = f" {rec[3]}" if len(rec) > 3 else ""
        lines.append(f"{owner}{ttl} IN {rtype} {rdata}")
    return "\n".join(lines) + "\n"


def their_records(path):
    """(owner, ttl, type, wire hex) of every record as dnspython reads a file."""
    z = dns.zone.from_file(str(path), origin=ORIGIN, relativize=False, check_origin=False)
    out = set()
    for name, ttl, rdata in z.iterate_rdatas():
        out.add((name.to_text().lower(), ttl, dns.rdatatype.to_text(rdata.rdtype),
                 rdata.to_wire(origin=None).hex()))
    return out


def our_records(path, *args):
    res = subprocess.run([binary("kel-zonetool"), *args, ORIGIN, str(path)],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    out = set()
    for line in res.stdout.splitlines():
        owner, ttl, rtype, wire = line.split(" ")
        out.add((owner.lower(), int(ttl), rtype, wire))
    return out


def dump(src, dst, *args):
    res = subprocess.run([binary("kel-zonetool"), *args, ORIGIN, str(src), str(dst)],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    return res


@pytest.fixture
def zone(tmp_path):
    path = tmp_path / "zone.db"
    path.write_text(zone_text())
    return path


def test_same_records_as_dnspython(zone):
    ours = our_records(zone)
    assert ours == their_records(zone)
    assert len(ours) == len(RECORDS)


@pytest.mark.parametrize("style", STYLES)
def test_dnspython_reads_our_dump(zone, tmp_path, style):
    out = tmp_path / f"dump-{style}.db"
    dump(zone, out, "-s", style)
    assert their_records(out) == their_records(zone), out.read_text()
    # Our reader reads it back too, to the same wire data.
    assert our_records(out) == our_records(zone)


# What each peer lacks: nsd has no GPOS; knot none of WKS, X25, ISDN, NSAP,
# PX, GPOS and DLV; ldns reads an IPSECKEY key only as one word, while RFC
# 4025 allows white space in it (our multi-line form).
PEERS = {
    "ldns-read-zone": (["ldns-read-zone"], {"IPSECKEY"}),
    "nsd-checkzone": (["nsd-checkzone", ORIGIN], {"GPOS"}),
    # Semantic (DNSSEC) checks off: the signatures here are not real.
    "kzonecheck": (["kzonecheck", "-o", ORIGIN, "-d", "off"],
                   {"WKS", "X25", "ISDN", "NSAP", "PX", "GPOS", "DLV"}),
}


@pytest.mark.parametrize("peer", sorted(PEERS))
@pytest.mark.parametrize("style", STYLES)
def test_independent_checkers_accept_our_dump(tmp_path, style, peer):
    argv, lacking = PEERS[peer]
    if not shutil.which(argv[0]):
        pytest.skip(f"{argv[0]} is not installed")
    src = tmp_path / "zone.db"
    src.write_text(zone_text(skip=lacking))
    out = tmp_path / f"dump-{style}.db"
    dump(src, out, "-s", style)
    res = subprocess.run(argv + [str(out)], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stdout + res.stderr + out.read_text()


@pytest.mark.parametrize("relativize", [True, False])
def test_we_read_dnspython_output(zone, tmp_path, relativize):
    z = dns.zone.from_file(str(zone), origin=ORIGIN, relativize=relativize)
    theirs = tmp_path / "theirs.db"
    z.to_file(str(theirs), relativize=relativize)
    assert our_records(theirs) == their_records(zone)


@pytest.mark.parametrize("version", ["0", "1"])
def test_raw_round_trip(zone, tmp_path, version):
    raw = tmp_path / "zone.raw"
    dump(zone, raw, "-o", "raw", "-r", version)
    assert our_records(raw, "-i", "raw") == our_records(zone)
    back = tmp_path / "back.db"
    dump(raw, back, "-i", "raw", "-s", "full")
    direct = tmp_path / "direct.db"
    dump(zone, direct, "-s", "full")
    assert back.read_text() == direct.read_text()


def test_errors_name_file_and_line(tmp_path):
    bad = tmp_path / "bad.db"
    bad.write_text("$TTL 60\n@ SOA ns h 1 2 3 4 5\nwww A 192.0.2.300\nx BOGUS 1\n")
    res = subprocess.run([binary("kel-zonetool"), "-m", "0x2", ORIGIN, str(bad)],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 1
    assert f"{bad}:3: " in res.stderr
    assert f"{bad}:4: unknown RR type 'BOGUS'" in res.stderr


def test_generate_matches_expansion(tmp_path):
    gen = tmp_path / "gen.db"
    gen.write_text("$TTL 60\n$GENERATE 1-20/3 host-${0,3,d} A 10.0.0.$\n")
    plain = tmp_path / "plain.db"
    plain.write_text("$TTL 60\n" + "".join(f"host-{i:03d} A 10.0.0.{i}\n"
                                           for i in range(1, 21, 3)))
    assert our_records(gen) == their_records(plain)
