"""TSIG on the query path: requests signed with every HMAC, full and cut,
are answered and their answers signed; each way a signature can fail
gets the rcode and TSIG error of RFC 8945; and knotd with the same keys
gives the same answers to the same signed requests.

knotd accepts no cut MACs (it answers them BADSIG), so the parity cases
are the full-length ones."""
import signal
import socket
import subprocess
import time

import dns.message
import dns.query
import dns.rcode
import dns.tsig
import pytest

import tsigwire
from conftest import FULL, KEYS, MAIN, TRUNCATED, keyed_kestrel, sanitizer_clean, secret_for

NOTAUTH = 9
FORMERR = 1
BADSIG, BADKEY, BADTIME, BADTRUNC = 16, 17, 18, 22


def query_wire(qname="www.example.test", qtype="A"):
    q = dns.message.make_query(qname, qtype)
    q.flags = 0
    return q.to_wire()


def exchange(port, wire, tcp=False, timeout=5.0, source=MAIN):
    if tcp:
        with socket.create_connection((MAIN, port), timeout=timeout,
                                      source_address=(source, 0)) as s:
            s.sendall(len(wire).to_bytes(2, "big") + wire)
            head = _recv_exactly(s, 2)
            return _recv_exactly(s, int.from_bytes(head, "big"))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.sendto(wire, (MAIN, port))
        return s.recv(65535)


def _recv_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        assert chunk, "connection closed"
        out += chunk
    return out


def signed_exchange(port, key, tcp=False, **kw):
    """Signs a query by hand with the key; returns the reply and the MAC
    the request carried."""
    wire, full = tsigwire.sign(query_wire(), key.name + ".", key.alg, key.secret, **kw)
    sent = tsigwire.Reply(wire).mac
    return tsigwire.Reply(exchange(port, wire, tcp)), sent


def dnspython_key(key):
    return dns.tsig.Key(key.name, key.b64, algorithm=tsigwire.WORDS[key.alg])


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
@pytest.mark.parametrize("key", FULL, ids=lambda k: k.word)
def test_dnspython_signed_query_gets_a_signed_answer(kestrel, key, tcp):
    q = dns.message.make_query("www.example.test", "A")
    q.use_tsig(dnspython_key(key))
    # dnspython checks the answer's TSIG against the request and raises
    # when it does not verify.
    ask = dns.query.tcp if tcp else dns.query.udp
    r = ask(q, MAIN, port=kestrel.port, timeout=5)
    assert r.rcode() == dns.rcode.NOERROR
    assert r.had_tsig and r.tsig_error == 0
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.1"]


@pytest.mark.parametrize("key", FULL, ids=lambda k: k.word)
def test_kdig_signed_query_gets_a_signed_answer(kestrel, key):
    r = subprocess.run(["kdig", f"@{MAIN}", "-p", str(kestrel.port), "+norec", "+time=5",
                        "-y", f"{key.alg}:{key.name}:{key.b64}", "www.example.test", "A"],
                       capture_output=True, text=True, timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "status: NOERROR" in out, out
    assert "192.0.2.1" in out, out
    assert "WARNING" not in out, out  # kdig warns when the answer's TSIG fails


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
@pytest.mark.parametrize("key", TRUNCATED, ids=lambda k: k.word)
def test_cut_mac_is_accepted_and_the_answer_cut_alike(kestrel, key, tcp):
    cut = (key.bits + 7) // 8
    reply, sent = signed_exchange(kestrel.port, key, tcp, maclen=cut)
    assert reply.rcode == 0 and reply.error == 0
    assert len(reply.mac) == cut
    assert reply.verify(key.secret, sent)


def test_longer_mac_than_the_key_asks_for_is_accepted(kestrel):
    key = KEYS["sha256-128"]
    reply, sent = signed_exchange(kestrel.port, key)
    assert reply.rcode == 0 and reply.error == 0
    assert reply.verify(key.secret, sent)


def test_key_name_of_any_case_finds_the_key(kestrel):
    key = KEYS["sha256-key"]
    wire, _ = tsigwire.sign(query_wire(), "SHA256-Key.", key.alg, key.secret)
    reply = tsigwire.Reply(exchange(kestrel.port, wire))
    assert (reply.rcode, reply.error) == (0, 0)


NOW = int(time.time())

# (case, key, signing arguments, rcode, TSIG error, whether the answer is
# signed).  Errors about the key or the MAC go back unsigned, errors of
# time and of the key's own cut signed (RFC 8945 5.3.2).  A MAC shorter
# than any may be (10 octets, half the digest) is never compared: BADTRUNC
# unsigned, whatever its time.
ERRORS = [
    ("unknown key", "nosuch", {}, NOTAUTH, BADKEY, False),
    ("other algorithm", "sha256-key", {"alg": "hmac-sha1"}, NOTAUTH, BADKEY, False),
    ("wrong secret", "sha256-key", {"secret": b"not the secret"}, NOTAUTH, BADSIG, False),
    ("flipped mac", "sha384-key", {"mac": bytes(48)}, NOTAUTH, BADSIG, False),
    ("empty mac", "sha1-key", {"mac": b""}, NOTAUTH, BADSIG, False),
    ("stale", "sha256-key", {"signed": -1000}, NOTAUTH, BADTIME, True),
    ("early", "md5-key", {"signed": +1000}, NOTAUTH, BADTIME, True),
    ("stale and cut short", "sha256-key", {"signed": -1000, "maclen": 8}, NOTAUTH, BADTRUNC,
     False),
    ("stale and cut to the key's length", "sha512-384", {"signed": -1000, "maclen": 32},
     NOTAUTH, BADTIME, True),
    ("below half the digest", "sha256-key", {"maclen": 15}, NOTAUTH, BADTRUNC, False),
    ("below ten octets", "sha1-key", {"maclen": 9}, NOTAUTH, BADTRUNC, False),
    ("below the key's cut", "sha512-384", {"maclen": 32}, NOTAUTH, BADTRUNC, True),
    ("longer than the digest", "md5-key", {"mac": bytes(17)}, FORMERR, None, False),
]


def sign_case(name, args):
    key = KEYS.get(name)
    secret = args.get("secret", key.secret if key else secret_for(name, 32))
    alg = args.get("alg", key.alg if key else "hmac-sha256")
    kw = {k: v for k, v in args.items() if k in ("maclen", "mac")}
    if "signed" in args:
        kw["signed"] = int(time.time()) + args["signed"]
    wire, _ = tsigwire.sign(query_wire(), name + ".", alg, secret, **kw)
    return wire, key


@pytest.mark.parametrize("case,name,args,rcode,error,signed", ERRORS,
                         ids=[e[0] for e in ERRORS])
def test_failed_signature_gets_its_tsig_error(kestrel, case, name, args, rcode, error, signed):
    wire, key = sign_case(name, args)
    sent = tsigwire.Reply(wire).mac
    reply = tsigwire.Reply(exchange(kestrel.port, wire))
    assert reply.rcode == rcode
    if error is None:
        assert not reply.tsig  # nothing proven: no TSIG at all
        return
    assert reply.tsig and reply.error == error
    assert reply.keyname.lower() == name + "."
    if signed:
        assert reply.verify(key.secret, sent)
    else:
        assert reply.mac == b""
    if error == BADTIME:
        # Our clock in the other data; the request's time kept as signed.
        assert len(reply.other) == 6
        assert abs(int.from_bytes(reply.other, "big") - time.time()) < 120
        assert reply.signed == tsigwire.Reply(wire).signed


@pytest.mark.parametrize("keep", [1, 9, 15])
def test_a_mac_cut_too_short_tells_nothing_of_its_bytes(kestrel, keep):
    """Right first bytes and a wrong last one get the same answer: else a
    MAC could be found a byte at a time, each guess told apart."""
    key = KEYS["sha256-key"]
    signed = int(time.time())
    right, full = tsigwire.sign(query_wire(), key.name + ".", key.alg, key.secret,
                                signed=signed, maclen=keep)
    wrong, _ = tsigwire.sign(query_wire(), key.name + ".", key.alg, key.secret, signed=signed,
                             mac=full[:keep - 1] + bytes([full[keep - 1] ^ 1]))
    answers = [tsigwire.Reply(exchange(kestrel.port, w)) for w in (right, wrong)]
    assert [(r.rcode, r.error, r.mac) for r in answers] == [(NOTAUTH, BADTRUNC, b"")] * 2


def test_failed_signature_is_logged_without_the_secret(kestrel):
    key = KEYS["sha512-key"]
    wire, _ = sign_case("sha512-key", {"secret": b"wrong"})
    exchange(kestrel.port, wire)
    kestrel.proc.wait_for(lambda: "request has invalid signature" in kestrel.log(), 30,
                          what="logged the bad signature")
    log = kestrel.log()
    for k in KEYS.values():
        assert k.b64 not in log


PARITY = [
    ("answered", {}),
    ("unknown key", {"name": "nosuch"}),
    ("wrong secret", {"secret": b"not the secret"}),
    ("stale", {"signed": -1000}),
]


@pytest.mark.parametrize("case,args", PARITY, ids=[p[0] for p in PARITY])
@pytest.mark.parametrize("key", FULL, ids=lambda k: k.word)
def test_same_tsig_outcome_as_knotd(kestrel, knot, key, case, args):
    name = args.get("name", key.name)
    a = dict(args, alg=key.alg, secret=args.get("secret", key.secret))
    a.pop("name", None)
    wire, _ = sign_case(name, a)
    sent = tsigwire.Reply(wire).mac
    ours = tsigwire.Reply(exchange(kestrel.port, wire))
    theirs = tsigwire.Reply(exchange(knot.port, wire))
    assert (ours.rcode, bool(ours.tsig), ours.error) == \
        (theirs.rcode, bool(theirs.tsig), theirs.error)
    assert bool(ours.mac) == bool(theirs.mac)
    if ours.mac:
        assert ours.verify(key.secret, sent) and theirs.verify(key.secret, sent)


@pytest.mark.parametrize("secret", ["", "   "], ids=["empty", "blank"])
def test_a_key_without_a_secret_is_refused(tmp_path, secret):
    k = keyed_kestrel(tmp_path, listen6=False)
    try:
        sha = KEYS["sha256-key"]
        k.write_conf("".join(key.statement() for key in KEYS.values())
                     + f'key "empty-key" {{ algorithm hmac-sha256; secret "{secret}"; }};\n'
                     + 'zone "example.test" { type master; file "example.test.db"; };\n')
        k.proc.signal(signal.SIGHUP)
        k.proc.wait_for(lambda: "reloading configuration failed" in k.log(), 60,
                        what="the reload to fail")
        assert "key 'empty-key': the secret is empty" in k.log()
        # Nobody signs with it; the keys in service still work.
        wire, _ = tsigwire.sign(query_wire(), "empty-key.", "hmac-sha256", b"")
        r = tsigwire.Reply(exchange(k.port, wire))
        assert r.rcode == NOTAUTH and r.error == BADKEY
        r, _ = signed_exchange(k.port, sha)
        assert r.rcode == 0 and r.error == 0
    finally:
        k.stop()
    sanitizer_clean(k.log())
