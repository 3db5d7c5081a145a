"""Server statements. Most of what they set is for the requests the
daemon sends (transfers, notifies, recursion: `bogus`, `edns`, `keys`,
sources), which later work checks; what answers show now is a server's
`max-udp-size`, which caps the answers to that address whatever the
request advertises."""
import dns.flags
import dns.message
import dns.query
import pytest

from conftest import LAB, MAIN, Kestrel, sanitizer_clean

TXT = " ".join(f'"{"x" * 200}"' for _ in range(4))  # about 800 bytes
ZONE = f"""$ORIGIN peers.test.
$TTL 300
@ SOA ns hostmaster 1 3600 600 86400 300
@ NS ns
ns A 127.0.0.1
big TXT {TXT}
"""
CONF = f"""server {MAIN} {{ max-udp-size 512; bogus yes; edns no; keys "some-key"; }};
server 192.0.2.0/24 {{ transfer-format one-answer; edns-udp-size 1232; }};
key "some-key" {{ algorithm hmac-sha256; secret "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0"; }};
zone "peers.test" {{ type master; file "peers.test.db"; }};
"""


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    d = tmp_path_factory.mktemp("peers")
    (d / "peers.test.db").write_text(ZONE)
    k = Kestrel(d, CONF, listen6=False)
    yield k
    k.stop()
    sanitizer_clean(k.log())


@pytest.mark.parametrize("source,truncated", [(MAIN, True), (LAB, False)],
                         ids=["server with max-udp-size 512", "other address"])
def test_max_udp_size_of_a_server_caps_its_answers(server, source, truncated):
    q = dns.message.make_query("big.peers.test", "TXT", use_edns=0, payload=4096)
    r = dns.query.udp(q, MAIN, port=server.port, source=source, timeout=5)
    assert bool(r.flags & dns.flags.TC) == truncated
    if not truncated:
        assert r.answer
