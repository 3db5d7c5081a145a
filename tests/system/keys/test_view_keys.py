"""Keys of views: a view knows the top-level keys and its own; a key can
choose the view (match-clients); a request signed with a key that the
chosen view does not know is answered BADKEY."""
import pytest

import tsigwire
from conftest import LAB, MAIN, Key, Kestrel, sanitizer_clean
from test_tsig import BADKEY, NOTAUTH, exchange, query_wire

SHARED = Key("shared", "hmac-sha256")
SELECT = Key("select", "hmac-sha384", 48)
LABONLY = Key("labonly", "hmac-sha1")

ZONE = """$ORIGIN example.test.
$TTL 300
@ SOA ns hostmaster 1 3600 600 86400 300
@ NS ns
ns A 127.0.0.1
www A {address}
"""


@pytest.fixture(scope="module")
def views(tmp_path_factory):
    d = tmp_path_factory.mktemp("viewkeys")
    for view, address in (("keyed", "192.0.2.99"), ("lab", "192.0.2.2"),
                          ("public", "192.0.2.1")):
        (d / f"{view}.db").write_text(ZONE.format(address=address))
    body = SHARED.statement() + f"""
view "keyed" {{
  {SELECT.statement()}
  match-clients {{ key "select"; }};
  zone "example.test" {{ type master; file "keyed.db"; }};
}};
view "lab" {{
  {LABONLY.statement()}
  match-clients {{ {LAB}; }};
  zone "example.test" {{ type master; file "lab.db"; }};
}};
view "public" {{
  match-clients {{ any; }};
  zone "example.test" {{ type master; file "public.db"; }};
}};
"""
    k = Kestrel(d, body, listen6=False)
    yield k
    k.stop()
    sanitizer_clean(k.log())


def answer_address(reply):
    """The A record of www in a reply's wire (the only answer)."""
    import dns.message
    msg = dns.message.from_wire(reply.without_tsig())
    return [rd.to_text() for rrs in msg.answer for rd in rrs]


CASES = [
    ("a key chooses its view", SELECT, MAIN, 0, 0, ["192.0.2.99"]),
    ("a top-level key is known to every view", SHARED, MAIN, 0, 0, ["192.0.2.1"]),
    ("a view's own key in its view", LABONLY, LAB, 0, 0, ["192.0.2.2"]),
    ("a view's own key elsewhere", LABONLY, MAIN, NOTAUTH, BADKEY, []),
    ("unsigned", None, MAIN, 0, None, ["192.0.2.1"]),
]


@pytest.mark.parametrize("case,key,source,rcode,error,answer", CASES, ids=[c[0] for c in CASES])
def test_view_keys(views, case, key, source, rcode, error, answer):
    wire = query_wire()
    sent = b""
    if key is not None:
        wire, _ = tsigwire.sign(wire, key.name + ".", key.alg, key.secret)
        sent = tsigwire.Reply(wire).mac
    reply = tsigwire.Reply(exchange(views.port, wire, source=source))
    assert reply.rcode == rcode
    if error is None:
        assert not reply.tsig
    else:
        assert reply.tsig and reply.error == error
        if error == 0:
            assert reply.verify(key.secret, sent)
    assert answer_address(reply) == answer
