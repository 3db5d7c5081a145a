"""The fixture itself: a program starts on a free port, is waited for and
is always stopped by its own pid."""
import socket
import sys

from conftest import udp_ready

ECHO = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
'''


def test_program_started_waited_and_stopped(program, port, tmp_path):
    script = tmp_path / "echo.py"
    script.write_text(ECHO)
    p = program([sys.executable, script, port], ready=udp_ready(port))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(b"hello", ("127.0.0.1", port))
        assert s.recvfrom(100)[0] == b"hello"
    assert p.alive()
    assert p.stop() != 0 or not p.alive()
    assert not p.alive()
