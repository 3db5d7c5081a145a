"""kel-echo: the echo service on kel sockets answers over UDP on 127.0.0.1
and ::1, from the address each datagram was sent to."""
import signal
import socket

import pytest

from conftest import binary, udp_ready


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.fixture
def echo(program, port):
    p = program([binary("kel-echo"), port, 2], ready=udp_ready(port))
    return p, port


@pytest.mark.parametrize("family,host", [(socket.AF_INET, "127.0.0.1"),
                                         (socket.AF_INET6, "::1")])
def test_answers_each_datagram_from_its_address(echo, family, host):
    if family == socket.AF_INET6 and not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    _, port = echo
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        for i, size in enumerate([1, 12, 512, 1400, 4000]):
            payload = bytes([i]) * size
            s.sendto(payload, (host, port))
            data, peer = s.recvfrom(65535)
            assert data == payload
            assert peer[0] == host and peer[1] == port


def test_many_clients_at_once(echo):
    _, port = echo
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(16)]
    try:
        for i, s in enumerate(socks):
            s.settimeout(2)
            for j in range(8):
                s.sendto(b"%d:%d" % (i, j), ("127.0.0.1", port))
        for i, s in enumerate(socks):
            got = sorted(s.recvfrom(100)[0] for _ in range(8))
            assert got == sorted(b"%d:%d" % (i, j) for j in range(8))
    finally:
        for s in socks:
            s.close()


def test_stops_cleanly_on_sigterm(echo):
    p, _ = echo
    assert p.stop(signal.SIGTERM) == 0
    assert "ERROR" not in p.stderr_path.read_text(errors="replace")
