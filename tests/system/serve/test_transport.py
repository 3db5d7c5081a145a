"""What the transport does to an answer: UDP size limits and truncation,
the retry over TCP, several queries on one TCP connection, EDNS (sizes,
DO, BADVERS, NSID) and FORMERR for requests that cannot be parsed."""
import random
import re
import shutil
import socket
import struct
import subprocess

import dns.edns
import dns.flags
import dns.message
import dns.rcode
import pytest

from conftest import MAIN, SERVER_ID, rrset

SIZES = {"mid": 12, "big": 36, "huge": 70}


def udp_wire(client, q):
    wire = client.raw_udp(q.to_wire(), wait=3.0)
    assert wire is not None, "no answer over UDP"
    return wire, dns.message.from_wire(wire)


@pytest.mark.parametrize("owner,edns,limit,truncated", [
    ("mid", None, 512, True),
    # A size below 512 counts as 512.
    ("mid", 300, 512, True),
    ("mid", 1232, 1232, False),
    ("big", 1232, 1232, True),
    ("big", 4096, 4096, False),
    ("huge", 4096, 4096, True),
    # Never more than 4096 over UDP, whatever the client offers.
    ("huge", 8192, 4096, True),
    ("huge", 65535, 4096, True),
])
def test_udp_size_limits_and_truncation(client, owner, edns, limit, truncated):
    q = client.make(f"{owner}.example.test", "TXT", edns=edns)
    wire, r = udp_wire(client, q)
    assert len(wire) <= limit
    assert bool(r.flags & dns.flags.TC) == truncated
    assert r.rcode() == dns.rcode.NOERROR
    got = rrset(r, "answer", f"{owner}.example.test.", "TXT")
    n = len(got) if got is not None else 0
    if truncated:
        # What fitted of the rrset is there, never more than all of it.
        assert n < SIZES[owner]
    else:
        assert n == SIZES[owner]


def test_an_oversized_additional_section_does_not_truncate(client):
    # The MX answer fits a plain 512-byte datagram with room to spare.
    wire, r = udp_wire(client, client.make("example.test", "MX"))
    assert not r.flags & dns.flags.TC


@pytest.mark.parametrize("owner", sorted(SIZES))
def test_tcp_gives_the_whole_rrset(client, owner):
    r = client.ask(f"{owner}.example.test", "TXT", tcp=True)
    assert not r.flags & dns.flags.TC
    assert len(rrset(r, "answer", f"{owner}.example.test.", "TXT")) == SIZES[owner]


def kdig(served, *args):
    """kdig's output for a query to the served daemon."""
    if shutil.which("kdig") is None:
        pytest.skip("kdig is not installed")
    r = subprocess.run(["kdig", f"@{MAIN}", "-p", str(served.port), "+norec", "+time=3",
                        "+retry=1", *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_kdig_retries_a_truncated_answer_over_tcp(served):
    out = kdig(served, "+noedns", "big.example.test", "TXT")
    assert "(TCP)" in out
    assert out.count("big-0") == 36
    flags = re.search(r";; Flags: ([a-z ]*);", out)
    assert flags and "tc" not in flags.group(1).split(), out


def frame(q):
    w = q.to_wire()
    return struct.pack("!H", len(w)) + w


def read_frame(sock):
    def exactly(n):
        b = b""
        while len(b) < n:
            chunk = sock.recv(n - len(b))
            if not chunk:
                raise AssertionError("connection closed early")
            b += chunk
        return b
    (n,) = struct.unpack("!H", exactly(2))
    return dns.message.from_wire(exactly(n))


MIX = [("www.example.test", "A", dns.rcode.NOERROR),
       ("nope.example.test", "A", dns.rcode.NXDOMAIN),
       ("www.sub.example.test", "A", dns.rcode.NOERROR),
       ("huge.example.test", "TXT", dns.rcode.NOERROR),
       ("alias2.example.test", "A", dns.rcode.NOERROR),
       ("closed.test", "SOA", dns.rcode.REFUSED)]


@pytest.mark.parametrize("pipelined", [False, True])
def test_several_queries_on_one_tcp_connection(client, pipelined):
    qs = [client.make(n, t, id=1000 + i) for i, (n, t, _) in enumerate(MIX)]
    want = {q.id: rc for q, (_, _, rc) in zip(qs, MIX)}
    got = {}
    with socket.create_connection((MAIN, client.port), timeout=5) as s:
        if pipelined:
            s.sendall(b"".join(frame(q) for q in qs))
            for _ in qs:
                r = read_frame(s)
                got[r.id] = r.rcode()
        else:
            for q in qs:
                s.sendall(frame(q))
                r = read_frame(s)
                assert r.id == q.id and r.question == q.question
                got[r.id] = r.rcode()
        # The connection is still open for one more.
        s.sendall(frame(client.make("www.example.test", "AAAA", id=7)))
        assert read_frame(s).answer[0][0].to_text() == "2001:db8::80"
    assert got == want


def test_no_opt_record_without_edns(client):
    r = client.ask("www.example.test", "A")
    assert r.edns == -1 and r.opt is None


@pytest.mark.parametrize("do", [False, True])
def test_opt_record_echoes_do_and_offers_the_server_size(client, do):
    r = client.ask("www.example.test", "A", edns=1400, do=do)
    assert r.edns == 0
    assert r.payload == 4096
    assert bool(r.ednsflags & dns.flags.DO) == do
    # No other extended flag comes back.
    assert r.ednsflags & ~dns.flags.DO & 0xFFFF == 0


def test_unknown_extended_flags_are_not_echoed(client):
    r = client.ask("www.example.test", "A", edns=1232, ednsflags=0x4000)
    assert r.ednsflags & 0xFFFF == 0


@pytest.mark.parametrize("version", [1, 2, 255])
def test_edns_version_above_zero_is_badvers(client, version):
    q = client.make("www.example.test", "A")
    q.use_edns(version, payload=1232)
    wire, r = udp_wire(client, q)
    assert r.rcode() == dns.rcode.BADVERS
    assert r.edns == 0
    assert r.answer == []
    assert r.id == q.id


def nsid_of(r):
    return [o for o in r.options if o.otype == dns.edns.NSID]


def test_nsid_is_the_server_id(client):
    r = client.ask("www.example.test", "A", options=[dns.edns.GenericOption(dns.edns.NSID, b"")])
    found = nsid_of(r)
    assert len(found) == 1 and found[0].data == SERVER_ID.encode()
    assert r.answer[0][0].to_text() == "192.0.2.80"


def test_nsid_among_other_options(client):
    opts = [dns.edns.GenericOption(65001, b"\x01\x02"),
            dns.edns.GenericOption(dns.edns.NSID, b"client data")]
    r = client.ask("www.example.test", "A", options=opts)
    assert [o.data for o in nsid_of(r)] == [SERVER_ID.encode()]


def test_no_nsid_unless_asked(client):
    r = client.ask("www.example.test", "A", edns=1232)
    assert nsid_of(r) == []


def header(id, flags=0, qd=1, an=0, ns=0, ar=0):
    return struct.pack("!HHHHHH", id, flags, qd, an, ns, ar)


def question(name=b"\x03www\x07example\x04test\x00", qtype=1):
    return name + struct.pack("!HH", qtype, 1)


OPT = b"\x00" + struct.pack("!HHIH", 41, 1232, 0, 0)

MALFORMED = {
    "question promised but missing": header(0, qd=1),
    "compression pointer to itself": header(0) + b"\xc0\x0c" + struct.pack("!HH", 1, 1),
    "compression pointers in a loop":
        header(0) + b"\x01a\xc0\x0e\xc0\x0c" + struct.pack("!HH", 1, 1),
    "name over 255 bytes": header(0) + b"\x01a" * 130 + b"\x00" + struct.pack("!HH", 1, 1),
    "label runs past the end": header(0) + b"\x3fabc",
    "two OPT records": header(0, ar=2) + question() + OPT + OPT,
    "record length past the end": header(0, ar=1) + question() + OPT[:-2] + b"\x00\x20",
    "no question at all": header(0, qd=0),
    "two questions": header(0, qd=2) + question() + question(b"\x04mail\x07example\x04test\x00"),
}


@pytest.mark.parametrize("case", sorted(MALFORMED))
def test_malformed_requests_get_formerr(client, case):
    ident = random.randrange(1, 65535)
    wire = bytearray(MALFORMED[case])
    wire[0:2] = struct.pack("!H", ident)
    reply = client.raw_udp(bytes(wire), wait=3.0)
    assert reply is not None, "no answer"
    assert len(reply) >= 12
    rid, flags = struct.unpack("!HH", reply[:4])
    assert rid == ident
    assert flags & 0x8000, "QR is set"
    assert flags & 0x000F == dns.rcode.FORMERR
    assert not flags & 0x0400, "no AA on an error"
    # And the next good query is answered as ever.
    assert client.ask("www.example.test", "A").rcode() == dns.rcode.NOERROR


def test_formerr_over_tcp_keeps_the_connection(client):
    bad = MALFORMED["compression pointer to itself"]
    with socket.create_connection((MAIN, client.port), timeout=5) as s:
        s.sendall(struct.pack("!H", len(bad)) + bad)
        (n,) = struct.unpack("!H", s.recv(2))
        body = b""
        while len(body) < n:
            body += s.recv(n - len(body))
        assert struct.unpack("!H", body[2:4])[0] & 0xF == dns.rcode.FORMERR
        s.sendall(frame(client.make("www.example.test", "A", id=99)))
        assert read_frame(s).id == 99


def test_same_formerr_to_the_same_peer_and_id_is_sent_once(client):
    # A guard against error loops between two servers: the same FORMERR
    # to the same address, port and id within two seconds is dropped.
    bad = bytearray(MALFORMED["compression pointer to itself"])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((MAIN, 0))
        s.settimeout(2.0)
        replies = []
        for ident in (4242, 4242, 4243):
            bad[0:2] = struct.pack("!H", ident)
            s.sendto(bytes(bad), (MAIN, client.port))
            try:
                replies.append(struct.unpack("!H", s.recv(512)[:2])[0])
            except socket.timeout:
                replies.append(None)
    assert replies == [4242, None, 4243]


def test_a_response_sent_to_the_server_is_not_answered(client):
    q = client.make("www.example.test", "A", id=555)
    q.flags |= dns.flags.QR
    assert client.raw_udp(q.to_wire(), wait=1.5) is None
    # Over TCP the connection is closed without an answer.
    with socket.create_connection((MAIN, client.port), timeout=5) as s:
        s.sendall(frame(q))
        assert s.recv(2) == b""


@pytest.mark.parametrize("opcode", [1, 2, 3, 6, 15])
def test_unimplemented_opcodes_get_notimp(client, opcode):
    wire = bytearray(client.make("www.example.test", "A", id=777 + opcode).to_wire())
    wire[2] = (wire[2] & 0x87) | (opcode << 3)
    reply = client.raw_udp(bytes(wire), wait=3.0)
    assert reply is not None
    rid, flags = struct.unpack("!HH", reply[:4])
    assert rid == 777 + opcode
    assert (flags >> 11) & 0xF == opcode
    assert flags & 0x000F == dns.rcode.NOTIMP


def test_kdig_sees_the_nsid(served):
    out = kdig(served, "+nsid", "www.example.test", "A")
    assert re.search(r'NSID: [0-9A-Fa-f]+ "' + re.escape(SERVER_ID) + '"', out), out
    assert "192.0.2.80" in out
