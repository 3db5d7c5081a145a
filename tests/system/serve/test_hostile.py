"""Hostile traffic: a flood of malformed datagrams and TCP connections left
half open. The daemon keeps answering valid queries, never crashes, and
(in the sanitizer build) leaves no sanitizer report."""
import random
import socket
import struct
import time

import dns.exception
import dns.message
import dns.rcode
import pytest

from conftest import MAIN, Kestrel, copy_zones, sanitizer_clean, texts

CONF = 'zone "example.test" { type master; file "example.test.db"; };\n'


@pytest.fixture
def daemon(tmp_path):
    copy_zones(tmp_path, "example.test.db")
    k = Kestrel(tmp_path, CONF, threads=2)
    k.client.timeout = 2.0
    yield k
    k.stop()


def still_answers(k, tcp=False):
    # A datagram may be lost while the flood fills the socket's queue: a
    # client would retry, and so does this one, a few times.
    q = k.client.make("www.example.test", "A")
    for attempt in range(5):
        try:
            r = (k.client.tcp if tcp else k.client.udp)(q)
            break
        except dns.exception.Timeout:
            if attempt == 4:
                raise
    assert r.rcode() == dns.rcode.NOERROR
    assert texts(r.answer[0]) == {"192.0.2.80"}


def every_listener_answers(k, sources=16):
    """Queries from many source ports, each asked twice at most from its own
    port: the kernel spreads ports over the UDP listeners, so a listener
    that stopped would leave some of them without an answer."""
    q = k.client.make("www.example.test", "A").to_wire()
    for i in range(sources):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((MAIN, 0))
            s.settimeout(2.0)
            for attempt in range(2):
                s.sendto(q, (MAIN, k.port))
                try:
                    reply = dns.message.from_wire(s.recv(65535))
                    break
                except socket.timeout:
                    assert attempt == 0, f"no answer to source port {s.getsockname()[1]}"
            assert texts(reply.answer[0]) == {"192.0.2.80"}


def survived(k):
    """Alive, answering both ways, then a clean stop without sanitizer reports."""
    time.sleep(0.5)
    assert k.proc.alive()
    every_listener_answers(k)
    still_answers(k, tcp=True)
    assert k.stop() == 0
    sanitizer_clean(k.log())


def name_of_labels(n, size=1):
    return b"".join(bytes([size]) + b"a" * size for _ in range(n)) + b"\x00"


def junk(rng):
    """One malformed datagram of a kind chosen at random."""
    kind = rng.randrange(9)
    hdr = struct.pack("!HHHHHH", rng.randrange(65536), rng.choice([0, 0x0100, 0x7800]),
                      1, 0, 0, 0)
    if kind == 0:  # random bytes of any length
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600)))
    if kind == 1:  # a header cut short
        return hdr[:rng.randrange(0, 12)]
    if kind == 2:  # a pointer to itself
        return hdr + b"\xc0\x0c\x00\x01\x00\x01"
    if kind == 3:  # two pointers pointing at each other
        return hdr + b"\xc0\x0e\xc0\x0c\x00\x01\x00\x01"
    if kind == 4:  # far more labels than a name may have
        return hdr + name_of_labels(rng.randrange(128, 400)) + b"\x00\x01\x00\x01"
    if kind == 5:  # pointer past the end
        return hdr + b"\xc3\xff\x00\x01\x00\x01"
    if kind == 6:  # counts that promise thousands of records
        return struct.pack("!HHHHHH", rng.randrange(65536), 0, 1, 0xFFFF, 0xFFFF, 0xFFFF) + \
            b"\x03www\x07example\x04test\x00\x00\x01\x00\x01" + b"\x00" * rng.randrange(40)
    if kind == 7:  # a valid question with a mangled byte
        q = bytearray(hdr + b"\x03www\x07example\x04test\x00\x00\x01\x00\x01")
        q[rng.randrange(12, len(q))] = rng.randrange(256)
        return bytes(q)
    # an OPT record whose options run past its end
    return (struct.pack("!HHHHHH", rng.randrange(65536), 0, 1, 0, 0, 1)
            + b"\x03www\x07example\x04test\x00\x00\x01\x00\x01"
            + b"\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x08\x00\x03\x00\x40abcd")


def test_flood_of_malformed_datagrams(daemon):
    rng = random.Random(20261226)
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
    try:
        for s in socks:
            s.bind((MAIN, 0))
            s.setblocking(False)
        for i in range(4000):
            s = socks[i % len(socks)]
            try:
                s.sendto(junk(rng), (MAIN, daemon.port))
            except BlockingIOError:
                pass
            if i % 500 == 499:
                # Answers to junk are read away so the sockets never fill.
                for t in socks:
                    try:
                        while t.recv(65535):
                            pass
                    except BlockingIOError:
                        pass
                still_answers(daemon)
    finally:
        for s in socks:
            s.close()
    survived(daemon)


def test_half_open_tcp_connections(daemon):
    held = []
    try:
        for i in range(60):
            s = socket.create_connection((MAIN, daemon.port), timeout=5)
            if i % 3 == 1:
                s.sendall(b"\x00")                       # half a length
            elif i % 3 == 2:
                s.sendall(b"\x00\x40" + b"\x12\x34" * 5)  # part of a message
            held.append(s)
        # While they hang, others are still served over UDP and TCP.
        still_answers(daemon)
        still_answers(daemon, tcp=True)
        # Some go away in the middle of their message.
        for s in held[::2]:
            s.close()
        still_answers(daemon, tcp=True)
        # One connection shut for writing after a full query still gets its answer.
        q = daemon.client.make("www.example.test", "A", id=4321).to_wire()
        with socket.create_connection((MAIN, daemon.port), timeout=5) as s:
            s.sendall(struct.pack("!H", len(q)) + q)
            s.shutdown(socket.SHUT_WR)
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            assert struct.unpack("!H", data[2:4])[0] == 4321
    finally:
        for s in held:
            s.close()
    survived(daemon)


def test_junk_frames_over_tcp(daemon):
    rng = random.Random(7)
    for conn in range(4):
        with socket.create_connection((MAIN, daemon.port), timeout=5) as s:
            s.settimeout(0.2)
            for _ in range(100):
                body = junk(rng)
                try:
                    s.sendall(struct.pack("!H", len(body)) + body)
                    while s.recv(65535):
                        pass
                except (socket.timeout, ConnectionError):
                    pass
    # A frame that promises more than it sends, then the connection goes.
    with socket.create_connection((MAIN, daemon.port), timeout=5) as s:
        s.sendall(b"\xff\xff" + b"\x00" * 100)
    survived(daemon)


def test_a_tcp_client_that_never_reads(daemon):
    # Queries for a large answer pile up unread on one connection; the
    # daemon's sends to it stall, and everyone else is still served.
    q = daemon.client.make("huge.example.test", "TXT").to_wire()
    frame = struct.pack("!H", len(q)) + q
    with socket.create_connection((MAIN, daemon.port), timeout=5) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(0.5)
        sent = 0
        try:
            for _ in range(2000):
                s.sendall(frame)
                sent += 1
        except (socket.timeout, ConnectionError):
            pass
        assert sent > 0
        every_listener_answers(daemon)
        still_answers(daemon, tcp=True)
    survived(daemon)
