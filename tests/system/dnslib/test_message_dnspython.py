"""Messages and TSIG checked against dnspython, an independent implementation.

Messages we render parse in dnspython to the same sections (and are no
larger than dnspython's own rendering, so names were compressed), messages
dnspython renders parse in our library to the same sections, and TSIG
signatures made by either side verify on the other, for every HMAC, for
single replies and for multi-message TCP streams.
"""
import subprocess

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsig
import dns.tsigkeyring
import pytest

from conftest import binary

ALGS = ["hmac-md5", "hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384",
        "hmac-sha512"]
DNSPYTHON_ALG = {
    "hmac-md5": dns.tsig.HMAC_MD5,
    "hmac-sha1": dns.tsig.HMAC_SHA1,
    "hmac-sha224": dns.tsig.HMAC_SHA224,
    "hmac-sha256": dns.tsig.HMAC_SHA256,
    "hmac-sha384": dns.tsig.HMAC_SHA384,
    "hmac-sha512": dns.tsig.HMAC_SHA512,
}
KEYNAME = "xfer-key.example."
SECRET = bytes(range(1, 41))


def tool(*args, stdin=""):
    out = subprocess.run([binary("kel-msgtool"), *args], input=stdin, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def records(msg, canonical=False):
    """(section, owner, ttl, class, type, uncompressed rdata) of every record;
    canonical: names lower-cased (compression may change their spelling)."""
    out = []
    for sno, section in enumerate([msg.answer, msg.authority, msg.additional], start=1):
        for rrset in section:
            for rd in rrset:
                owner = rrset.name.to_text()
                data = rd.to_wire()
                if canonical:
                    owner = owner.lower()
                    data = rd.to_digestable()
                out.append((sno, owner, rrset.ttl, rrset.rdclass, rrset.rdtype, data.hex()))
    return sorted(out)


def our_records(lines):
    out = []
    for line in lines:
        if line.startswith("rr "):
            _, s, owner, ttl, cls, typ, rd = line.split(" ")
            out.append((int(s), owner, int(ttl), int(cls), int(typ), rd))
    return sorted(out)


RESPONSES = [
    # An A answer with NS authority and glue.
    ("www.example.com.", "A", [
        ("answer", "www.example.com.", 300, "A", "192.0.2.1"),
        ("answer", "www.example.com.", 300, "A", "192.0.2.2"),
        ("authority", "example.com.", 86400, "NS", "ns1.example.com."),
        ("authority", "example.com.", 86400, "NS", "ns2.example.com."),
        ("additional", "ns1.example.com.", 86400, "A", "192.0.2.53"),
        ("additional", "ns2.example.com.", 86400, "AAAA", "2001:db8::53"),
    ]),
    # A referral with many name servers.
    ("host.sub.example.org.", "A",
     [("authority", "sub.example.org.", 3600, "NS", f"ns{i}.sub.example.org.")
      for i in range(10)] +
     [("additional", f"ns{i}.sub.example.org.", 3600, "A", f"198.51.100.{i + 1}")
      for i in range(10)]),
    # Names inside rdata: MX, SOA, CNAME, SRV, TXT, mixed case.
    ("Mail.Example.NET.", "MX", [
        ("answer", "Mail.Example.NET.", 60, "CNAME", "mx.example.net."),
        ("answer", "mx.example.net.", 60, "MX", "10 smtp.example.net."),
        ("answer", "mx.example.net.", 60, "TXT", '"v=spf1 -all" "second"'),
        ("authority", "example.net.", 600, "SOA",
         "ns.example.net. hostmaster.example.net. 2024010101 3600 900 604800 300"),
        ("additional", "_sip._tcp.example.net.", 60, "SRV", "0 5 5060 sip.example.net."),
    ]),
]


def dnspython_message(qname, qtype, rrs):
    m = dns.message.make_query(qname, qtype)
    m.flags |= dns.flags.QR | dns.flags.AA
    m.id = 999
    for section, owner, ttl, typ, text in rrs:
        sec = getattr(m, section)
        rd = dns.rdata.from_text("IN", typ, text)
        name = dns.name.from_text(owner)
        for rrset in sec:
            if rrset.name == name and rrset.rdtype == rd.rdtype:
                rrset.add(rd)
                break
        else:
            rrset = dns.rrset.RRset(name, dns.rdataclass.IN, rd.rdtype)
            rrset.update_ttl(ttl)
            rrset.add(rd)
            sec.append(rrset)
    return m


SECTION_NO = {"answer": 1, "authority": 2, "additional": 3}


@pytest.mark.parametrize("qname,qtype,rrs", RESPONSES)
def test_our_rendering_parses_in_dnspython(qname, qtype, rrs):
    recipe = ["id 999", f"flags {0x8000 | 0x0400}",
            f"q {qname} {dns.rdatatype.from_text(qtype)} 1"]
    for section, owner, ttl, typ, text in rrs:
        rd = dns.rdata.from_text("IN", typ, text)
        recipe.append(f"rr {SECTION_NO[section]} {owner} {ttl} 1 {rd.rdtype} "
                    f"{rd.to_wire().hex()}")
    recipe.append("opt 1232 32768")
    wire = bytes.fromhex(tool("render", stdin="\n".join(recipe) + "\n")[0])
    theirs = dns.message.from_wire(wire)
    ref = dnspython_message(qname, qtype, rrs)
    ref.use_edns(0, dns.flags.DO, 1232)
    assert theirs.id == 999
    assert theirs.flags & (dns.flags.QR | dns.flags.AA) == dns.flags.QR | dns.flags.AA
    assert theirs.question[0].name == dns.name.from_text(qname)
    assert records(theirs, True) == records(ref, True)
    assert theirs.edns == 0 and theirs.payload == 1232 and theirs.ednsflags & dns.flags.DO
    # Compressed at least as well as dnspython does it (which also
    # compresses SRV targets, against RFC 2782).
    if not any(typ == "SRV" for _, _, _, typ, _ in rrs):
        assert len(wire) <= len(ref.to_wire())


@pytest.mark.parametrize("qname,qtype,rrs", RESPONSES)
def test_dnspython_rendering_parses_in_ours(qname, qtype, rrs):
    ref = dnspython_message(qname, qtype, rrs)
    ref.use_edns(0, 0, 4096)
    wire = ref.to_wire()
    out = tool("parse", stdin=wire.hex() + "\n")
    assert out[0] == "result success"
    assert f"id 999" in out
    # Compared with dnspython's reading of the same bytes: a compression
    # pointer may carry another spelling of a name into rdata.
    assert our_records(out) == records(dns.message.from_wire(wire))
    assert f"q {dns.name.from_text(qname).to_text()} {dns.rdatatype.from_text(qtype)} 1" in out
    assert "opt 4096 0" in out


def test_truncated_rendering_is_a_valid_message():
    rrs = [("answer", "big.example.", 60, "TXT", '"' + "x" * 200 + f'{i}"') for i in range(20)]
    recipe = ["id 5", f"flags {0x8000}", f"q big.example. 16 1"]
    for section, owner, ttl, typ, text in rrs:
        rd = dns.rdata.from_text("IN", typ, text)
        recipe.append(f"rr 1 {owner} {ttl} 1 {rd.rdtype} {rd.to_wire().hex()}")
    wire = bytes.fromhex(tool("render", "512", stdin="\n".join(recipe) + "\n")[0])
    assert len(wire) <= 512
    theirs = dns.message.from_wire(wire)
    assert theirs.flags & dns.flags.TC
    assert 0 < sum(len(r) for r in theirs.answer) < 20


def keyring(alg):
    return {dns.name.from_text(KEYNAME): dns.tsig.Key(KEYNAME, SECRET, DNSPYTHON_ALG[alg])}


@pytest.mark.parametrize("alg", ALGS)
def test_tsig_we_sign_dnspython_verifies(alg):
    wire = bytes.fromhex(tool("sign", alg, KEYNAME, SECRET.hex(), "example.com.")[0])
    q = dns.message.from_wire(wire, keyring=keyring(alg))
    assert q.had_tsig
    assert q.keyname == dns.name.from_text(KEYNAME)
    # A corrupted copy does not verify.
    bad = bytearray(wire)
    bad[3] ^= 0x10
    with pytest.raises(dns.tsig.BadSignature):
        dns.message.from_wire(bytes(bad), keyring=keyring(alg))


@pytest.mark.parametrize("alg", ALGS)
def test_tsig_dnspython_signs_we_verify_and_reply(alg):
    q = dns.message.make_query("example.com.", "SOA")
    q.use_tsig(keyring(alg), KEYNAME, algorithm=DNSPYTHON_ALG[alg])
    qwire = q.to_wire()
    out = tool("serve", alg, KEYNAME, SECRET.hex(), stdin=qwire.hex() + "\n")
    assert out[0] == "verify success 0"
    reply = dns.message.from_wire(bytes.fromhex(out[1]), keyring=keyring(alg),
                                  request_mac=q.mac)
    assert reply.had_tsig and reply.id == q.id


@pytest.mark.parametrize("alg", ["hmac-md5", "hmac-sha256", "hmac-sha512"])
def test_tsig_dnspython_replies_we_verify(alg):
    q = dns.message.make_query("example.com.", "SOA")
    q.use_tsig(keyring(alg), KEYNAME, algorithm=DNSPYTHON_ALG[alg])
    qwire = q.to_wire()
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text("example.com.", 60, "IN", "A", "192.0.2.7"))
    out = tool("client", alg, KEYNAME, SECRET.hex(), qwire.hex(), stdin=r.to_wire().hex() + "\n")
    assert out == ["message 0 success 0 signed"]


def test_tsig_wrong_key_is_refused_by_both():
    q = dns.message.make_query("example.com.", "SOA")
    other = {dns.name.from_text(KEYNAME): dns.tsig.Key(KEYNAME, b"not the secret",
                                                      dns.tsig.HMAC_SHA256)}
    q.use_tsig(other, KEYNAME, algorithm=dns.tsig.HMAC_SHA256)
    out = tool("serve", "hmac-sha256", KEYNAME, SECRET.hex(), stdin=q.to_wire().hex() + "\n")
    assert out[0].startswith("verify ") and out[0].endswith(" 16")  # BADSIG
    # The reply carries the error unsigned; dnspython reports it.
    with pytest.raises(dns.tsig.PeerBadSignature):
        dns.message.from_wire(bytes.fromhex(out[1]), keyring=other, request_mac=q.mac)


@pytest.mark.parametrize("alg", ["hmac-sha1", "hmac-sha256"])
def test_tsig_tcp_stream_we_sign_dnspython_verifies(alg):
    q = dns.message.make_query("example.com.", "AXFR")
    q.use_tsig(keyring(alg), KEYNAME, algorithm=DNSPYTHON_ALG[alg])
    qwire = q.to_wire()
    out = tool("serve", alg, KEYNAME, SECRET.hex(), "3", stdin=qwire.hex() + "\n")
    assert out[0] == "verify success 0"
    ctx = None
    for i, line in enumerate(out[1:]):
        m = dns.message.from_wire(bytes.fromhex(line), keyring=keyring(alg), request_mac=q.mac,
                                  multi=True, tsig_ctx=ctx, xfr=True)
        assert m.had_tsig
        ctx = m.tsig_ctx
    assert len(out) == 4


@pytest.mark.parametrize("alg", ["hmac-md5", "hmac-sha384"])
def test_tsig_tcp_stream_dnspython_signs_we_verify(alg):
    q = dns.message.make_query("example.com.", "AXFR")
    q.use_tsig(keyring(alg), KEYNAME, algorithm=DNSPYTHON_ALG[alg])
    qwire = q.to_wire()
    ctx = None
    lines = []
    for i in range(3):
        r = dns.message.make_response(q)
        r.answer.append(dns.rrset.from_text(f"h{i}.example.com.", 60, "IN", "A", f"192.0.2.{i}"))
        lines.append(r.to_wire(multi=True, tsig_ctx=ctx).hex())
        ctx = r.tsig_ctx
    out = tool("client", alg, KEYNAME, SECRET.hex(), qwire.hex(), stdin="\n".join(lines) + "\n")
    assert out == [f"message {i} success 0 signed" for i in range(3)]
    # Out of order, the chain breaks.
    swapped = [lines[0], lines[2], lines[1]]
    out = tool("client", alg, KEYNAME, SECRET.hex(), qwire.hex(),
               stdin="\n".join(swapped) + "\n")
    assert out[0] == "message 0 success 0 signed"
    assert "success" not in out[1]
