"""Rdata text and wire forms checked against dnspython, an independent parser.
(The types it has no text form for, MD, MF, MB, MG, MR, MINFO, SIG, KEY
and A6, are covered by the unit tests.)

For every sample: our wire form equals dnspython's for the same text, the
text we print reads back in dnspython to the same wire, and the text
dnspython prints reads back in our library to the same wire.
"""
import subprocess

import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

from conftest import binary

SAMPLES = [
    ("A", "192.0.2.1"),
    ("NS", "ns1.example."),
    ("CNAME", "Target.Example."),
    ("SOA", "ns.example. admin.example. 2024010101 3600 900 604800 86400"),
    ("WKS", "192.0.2.1 6 25 80 443"),
    ("PTR", "host.example."),
    ("HINFO", '"Generic PC" "Linux"'),
    ("MX", "10 mail.example."),
    ("TXT", '"hello world" "a\\"b\\\\c" "\\255\\009" ""'),
    ("TXT", '"v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDR"'),
    ("RP", "admin.example. txt.example."),
    ("AFSDB", "1 afs.example."),
    ("X25", '"311061700956"'),
    ("ISDN", '"150862028003217" "004"'),
    ("ISDN", '"150862028003217"'),
    ("RT", "10 relay.example."),
    ("NSAP", "0x47000580005a0000000001e133ffffff00016200"),
    ("NSAP-PTR", "nsap.example."),
    ("PX", "10 map822.example. mapx400.example."),
    ("GPOS", '"-32.6882" "116.8652" "10.0"'),
    ("AAAA", "2001:db8::1"),
    ("AAAA", "::ffff:192.0.2.1"),
    ("LOC", "52 22 23.000 N 4 53 32.000 E -2.00m 1m 10000m 10m"),
    ("LOC", "42 21 54.500 S 71 6 18.000 W 24.50m 30m 1m 2m"),
    ("SRV", "0 5 5060 sip.example."),
    ("NAPTR", '100 10 "S" "SIP+D2U" "" _sip._udp.example.'),
    ("NAPTR", '100 50 "a" "z3950+N2L+N2C" "!^.*$!\\\\1!" .'),
    ("KX", "10 kx.example."),
    ("CERT", "PKIX 65535 8 AQIDBAUGBwg="),
    ("DNAME", "target.example."),
    ("APL", "1:192.168.32.0/21 !1:192.168.38.0/28 2:2001:db8::/32"),
    ("DS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"),
    ("SSHFP", "2 1 123456789ABCDEF67890123456789ABCDEF67890"),
    ("IPSECKEY", "10 1 2 192.0.2.38 AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="),
    ("IPSECKEY", "10 0 2 . AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="),
    ("IPSECKEY", "10 3 2 gw.example.com. AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="),
    ("IPSECKEY", "10 2 2 2001:db8::1 AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="),
    ("RRSIG", "SOA 8 1 86400 20300101000000 20250101000000 54321 Example. "
              "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/"),
    ("NSEC", "host.example. A MX RRSIG NSEC TYPE1234"),
    ("NSEC", "host.example. NS SOA RRSIG NSEC DNSKEY NSEC3PARAM CAA"),
    ("DNSKEY", "257 3 8 AwEAAc2fXgPw5Qz6AwEAAc2fXgPw5Qz6AwEAAc2fXgPw5Qz6AwEAAc2fXgPw5Qz6"),
    ("DHCID", "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA="),
    ("NSEC3", "1 1 12 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG"),
    ("NSEC3", "1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR"),
    ("NSEC3PARAM", "1 0 10 AABB"),
    ("NSEC3PARAM", "1 0 0 -"),
    ("TLSA", "3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"),
    ("HIP", "2 200100107B1A74DF365639CC39F1D578 "
            "AwEAAbdxyhNuSutc5EMzxTs9LBPCIkOFH8cIvM4p9+LrV4e19WzK00+CI6zBCQTdtWsuxKbWIy87UOoJTwkUs7lBu"
            "+Upr1gsNrut79ryra+bSRGQb1slImA8YVJyuIDsj7kwzG7jnERNqnWxZ48AWkskmdHaVDP4BcelrTI3rMXdXF5D "
            "rvs1.example.com. rvs2.example.com."),
    ("SPF", '"v=spf1 -all"'),
    ("DLV", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"),
    ("URI", '10 1 "ftp://ftp1.example.com/public"'),
    ("CAA", '0 issue "ca.example.net; account=230123"'),
    ("CAA", '128 iodef "mailto:security@example.com"'),
    ("EUI48", "00-00-5e-00-53-2a"),
    ("EUI64", "00-00-5e-ef-10-00-00-2a"),
    ("SMIMEA", "3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"),
    ("CDS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"),
    ("CDS", "0 0 0 00"),
    ("CDNSKEY", "257 3 8 AwEAAc2fXgPw5Qz6AwEAAc2fXgPw5Qz6AwEAAc2fXgPw5Qz6AwEAAc2fXgPw5Qz6"),
    ("CDNSKEY", "0 3 0 AA=="),
    ("OPENPGPKEY", "mQINBFit2jsBEADrbl5vjVxYeAE0g0IDYCBpHirv1Sjlqxx5gjtPhb2YhvyDMXjq"),
    ("CSYNC", "66 3 A NS AAAA"),
    ("CSYNC", "2024010101 0"),
    ("ZONEMD", "2018031900 1 1 " + "FEBE3D4CE2EC2FFA4BA99D46CD69D6D29711E55217057BEE"
                                   "7EB1A7B641A47BA7FED2DD5B97AE499FAFA4F22C6BD647DE"),
    ("ZONEMD", "2018031900 1 240 00112233445566778899AABB"),
    ("SVCB", "0 svc.example."),
    ("SVCB", "1 ."),
    ("SVCB", "16 foo.example.org. alpn=h2,h3-19 mandatory=ipv4hint,alpn ipv4hint=192.0.2.1"),
    ("SVCB", '1 foo.example.com. key667="hello\\210qoo"'),
    ("SVCB", '1 foo.example.com. ipv6hint="2001:db8::1,2001:db8::53:1"'),
    ("SVCB", "1 example.com. ipv6hint=::ffff:198.51.100.100"),
    ("SVCB", '16 foo.example.org. alpn="f\\\\oo\\,bar,h2"'),
    ("SVCB", "1 . alpn=h2 no-default-alpn port=8443 ech=AEj+DQBEAQAgACAdd+scUi0IYFsXnUIU7ko2Nd9+F8M26pAGZVpz/KrWPgAEAAEAAWQVZWNoLXNpdGVzLmV4YW1wbGUubmV0AAA="),
    ("SVCB", "1 . key65000 key7=x"),
    ("HTTPS", "1 . alpn=h3,h2 ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1"),
    ("HTTPS", "0 www.example."),
    ("TYPE65280", "\\# 4 0A000001"),
    ("TYPE262", "\\# 2 ABCD"),
]


class Tool:
    def __init__(self):
        self.proc = subprocess.Popen([binary("kel-rdatatool")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        raw = self.proc.stdout.readline()
        assert raw.endswith("\n"), "the tool died"
        return raw[:-1]

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0


@pytest.fixture(scope="module")
def tool():
    t = Tool()
    yield t
    t.close()


@pytest.mark.parametrize("rdtype,text", SAMPLES, ids=[f"{t}-{i}" for i, (t, _) in enumerate(SAMPLES)])
def test_against_dnspython(tool, rdtype, text):
    theirs = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype), text)
    their_wire = theirs.to_wire().hex()

    ours = tool.ask(f"t2w IN {rdtype} {text}")
    assert ours == their_wire

    our_text = tool.ask(f"w2t IN {rdtype} {their_wire}")
    assert not our_text.startswith("ERR"), our_text
    back = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype), our_text)
    assert back.to_wire().hex() == their_wire

    # The multi-line form (parenthesised, with comments) reads back too.
    our_multi = tool.ask(f"w2m IN {rdtype} {their_wire}").replace("\x1f", "\n")
    back = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype), our_multi)
    assert back.to_wire().hex() == their_wire

    assert tool.ask(f"t2w IN {rdtype} {theirs.to_text()}") == their_wire


def test_bad_wire_is_refused_not_crashing(tool):
    # Truncations of every sample's wire form: an error or a shorter valid
    # rdata, never a crash of the tool.
    for rdtype, text in SAMPLES:
        wire = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype),
                                   text).to_wire().hex()
        for cut in range(0, len(wire), 6):
            tool.ask(f"w2t IN {rdtype} {wire[:cut]}")
