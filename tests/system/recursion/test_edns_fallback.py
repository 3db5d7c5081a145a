"""A server that does not know EDNS answers a query with an OPT record by
FORMERR or NOTIMP, with the question or (as some do) without it: the
question is asked of it again without EDNS, and answered.  A reply that
cannot be read is asked for again without EDNS too, but says nothing of
the server's EDNS: its other names are still asked with it."""
import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from conftest import SPOOF, FakeServer, Kestrel

ADDRESS = "192.0.2.70"


def handler(q, sock, peer):
    name = q.question[0].name.to_text().lower()
    first = name.split(".")[0]
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    if q.edns >= 0 and first in ("formerr", "formerr-noq", "notimp"):
        r.use_edns(False)
        r.set_rcode(dns.rcode.NOTIMP if first == "notimp" else dns.rcode.FORMERR)
        if first == "formerr-noq":
            r.question = []
    elif q.edns >= 0 and first == "garbled":
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", ADDRESS))
        sock.sendto(r.to_wire()[:-5], peer)  # the record cut short
        return
    elif q.question[0].rdtype == dns.rdatatype.A and name != "spoof.lab.":
        address = SPOOF if name == "ns.spoof.lab." else ADDRESS
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", address))
    sock.sendto(r.to_wire(), peer)


@pytest.fixture(scope="module")
def fake(hierarchy):
    server = FakeServer(handler)
    yield server
    server.close()


@pytest.mark.parametrize("first", ["formerr", "formerr-noq", "notimp"])
def test_a_server_without_edns_is_asked_again_without_it(hierarchy, fake, tmp_path, first):
    # A daemon of its own each time: it remembers the server's lack of EDNS.
    kestrel = Kestrel(tmp_path / first, hierarchy.hint, threads=1)
    try:
        name = f"{first}.spoof.lab."
        r = kestrel.query(name, "A", timeout=30)
        assert r.rcode() == dns.rcode.NOERROR, r.to_text()
        assert [rd.to_text() for rrs in r.answer for rd in rrs] == [ADDRESS], r.to_text()
        asked = [edns for n, edns, _ in fake.edns if n == name]
        assert asked[0] >= 0 and asked[-1] == -1, asked
    finally:
        kestrel.stop()


def test_an_unreadable_reply_leaves_edns_on_for_the_server(hierarchy, fake, tmp_path):
    kestrel = Kestrel(tmp_path / "k", hierarchy.hint, threads=1)
    try:
        r = kestrel.query("garbled.spoof.lab.", "A", timeout=30)
        assert [rd.to_text() for rrs in r.answer for rd in rrs] == [ADDRESS], r.to_text()
        r = kestrel.query("after.spoof.lab.", "A", timeout=30)
        assert [rd.to_text() for rrs in r.answer for rd in rrs] == [ADDRESS], r.to_text()
        asked = [edns for n, edns, _ in fake.edns if n == "after.spoof.lab."]
        assert asked and all(e >= 0 for e in asked), asked
    finally:
        kestrel.stop()
