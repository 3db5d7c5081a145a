"""A validated answer or denial is kept no longer than its signatures
allow: at most the original TTL they name (a TTL is not signed, so a
reply may carry any), and never past their end.  Keys served with a
TTL of 0 still prove the answers of their zone, every time."""
import pytest

from conftest import kestrel_anchor, rec
from test_validate import ask


@pytest.fixture(scope="module")
def kestrel(hierarchy, trap_server, tmp_path_factory):
    k = rec.Kestrel(tmp_path_factory.mktemp("ttl"), hierarchy.hint, validation="yes",
                    body=kestrel_anchor(hierarchy.root_key))
    yield k
    k.stop()


def test_validated_ttl_stays_within_the_signature(kestrel):
    for _ in range(2):  # from the fetches, then from the cache
        rcode, ad, r = ask(kestrel.addr, "www.shortsig.lab.", "A")
        assert (rcode, ad) == ("NOERROR", True)
        assert r.answer and all(rrs.ttl <= 1800 for rrs in r.answer), r.to_text()


@pytest.mark.parametrize("name,rdtype,rcode", [
    ("nothere.shortsig.lab.", "A", "NXDOMAIN"),
    ("www.shortsig.lab.", "TXT", "NOERROR"),
])
def test_validated_denials_stay_within_their_signatures(kestrel, name, rdtype, rcode):
    for _ in range(2):
        got, ad, r = ask(kestrel.addr, name, rdtype)
        assert (got, ad) == (rcode, True), r.to_text()
        assert r.authority and all(rrs.ttl <= 1800 for rrs in r.authority), r.to_text()


def test_keys_of_ttl_zero_prove_their_zone(kestrel, trap_server):
    # The keys are kept for no time: each question fetches them again.
    for name, want in (("www.zerokey.lab.", "NOERROR"), ("nothere.zerokey.lab.", "NXDOMAIN")):
        rcode, ad, r = ask(kestrel.addr, name, "A")
        assert (rcode, ad) == (want, True), r.to_text()
    rcode, ad, r = ask(kestrel.addr, "zerokey.lab.", "DNSKEY")
    assert (rcode, ad) == ("NOERROR", True), r.to_text()
    assert [rrs.ttl for rrs in r.answer] == [0, 0], r.to_text()
