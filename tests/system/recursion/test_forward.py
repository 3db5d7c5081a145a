"""Forwarders and static-stub zones.  forward only sends every question
to the forwarders (here an Unbound over the hierarchy) and fails when
they do not answer; forward first falls back to resolving itself.  A
static-stub zone sends the questions below it to its own configured
servers, as Unbound's stub-zone with stub-addr does."""
import dns.rcode
import dns.rdatatype
import pytest

from conftest import UNBOUND, Kestrel, Unbound, answer_sets

DEAD_FORWARDER = "127.0.8.8"


@pytest.fixture(scope="module")
def unbound(hierarchy, tmp_path_factory):
    u = Unbound(tmp_path_factory.mktemp("unbound"), hierarchy.hint,
                extra='stub-zone:\n  name: "hidden.lab."\n  stub-addr: 127.0.3.1\n')
    yield u
    u.stop()


@pytest.fixture
def dead_hint(tmp_path):
    # Root servers that never answer: what comes back came from elsewhere.
    hint = tmp_path / "dead.hint"
    hint.write_text(". 3600000 NS ns.root.\nns.root. 3600000 A 127.0.6.1\n")
    return hint


def test_forward_only_asks_the_forwarders(hierarchy, unbound, dead_hint, tmp_path):
    k = Kestrel(tmp_path / "k", dead_hint,
                extra_options=f"  forwarders {{ {UNBOUND}; }};\n  forward only;\n")
    try:
        for name, rdtype in (("www.example.lab.", "A"), ("alias.example.lab.", "A"),
                             ("nothere.other.lab.", "A"), ("onlya.example.lab.", "AAAA")):
            assert answer_sets(k.query(name, rdtype)) == \
                answer_sets(unbound.query(name, rdtype)), name
    finally:
        k.stop()


def test_forward_only_fails_without_forwarders(hierarchy, tmp_path):
    k = Kestrel(tmp_path / "k", hierarchy.hint,
                extra_options=f"  forwarders {{ {DEAD_FORWARDER}; }};\n  forward only;\n")
    try:
        assert k.query("www.example.lab.", "A", timeout=25.0).rcode() == dns.rcode.SERVFAIL
    finally:
        k.stop()


def test_forward_first_falls_back_to_resolving(hierarchy, tmp_path):
    k = Kestrel(tmp_path / "k", hierarchy.hint,
                extra_options=f"  forwarders {{ {DEAD_FORWARDER}; }};\n  forward first;\n")
    try:
        r = k.query("www.example.lab.", "A", timeout=25.0)
        assert answer_sets(r) == ("NOERROR", frozenset({("www.example.lab.", "A",
                                                         "192.0.2.1")}))
    finally:
        k.stop()


@pytest.mark.parametrize("zone", [
    'zone "hidden.lab" { type static-stub; server-addresses { 127.0.3.1; }; };\n',
    'zone "hidden.lab" { type static-stub; server-names { "ns1.example.lab"; }; };\n',
])
def test_static_stub_answers_like_a_stub_zone(hierarchy, unbound, tmp_path, zone):
    k = Kestrel(tmp_path / "k", hierarchy.hint, body=zone)
    try:
        for name, rdtype in (("www.hidden.lab.", "A"), ("alias.hidden.lab.", "A"),
                             ("nothere.hidden.lab.", "A"), ("www.example.lab.", "A")):
            ours = answer_sets(k.query(name, rdtype))
            assert ours == answer_sets(unbound.query(name, rdtype)), name
            assert ours[0] != "SERVFAIL", name
    finally:
        k.stop()


def test_cache_ttl_caps(hierarchy, tmp_path):
    """max-cache-ttl and max-ncache-ttl bound what the cache keeps (and so
    the TTLs answered), whatever the zone's TTLs."""
    k = Kestrel(tmp_path / "k", hierarchy.hint,
                extra_options="  max-cache-ttl 60;\n  max-ncache-ttl 30;\n")
    try:
        r = k.query("www.example.lab.", "A")
        assert r.answer and r.answer[0].ttl <= 60, r.to_text()
        r = k.query("nothere.example.lab.", "A")
        assert r.rcode() == dns.rcode.NXDOMAIN
        soa = [x for x in r.authority if x.rdtype == dns.rdatatype.SOA]
        assert soa and soa[0].ttl <= 30, r.to_text()
    finally:
        k.stop()
