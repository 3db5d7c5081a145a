"""A stub zone keeps its zone's apex servers and their addresses, fetched
from a master, and answers names below with a referral to them."""
import dns.flags
import dns.rcode
import dns.rdatatype

from conftest import (MAIN, ORIGIN, Kestrel, KnotPeer, sanitizer_clean, wait_until,
                      zone_text)


def test_stub_zone_answers_referrals_from_its_fetched_ns_and_glue(tmp_path):
    src = tmp_path / "src.db"
    src.write_text(zone_text(4))
    knot = KnotPeer(tmp_path / "knotd", zones={ORIGIN: src})
    kdir = tmp_path / "kestrel"
    kdir.mkdir()
    k = Kestrel(kdir, f"""zone "example.test" {{
  type stub;
  masters {{ {MAIN} port {knot.port}; }};
  file "example.test.stub";
}};""", listen6=False)
    try:
        def referral():
            r = k.client.ask(f"www.{ORIGIN}", "A")
            return r if r.rcode() == dns.rcode.NOERROR and r.authority else None
        r = wait_until(referral, 60, "the stub's fetch")
        assert not r.flags & dns.flags.AA
        assert not r.answer
        ns = {rd.target.to_text() for rrs in r.authority if rrs.rdtype == dns.rdatatype.NS
              for rd in rrs}
        assert ns == {f"ns1.{ORIGIN}", f"ns2.{ORIGIN}"}
        glue = {(rrs.name.to_text(), rd.to_text()) for rrs in r.additional for rd in rrs}
        assert (f"ns1.{ORIGIN}", "192.0.2.1") in glue
        assert (f"ns2.{ORIGIN}", "2001:db8::2") in glue
        # Nothing but the apex and glue was taken: no data of the zone.
        assert not k.client.ask(f"Mail.{ORIGIN}", "A").answer
    finally:
        k.stop()
        knot.stop()
    sanitizer_clean(k.log())
