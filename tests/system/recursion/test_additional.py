"""The additional section of recursive answers: the addresses of the
names an answer points at come from the cache.  An address learnt as an
answer is given; one the cache holds only as glue of a referral (here
ns1.example.lab., from the lab. servers' referral) is given as it is
without the additional-data cache, and with it only once something
proves it: unsigned glue never is.  Once the address is asked for and
learnt as an answer, it is given either way."""
import dns.rdatatype
import pytest

from conftest import Kestrel

GLUED = "ns1.example.lab."       # only glue until asked for
FETCHED = "ns.example.lab."      # the glueless other.lab.'s server: learnt as an answer


def additional_addresses(msg):
    return {(rrs.name.to_text().lower(), rd.address)
            for rrs in msg.additional if rrs.rdtype == dns.rdatatype.A for rd in rrs}


def signatures(msg):
    return [rrs for rrs in msg.additional if rrs.rdtype == dns.rdatatype.RRSIG]


@pytest.mark.parametrize("acache", [False, True], ids=["plain", "acache"])
def test_cached_addresses_follow_their_trust(hierarchy, tmp_path, acache):
    k = Kestrel(tmp_path / "k", hierarchy.hint,
                extra_options="  acache-enable yes;\n" if acache else "")
    try:
        # other.lab.'s server is looked up on the way: an answer.
        r = k.query("other.lab.", "NS")
        assert {rd.target.to_text() for rrs in r.answer for rd in rrs} == {FETCHED}
        assert additional_addresses(r) == {(FETCHED, "127.0.3.1")}, r

        r = k.query("example.lab.", "NS")
        assert {rd.target.to_text() for rrs in r.answer for rd in rrs} == {GLUED}
        glue = {(GLUED, "127.0.3.1")}
        assert additional_addresses(r) == (set() if acache else glue), r
        assert signatures(r) == []

        # Asked for itself, the address is an answer now.
        assert [rd.address for rrs in k.query(GLUED, "A").answer for rd in rrs] == ["127.0.3.1"]
        r = k.query("example.lab.", "NS")
        assert additional_addresses(r) == glue, r
        assert signatures(r) == []
    finally:
        k.stop()
