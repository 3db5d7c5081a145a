"""Rdata by name from a signed zone: the records and their signatures in
wire form, as dnspython gets them over DNS with the DO bit; type RRSIG
gathers the signatures of the name; data served from a zone is not
called secure (it was not validated).  Also a DNAME followed by the
lookups."""
import subprocess
import sys
from pathlib import Path

import dns.flags
import dns.name
import dns.message
import dns.query
import dns.rdataclass
import dns.rdatatype
import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pbclient  # noqa: E402
from test_service import Daemon, sanitizer_clean  # noqa: E402


def sign(tmp_path):
    unsigned = tmp_path / "example.db.unsigned"
    unsigned.write_text((tmp_path / "example.db").read_text().replace(
        "$TTL 300", "$ORIGIN example.test.\n$TTL 300") + "dn DNAME other.test.\n")
    key = subprocess.run(["ldns-keygen", "-a", "ECDSAP256SHA256", "example.test"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=60,
                         check=True).stdout.strip()
    subprocess.run(["ldns-signzone", "-f", str(tmp_path / "example.db"), str(unsigned),
                    key], cwd=tmp_path, capture_output=True, timeout=60, check=True)


@pytest.fixture
def signed(program, tmp_path):
    d = Daemon(program, tmp_path, before_start=sign)
    yield d
    assert d.p.stop() == 0
    sanitizer_clean(d.log())


def dns_do(d, name, rdtype):
    q = dns.message.make_query(name, rdtype, want_dnssec=True)
    return dns.query.udp(q, "127.0.0.1", port=d.dnsport, timeout=5)


def test_records_and_signatures_in_wire_form(signed):
    c = signed.client()
    r, g = c.grbn("www.example.test", 1)
    assert r.result == 0
    ans = dns_do(signed, "www.example.test.", "A")
    a = ans.get_rrset(ans.answer, dns.name.from_text("www.example.test."), dns.rdataclass.IN,
                      dns.rdatatype.A)
    sig = ans.get_rrset(ans.answer, dns.name.from_text("www.example.test."), dns.rdataclass.IN,
                        dns.rdatatype.RRSIG, dns.rdatatype.A)
    assert sorted(g["rdatas"]) == sorted(rr.to_wire() for rr in a)
    assert sorted(g["sigs"]) == sorted(rr.to_wire() for rr in sig)
    assert g["flags"] & 0x1 == 0


def test_type_rrsig_gathers_the_names_signatures(signed):
    c = signed.client()
    r, g = c.grbn("www.example.test", 46)
    assert r.result == 0
    ans = dns_do(signed, "www.example.test.", "RRSIG")
    want = sorted(rr.to_wire() for rrset in ans.answer if rrset.rdtype == dns.rdatatype.RRSIG
                  for rr in rrset)
    # A, AAAA and NSEC are signed at www.
    assert len(want) == 3
    assert sorted(g["rdatas"]) == want
    assert g["sigs"] == []


def test_dname_is_followed(signed):
    c = signed.client()
    r, g = c.gabn("onlyhere.dn.example.test")
    assert r.result == 0 and g["addrs"] == ["198.51.100.7"]
    assert g["realname"] == "onlyhere.other.test"
    assert g["aliases"] == ["onlyhere.dn.example.test"]
