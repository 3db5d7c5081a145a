"""Repeated questions: each worker keeps the responses it rendered for
answers that come out the same every time, and answers a repeat from
them.  Whatever a repeat is answered from, the bytes are those a fresh
answer would have: an update or reload is seen by the very next answer,
the asker's spelling of the name comes back, the UDP size truncates alike,
DO and plain answers stay apart, a pair or a triple of records in random
order goes out in every order alike, and what must differ between answers
(signatures of signed requests, random and cyclic orders of more records)
still does."""
import collections
import itertools
import socket

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import dns.update
import pytest

from conftest import MAIN, Kestrel, rrset, sanitizer_clean, texts

ORIGIN = "memo.test"
KEY_NAME = "memo-key"
KEY_SECRET = "c2VjcmV0IG9mIHRoZSBtZW1vIHRlc3Qga2V5IDEyMzQ="


def zone_text(serial, www="192.0.2.10"):
    lines = [f"$ORIGIN {ORIGIN}.", "$TTL 300",
             f"@ IN SOA ns admin {serial} 3600 600 86400 300", "  NS ns",
             "ns A 192.0.2.1", f"www A {www}"]
    lines += [f"rr A 198.51.100.{i}" for i in range(1, 9)]
    lines += ["pair A 203.0.113.1", "pair A 203.0.113.2"]
    lines += [f"triple A 203.0.113.{i}" for i in (11, 12, 13)]
    # Large enough to be cut short at small UDP sizes.
    lines += [f'big TXT "{i:02d} {"x" * 90}"' for i in range(10)]
    return "\n".join(lines) + "\n"


def start(tmp_path, options="", zone_extra=""):
    (tmp_path / f"{ORIGIN}.db").write_text(zone_text(1))
    body = (f'key "{KEY_NAME}" {{ algorithm hmac-sha256; secret "{KEY_SECRET}"; }};\n'
            f'zone "{ORIGIN}" {{ type master; file "{tmp_path}/{ORIGIN}.db"; {zone_extra} }};\n')
    return Kestrel(tmp_path / "run", body, options=options)


@pytest.fixture
def server(tmp_path):
    k = start(tmp_path, zone_extra="allow-update { 127.0.0.1; };")
    yield k
    k.stop()
    sanitizer_clean(k.log())


def address(k, name="www", **kw):
    r = k.client.ask(f"{name}.{ORIGIN}", "A", **kw)
    assert r.rcode() == dns.rcode.NOERROR
    return sorted(texts(rrset(r, "answer", f"{name}.{ORIGIN}.", "A")))


def asked_often(k, want, **kw):
    # Enough asks that every worker has answered (and kept) it.
    for _ in range(16):
        assert address(k, **kw) == want


def test_an_update_is_seen_by_the_very_next_answer(server):
    k = server
    for step, new in enumerate(["192.0.2.11", "192.0.2.12"]):
        old = "192.0.2.10" if step == 0 else "192.0.2.11"
        for kw in ({}, {"edns": 1232}, {"tcp": True}):
            asked_often(k, [old], **kw)
        u = dns.update.UpdateMessage(ORIGIN)
        u.replace("www", 300, "A", new)
        r = dns.query.tcp(u, MAIN, port=k.port, timeout=10)
        assert r.rcode() == dns.rcode.NOERROR
        for kw in ({}, {"edns": 1232}, {"tcp": True}):
            assert address(k, **kw) == [new]


def test_a_reload_is_seen_by_the_very_next_answer(tmp_path):
    k = start(tmp_path)
    try:
        asked_often(k, ["192.0.2.10"])
        (tmp_path / f"{ORIGIN}.db").write_text(zone_text(2, www="192.0.2.20"))
        k.reload()
        assert address(k) == ["192.0.2.20"]
    finally:
        k.stop()
    sanitizer_clean(k.log())


def test_each_spelling_of_the_name_gets_its_own_bytes_back(server):
    k = server
    spellings = ["www.memo.test", "WWW.MEMO.TEST", "wWw.MeMo.tEsT", "www.MEMO.test"]
    first = {}
    for round_ in range(6):
        for i, name in enumerate(spellings):
            q = dns.message.make_query(name, "A")
            q.id = (round_ * 16 + i) & 0xffff
            wire = k.client.raw_udp(q.to_wire())
            assert wire is not None
            assert wire[:2] == q.id.to_bytes(2, "big")
            asked = dns.name.from_text(name).to_wire()
            assert wire[12:12 + len(asked)] == asked
            # Repeats are byte for byte the first answer (past the id).
            first.setdefault(name, wire[2:])
            assert wire[2:] == first[name], name
            r = dns.message.from_wire(wire)
            assert texts(rrset(r, "answer", name + ".", "A")) == {"192.0.2.10"}


def test_signed_requests_get_their_own_signed_answers(server):
    k = server
    keyring = dns.tsigkeyring.from_text({KEY_NAME: ("hmac-sha256", KEY_SECRET)})
    for round_ in range(8):
        # The same question unsigned first: a kept answer of it must not
        # stand in for the signed one.
        assert address(k) == ["192.0.2.10"]
        q = dns.message.make_query(f"www.{ORIGIN}", "A")
        q.use_tsig(keyring, keyname=KEY_NAME, algorithm="hmac-sha256")
        # dnspython checks the answer's signature against this request.
        r = dns.query.udp(q, MAIN, port=k.port, timeout=5)
        assert r.had_tsig
        assert r.rcode() == dns.rcode.NOERROR
        assert texts(rrset(r, "answer", f"www.{ORIGIN}.", "A")) == {"192.0.2.10"}


@pytest.mark.parametrize("order", ["", "rrset-order { order cyclic; };"])
def test_random_and_cyclic_orders_still_vary(tmp_path, order):
    k = start(tmp_path, options=f"  {order}\n")
    try:
        seen = collections.Counter()
        for _ in range(40):
            r = k.client.ask(f"rr.{ORIGIN}", "A")
            rrs = rrset(r, "answer", f"rr.{ORIGIN}.", "A")
            seen[tuple(x.address for x in rrs)] += 1
            assert len(rrs) == 8
        assert len(seen) > 1, seen
    finally:
        k.stop()
    sanitizer_clean(k.log())


@pytest.mark.parametrize("name,addresses", [
    ("pair", ["203.0.113.1", "203.0.113.2"]),
    ("triple", ["203.0.113.11", "203.0.113.12", "203.0.113.13"]),
])
def test_records_in_random_order_go_out_in_every_order_alike(tmp_path, name, addresses):
    # Records in random order (the default): repeats come from the memo,
    # which keeps each order apart; each reply is one of exactly n! byte
    # strings (the orders), each about as often.
    k = start(tmp_path)
    try:
        q = dns.message.make_query(f"{name}.{ORIGIN}", "A")
        want = set(itertools.permutations(addresses))
        asks = 100 * len(want)
        seen = collections.Counter()
        for i in range(asks):
            q.id = i + 1
            wire = k.client.raw_udp(q.to_wire(), wait=5.0)
            assert wire is not None and wire[:2] == q.id.to_bytes(2, "big")
            seen[wire[2:]] += 1
        assert len(seen) == len(want), seen
        orders = set()
        for wire in seen:
            r = dns.message.from_wire(b"\0\0" + wire)
            orders.add(tuple(x.address for x in rrset(r, "answer", f"{name}.{ORIGIN}.", "A")))
        assert orders == want
        # Binomial: within six deviations.
        p = 1 / len(want)
        bound = 6 * (asks * p * (1 - p)) ** 0.5
        assert all(abs(n - asks * p) < bound for n in seen.values()), seen
    finally:
        k.stop()
    sanitizer_clean(k.log())


def raw_tcp(port, wire):
    with socket.create_connection((MAIN, port), timeout=5) as s:
        s.sendall(len(wire).to_bytes(2, "big") + wire)
        got = b""
        while len(got) < 2 or len(got) < 2 + int.from_bytes(got[:2], "big"):
            more = s.recv(65535)
            assert more, "connection closed early"
            got += more
        return got[2:]


def test_udp_sizes_truncate_as_a_fresh_answer_does(tmp_path):
    # In the order of the file, so that every answer may be kept.
    k = start(tmp_path, options="  rrset-order { order fixed; };\n")
    try:
        first = {}
        for round_ in range(5):
            for how in (None, 512, 700, 1232, 4096, "tcp"):
                q = (dns.message.make_query(f"big.{ORIGIN}", "TXT") if how in (None, "tcp")
                     else dns.message.make_query(f"big.{ORIGIN}", "TXT", use_edns=0,
                                                 payload=how))
                q.id = (round_ * 8 + len(first)) & 0xffff
                if how == "tcp":
                    wire = raw_tcp(k.port, q.to_wire())
                else:
                    wire = k.client.raw_udp(q.to_wire(), wait=5.0)
                    assert wire is not None
                    assert wire[:2] == q.id.to_bytes(2, "big")
                r = dns.message.from_wire(wire)
                small = how in (None, 512, 700)
                assert bool(r.flags & dns.flags.TC) == small, how
                if not small:
                    assert len(rrset(r, "answer", f"big.{ORIGIN}.", "TXT")) == 10
                first.setdefault(how, wire[2:])
                assert wire[2:] == first[how], how
    finally:
        k.stop()
    sanitizer_clean(k.log())


def test_dnssec_and_plain_answers_stay_apart(tmp_path, signed):
    origin = "secure.test"
    k = Kestrel(tmp_path / "run",
                f'zone "{origin}" {{ type master; file "{signed[origin + "."]}"; }};\n')
    try:
        for _ in range(8):
            for do in (True, False):
                r = k.client.ask(f"www.{origin}", "A", edns=1232, do=do)
                assert r.rcode() == dns.rcode.NOERROR
                sigs = [x for x in r.answer if x.rdtype == dns.rdatatype.RRSIG]
                assert bool(sigs) == do
                assert bool(r.ednsflags & dns.flags.DO) == do
            plain = k.client.ask(f"www.{origin}", "A")
            assert plain.edns < 0
            assert not [x for x in plain.answer if x.rdtype == dns.rdatatype.RRSIG]
    finally:
        k.stop()
    sanitizer_clean(k.log())
