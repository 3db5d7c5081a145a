"""What gets no answer from the lightweight resolver service: replies
(the response flag), short and malformed datagrams, unknown opcodes,
forged requests from its own listeners; 10,000 random datagrams leave it
answering."""
import random
import socket
import struct
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pbclient  # noqa: E402
from conftest import wait_until  # noqa: E402
from test_service import Daemon, sanitizer_clean  # noqa: E402


@pytest.fixture
def daemon(program, tmp_path):
    d = Daemon(program, tmp_path, debug=50)
    yield d
    assert d.p.stop() == 0
    sanitizer_clean(d.log())


def noop_body(data=b"x"):
    return struct.pack(">H", len(data)) + data


GOOD = pbclient.packet(pbclient.NOOP, noop_body())


@pytest.mark.parametrize("datagram", [
    b"",
    b"\0" * 12,
    GOOD[:27],
    # the response flag: a reply, never a request
    pbclient.packet(pbclient.NOOP, noop_body(), pktflags=pbclient.RESPONSE),
    pbclient.packet(pbclient.GABN, struct.pack(">I", 3) + pbclient.string("www.example.test"),
                    pktflags=pbclient.RESPONSE | 0x2),
    # the length field lies either way
    struct.pack(">I", len(GOOD) + 1) + GOOD[4:],
    struct.pack(">I", len(GOOD) - 1) + GOOD[4:],
    pbclient.packet(pbclient.NOOP, noop_body(), version=1),
    pbclient.packet(pbclient.NOOP, noop_body(), authtype=1),
    pbclient.packet(pbclient.NOOP, noop_body(), authlength=4),
    pbclient.packet(0x10004, b""),
    pbclient.packet(0xffffffff, noop_body()),
], ids=["empty", "short", "27-bytes", "response-noop", "response-gabn", "length-long",
        "length-short", "version", "authtype", "authlength", "opcode-10004", "opcode-ffffffff"])
def test_no_answer(daemon, datagram):
    c = daemon.client()
    assert c.silent(datagram)
    # and it still answers afterwards
    assert c.noop(b"after")[1] == b"after"


def test_unknown_opcode_is_logged_in_eight_digits(daemon):
    c = daemon.client()
    assert c.silent(pbclient.packet(0x10004, b""))
    wait_until(lambda: "unknown opcode 00010004" in daemon.log(), what="the opcode's line")


@pytest.mark.parametrize("opcode,body", [
    (pbclient.NOOP, b"\0\x05ab"),                           # length lies
    (pbclient.NOOP, noop_body() + b"z"),                    # trailing byte
    (pbclient.GABN, struct.pack(">I", 3) + b"\x01\x00" + b"a" * 256),  # 256-byte name
    (pbclient.GABN, struct.pack(">I", 3) + pbclient.string(b"a\0b")),  # NUL inside
    (pbclient.GABN, struct.pack(">I", 0) + pbclient.string("www.example.test")),  # no type
    (pbclient.GABN, struct.pack(">I", 3) + pbclient.string("")),       # no name
    (pbclient.GNBA, struct.pack(">IH", 1, 17) + b"\1" * 17),
    (pbclient.GRBN, struct.pack(">HH", 1, 1)),
])
def test_bodies_that_do_not_decode_get_the_error_reply(daemon, opcode, body):
    c = daemon.client()
    r = c.exchange(pbclient.packet(opcode, body))
    assert (r.result, r.length, r.recvlength) == (pbclient.FAILURE, 28, 16384)
    assert r.pktflags & pbclient.RESPONSE


def raw_udp(src, sport, dst, dport, payload):
    """Sends one UDP datagram with a source of our choosing (needs root)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP,
                         0, socket.inet_aton(src), socket.inet_aton(dst))
        s.sendto(ip + udp, (dst, 0))
    finally:
        s.close()


def test_requests_forged_from_a_listener_get_no_answer(program, tmp_path):
    # Two listeners: a request made to look as if the one sent it to the
    # other would otherwise start an exchange between them.
    from conftest import free_port
    second = free_port()
    d = Daemon(program, tmp_path, debug=50,
               listen_extra=f"127.0.0.1 port {second};")
    try:
        d.client()
        for src in (d.lwport, second):
            before = d.log().count("dropping a request from a listener's own address")
            raw_udp("127.0.0.1", src, "127.0.0.1", d.lwport, pbclient.packet(
                pbclient.NOOP, noop_body(b"loop")))
            wait_until(lambda: d.log().count(
                "dropping a request from a listener's own address") > before,
                what="the forged request dropped")
    finally:
        assert d.p.stop() == 0
    sanitizer_clean(d.log())


def test_random_datagrams_leave_it_answering(daemon):
    c = daemon.client()
    rng = random.Random(26)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for i in range(10000):
            kind = i % 3
            if kind == 0:
                data = rng.randbytes(rng.randrange(0, 200))
            else:
                # a header that parses, then random bodies for the operations
                body = rng.randbytes(rng.randrange(0, 80))
                opcode = rng.choice([pbclient.NOOP, pbclient.GABN, pbclient.GNBA, pbclient.GRBN])
                data = pbclient.packet(opcode, body)
            s.sendto(data, ("127.0.0.1", daemon.lwport))
    finally:
        s.close()
    wait_until(lambda: c.noop(b"still here")[1] == b"still here", what="answering")
    r, g = c.gabn("www.example.test")
    assert r.result == 0 and len(g["addrs"]) == 5
