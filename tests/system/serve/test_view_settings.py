"""The view's answer settings: minimal responses leave out the apex NS and
addresses that an answer does not need (referrals keep theirs), the UDP
size limit truncates large answers over UDP."""
import dns.flags
import dns.rcode
import dns.rdatatype

from conftest import LAB, ZONES, Kestrel, rrset, sanitizer_clean


def views(tmp_path):
    return Kestrel(tmp_path, f"""view "minimal" {{
  match-clients {{ {LAB}; }};
  minimal-responses yes;
  max-udp-size 512;
  zone "example.test" {{ type master; file "{ZONES}/example.test.db"; }};
}};
view "full" {{
  match-clients {{ any; }};
  zone "example.test" {{ type master; file "{ZONES}/example.test.db"; }};
}};
""")


def test_minimal_responses_and_udp_limit(tmp_path):
    k = views(tmp_path)
    ask = k.client.ask
    try:
        full = ask("www.example.test", "A", edns=4096)
        assert full.rcode() == dns.rcode.NOERROR and full.flags & dns.flags.AA
        assert rrset(full, "authority", "example.test.", dns.rdatatype.NS) is not None
        assert rrset(full, "additional", "ns1.example.test.", dns.rdatatype.A) is not None

        small = ask("www.example.test", "A", source=LAB, edns=4096)
        assert small.rcode() == dns.rcode.NOERROR and small.flags & dns.flags.AA
        assert small.answer == full.answer
        assert small.authority == [] and small.additional == []

        # A referral is all authority and glue: minimal responses keep it.
        ref = ask("host.sub.example.test", "A", source=LAB, edns=4096)
        assert not ref.flags & dns.flags.AA
        assert rrset(ref, "authority", "sub.example.test.", dns.rdatatype.NS) is not None
        assert rrset(ref, "additional", "ns.sub.example.test.", dns.rdatatype.A) is not None

        # Negative answers still carry the SOA.
        nx = ask("missing.example.test", "A", source=LAB, edns=4096)
        assert nx.rcode() == dns.rcode.NXDOMAIN
        assert rrset(nx, "authority", "example.test.", dns.rdatatype.SOA) is not None

        # The view's UDP limit wins over the 4096 the client offers.
        big = ask("mid.example.test", "TXT", source=LAB, edns=4096)
        assert big.flags & dns.flags.TC
        whole = ask("mid.example.test", "TXT", edns=4096)
        assert not whole.flags & dns.flags.TC and len(whole.answer[0]) > 8
        assert len(ask("mid.example.test", "TXT", source=LAB, tcp=True).answer[0]) == \
            len(whole.answer[0])
    finally:
        status = k.stop()
    assert status == 0, k.log()[-3000:]
    sanitizer_clean(k.log())
