"""TKEY (RFC 2930) against kestrel, the requester side written here with
dnspython for the messages and plain integers for the Diffie-Hellman
arithmetic: the key both sides derive signs a query kestrel verifies; a
deletion takes it away; a name of a configured key is refused; unsigned
exchanges and the modes not offered (GSS-API among them) are refused.

The server's Diffie-Hellman key is made with the key library's own tool
(kel-dsttool), in the well-known 1024-bit group."""
import base64
import hashlib
import secrets
import socket
import struct
import subprocess
import time
from pathlib import Path

import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import pytest

import tsigwire
from conftest import MAIN, ZONE, Kestrel, Key, binary, sanitizer_clean
from test_tsig import BADKEY, NOTAUTH, exchange, query_wire

BADMODE, BADNAME = 19, 20
ADMIN = Key("tkey-admin", "hmac-sha256")
OTHER = Key("other-admin", "hmac-sha256")
DOMAIN = "tkey.test."
TKEY, KEY = 249, 25


def dh_params(private_file):
    fields = {}
    for line in Path(private_file).read_text().splitlines():
        tag, _, value = line.partition(":")
        fields[tag.strip()] = value.strip()
    p = int.from_bytes(base64.b64decode(fields["Prime(p)"]), "big")
    g = int.from_bytes(base64.b64decode(fields["Generator(g)"]), "big")
    return p, g


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    d = tmp_path_factory.mktemp("tkey")
    out = subprocess.run([binary("kel-dsttool"), "keygen", "2", "1024", "0x0200",
                          "tkey-server.", str(d)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    base = out.stdout.strip()
    keyid = int(base.rsplit("+", 1)[1])
    (d / "example.test.db").write_text(ZONE)
    body = (ADMIN.statement() + OTHER.statement() +
            'zone "example.test" { type master; file "example.test.db"; };\n')
    options = (f'  tkey-dhkey "tkey-server." {keyid};\n  tkey-domain "{DOMAIN}";\n')
    k = Kestrel(d, body, options=options, listen6=False)
    k.params = dh_params(d / f"{base}.private")
    yield k
    k.stop()
    sanitizer_clean(k.log())


def tkey_rdata(mode, algorithm="hmac-sha256.", nonce=b"", inception=None, expire=None):
    now = int(time.time())
    inception = now - 60 if inception is None else inception
    expire = now + 3600 if expire is None else expire
    return (dns.name.from_text(algorithm).to_wire()
            + struct.pack("!IIHHH", inception, expire, mode, 0, len(nonce)) + nonce
            + struct.pack("!H", 0))


def key_rdata(p, g, y):
    def big(v):
        b = v.to_bytes((v.bit_length() + 7) // 8, "big")
        return struct.pack("!H", len(b)) + b
    return struct.pack("!HBB", 0x0200, 3, 2) + big(p) + big(g) + big(y)


def tkey_query(qname, tkey, extra=()):
    q = dns.message.make_query(qname, TKEY, dns.rdataclass.IN)
    q.flags = 0
    q.additional.append(dns.rrset.from_rdata(
        qname, 0, dns.rdata.GenericRdata(dns.rdataclass.ANY, TKEY, tkey)))
    for owner, rdata in extra:
        q.additional.append(dns.rrset.from_rdata(
            owner, 0, dns.rdata.GenericRdata(dns.rdataclass.IN, KEY, rdata)))
    return q.to_wire()


def ask(port, wire, key=None):
    """Signs the request with the key (when given); returns the reply and
    the parsed message of it without its TSIG."""
    sent = b""
    if key is not None:
        wire, _ = tsigwire.sign(wire, key.name + ".", key.alg, key.secret)
        sent = tsigwire.Reply(wire).mac
    reply = tsigwire.Reply(exchange(port, wire, tcp=True))
    if key is not None and reply.tsig and reply.mac:
        assert reply.verify(key.secret, sent)
    return reply, dns.message.from_wire(reply.without_tsig())


def answer_tkey(msg):
    """The answer's TKEY fields: owner, mode, error, key data."""
    for rrs in msg.answer:
        if rrs.rdtype == TKEY:
            data = rrs[0].to_wire()
            alg, used = dns.name.from_wire(data, 0)
            inception, expire, mode, error, klen = struct.unpack("!IIHHH", data[used:used + 14])
            return rrs.name.to_text(), mode, error, data[used + 14:used + 14 + klen]
    raise AssertionError(f"no TKEY in the answer: {msg}")


def server_public(msg):
    for rrs in msg.answer:
        if rrs.rdtype == KEY:
            data = rrs[0].to_wire()
            pos = 4
            (plen,) = struct.unpack("!H", data[pos:pos + 2])
            pos += 2 + plen
            (glen,) = struct.unpack("!H", data[pos:pos + 2])
            pos += 2 + glen
            (ylen,) = struct.unpack("!H", data[pos:pos + 2])
            return int.from_bytes(data[pos + 2:pos + 2 + ylen], "big")
    raise AssertionError(f"no KEY in the answer: {msg}")


def shared_key(dh_value, qnonce, snonce):
    """RFC 2930 4.1: XOR(DH value, MD5(query nonce | DH) | MD5(server nonce | DH))."""
    digests = hashlib.md5(qnonce + dh_value).digest() + hashlib.md5(snonce + dh_value).digest()
    longer, shorter = (dh_value, digests) if len(dh_value) > len(digests) else (digests, dh_value)
    return bytes(a ^ b for a, b in zip(longer, shorter + bytes(len(longer) - len(shorter))))


def negotiate(server, qname, algorithm="hmac-sha256"):
    p, g = server.params
    x = secrets.randbelow(p - 3) + 2
    y = pow(g, x, p)
    qnonce = secrets.token_bytes(16)
    wire = tkey_query(qname, tkey_rdata(2, algorithm + ".", qnonce),
                      [("requester.", key_rdata(p, g, y))])
    reply, msg = ask(server.port, wire, ADMIN)
    return reply, msg, x, qnonce


def derive(server, msg, x, qnonce):
    p, _ = server.params
    owner, mode, error, snonce = answer_tkey(msg)
    z = pow(server_public(msg), x, p)
    dh_value = z.to_bytes((z.bit_length() + 7) // 8, "big")
    return owner, shared_key(dh_value, qnonce, snonce)


def signed_query(port, keyname, secret):
    wire, _ = tsigwire.sign(query_wire(), keyname, "hmac-sha256", secret)
    return tsigwire.Reply(exchange(port, wire)), tsigwire.Reply(wire).mac


def test_agreed_key_signs_queries_until_it_is_deleted(server):
    reply, msg, x, qnonce = negotiate(server, "client1.")
    assert reply.rcode == 0
    owner, mode, error, snonce = answer_tkey(msg)
    assert (owner, mode, error) == ("client1." + DOMAIN, 2, 0)
    assert len(snonce) >= 16
    keyname, secret = derive(server, msg, x, qnonce)

    answer, sent = signed_query(server.port, keyname, secret)
    assert (answer.rcode, answer.error) == (0, 0)
    assert answer.verify(secret, sent)

    # A deletion signed with the key itself.
    delete = tkey_query(keyname, tkey_rdata(5))
    wire, _ = tsigwire.sign(delete, keyname, "hmac-sha256", secret)
    r = tsigwire.Reply(exchange(server.port, wire, tcp=True))
    assert r.rcode == 0
    assert answer_tkey(dns.message.from_wire(r.without_tsig()))[1:3] == (5, 0)

    answer, _ = signed_query(server.port, keyname, secret)
    assert (answer.rcode, answer.error) == (NOTAUTH, BADKEY)


def test_only_the_key_or_its_creator_deletes_it(server):
    _, msg, x, qnonce = negotiate(server, "client2.")
    keyname, secret = derive(server, msg, x, qnonce)
    # Another configured key may not.
    _, m = ask(server.port, tkey_query(keyname, tkey_rdata(5)), OTHER)
    assert answer_tkey(m)[2] == BADKEY
    assert signed_query(server.port, keyname, secret)[0].error == 0
    # The key it was agreed under may.
    _, m = ask(server.port, tkey_query(keyname, tkey_rdata(5)), ADMIN)
    assert answer_tkey(m)[2] == 0
    assert signed_query(server.port, keyname, secret)[0].error == BADKEY
    # Gone: a second deletion finds nothing.
    _, m = ask(server.port, tkey_query(keyname, tkey_rdata(5)), ADMIN)
    assert answer_tkey(m)[2] == BADNAME


@pytest.mark.parametrize("qname", ["tkey-admin.", "other-admin."])
def test_name_of_a_configured_key_is_refused(tmp_path, qname):
    """Without tkey-domain the key takes the question's name: a configured
    key's name must not be taken."""
    out = subprocess.run([binary("kel-dsttool"), "keygen", "2", "1024", "0x0200",
                          "tkey-server.", str(tmp_path)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    base = out.stdout.strip()
    (tmp_path / "example.test.db").write_text(ZONE)
    k = Kestrel(tmp_path, ADMIN.statement() + OTHER.statement() +
                'zone "example.test" { type master; file "example.test.db"; };\n',
                options=f'  tkey-dhkey "tkey-server." {int(base.rsplit("+", 1)[1])};\n',
                listen6=False)
    try:
        k.params = dh_params(tmp_path / f"{base}.private")
        reply, msg, _, _ = negotiate(k, qname)
        assert reply.rcode == 0
        assert answer_tkey(msg)[2] == BADNAME
        # The configured key still works as configured.
        key = ADMIN if qname == "tkey-admin." else OTHER
        answer, sent = signed_query(k.port, key.name + ".", key.secret)
        assert (answer.rcode, answer.error) == (0, 0)
    finally:
        k.stop()
    sanitizer_clean(k.log())


def test_unsigned_exchange_is_refused(server):
    p, g = server.params
    wire = tkey_query("client3.", tkey_rdata(2, nonce=b"n" * 16),
                      [("requester.", key_rdata(p, g, pow(g, 12345, p)))])
    reply, _ = ask(server.port, wire)
    assert reply.rcode == 5  # REFUSED


@pytest.mark.parametrize("mode", [1, 3, 4, 9], ids=["server-assigned", "gss-api",
                                                    "resolver-assigned", "unknown"])
def test_modes_not_offered_answer_badmode(server, mode):
    _, msg = ask(server.port, tkey_query("client4.", tkey_rdata(mode)), ADMIN)
    assert answer_tkey(msg)[1:3] == (mode, BADMODE)


def test_query_without_its_tkey_record_is_formerr(server):
    q = dns.message.make_query("client5.", TKEY, dns.rdataclass.IN)
    reply, _ = ask(server.port, q.to_wire(), ADMIN)
    assert reply.rcode == 1


def test_agreed_key_matches_no_key_of_a_match_list(tmp_path):
    """A view chosen by the key an exchange was signed with does not take
    requests signed with the key agreed under it: the agreed key speaks
    for no one, so the request falls through to a view that does not know
    it and is answered BADKEY."""
    out = subprocess.run([binary("kel-dsttool"), "keygen", "2", "1024", "0x0200",
                          "tkey-server.", str(tmp_path)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    base = out.stdout.strip()
    for view, address in (("admin", "192.0.2.99"), ("public", "192.0.2.1")):
        (tmp_path / f"{view}.db").write_text(ZONE.replace("192.0.2.1", address))
    body = ADMIN.statement() + """
view "admin" {
  match-clients { key "tkey-admin"; };
  zone "example.test" { type master; file "admin.db"; };
};
view "public" {
  match-clients { any; };
  zone "example.test" { type master; file "public.db"; };
};
"""
    k = Kestrel(tmp_path, body, listen6=False,
                options=f'  tkey-dhkey "tkey-server." {int(base.rsplit("+", 1)[1])};\n'
                        f'  tkey-domain "{DOMAIN}";\n')
    try:
        k.params = dh_params(tmp_path / f"{base}.private")
        # The exchange itself, signed with tkey-admin, is the admin view's.
        reply, msg, x, qnonce = negotiate(k, "member.")
        assert reply.rcode == 0 and answer_tkey(msg)[2] == 0
        keyname, secret = derive(k, msg, x, qnonce)
        admin, _ = signed_query(k.port, "tkey-admin.", ADMIN.secret)
        assert (admin.rcode, admin.error) == (0, 0)
        assert "192.0.2.99" in str(dns.message.from_wire(admin.without_tsig()).answer)
        agreed, _ = signed_query(k.port, keyname, secret)
        assert (agreed.rcode, agreed.error) == (NOTAUTH, BADKEY)
    finally:
        k.stop()
    sanitizer_clean(k.log())
