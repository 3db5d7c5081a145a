"""Where the daemon listens: the listen-on lists applied to the host's
interfaces, UDP and TCP listeners on each selected address, reloads that
move or drop listeners, the IPv6 wildcard listener, and a stop that lets
every listener go cleanly under the sanitizers."""
import errno
import re
import signal
import socket

import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import binary, free_port

ZONE = """$TTL 300
@ SOA ns hostmaster 1 3600 900 604800 300
  NS ns
ns A 127.0.0.1
www A 192.0.2.80
"""


def write_conf(tmp_path, listen):
    conf = tmp_path / "k.conf"
    conf.write_text(
        "options {\n"
        f'  directory "{tmp_path}";\n'
        "  pid-file none;\n"
        f"{listen}"
        "  recursion no;\n"
        "};\n"
        'zone "example.test" { type master; file "example.db"; };\n')
    return conf


def log(p):
    return p.stderr_path.read_text(errors="replace")


def start(program, tmp_path, listen, extra=()):
    (tmp_path / "example.db").write_text(ZONE)
    conf = write_conf(tmp_path, listen)
    p = program([binary("kestrel"), "-g", "-n", "2", *extra, "-c", conf])
    p.wait_for(lambda: "running" in log(p), what="running")
    return p, conf


def reload(p, tmp_path, listen, runs):
    write_conf(tmp_path, listen)
    p.signal(signal.SIGHUP)
    p.wait_for(lambda: log(p).count("running") >= runs, what=f"{runs} x running")


def udp_bound(host, port):
    """True when some socket holds the UDP address (ours cannot bind it)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        try:
            s.bind((host, port))
            return False
        except OSError as e:
            assert e.errno == errno.EADDRINUSE, e
            return True


def tcp_accepts(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def answers(host, port, tcp=False):
    """The address www.example.test has in the answer from host#port."""
    q = dns.message.make_query("www.example.test", "A")
    ask = dns.query.tcp if tcp else dns.query.udp
    r = ask(q, host, port=port, timeout=3)
    assert r.rcode() == dns.rcode.NOERROR, r
    return [rd.address for rrset in r.answer for rd in rrset]


def sanitizer_clean(text):
    for bad in ("AddressSanitizer", "LeakSanitizer", "runtime error"):
        assert bad not in text, text[-4000:]


def test_listens_only_where_the_list_says(program, tmp_path):
    port = free_port()
    p, _ = start(program, tmp_path,
                 f"  listen-on port {port} {{ 127.0.0.1; }};\n  listen-on-v6 {{ none; }};\n")
    text = log(p)
    assert re.search(rf"listening on IPv4 interface \S+, 127\.0\.0\.1#{port}\n", text), text
    assert len(re.findall(r"listening on IPv\d interface", text)) == 1, text
    assert udp_bound("127.0.0.1", port)
    assert tcp_accepts("127.0.0.1", port)
    assert answers("127.0.0.1", port) == ["192.0.2.80"]
    assert answers("127.0.0.1", port, tcp=True) == ["192.0.2.80"]
    assert "not listening on any interfaces" not in text
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_reload_moves_listeners_and_drops_old_ones(program, tmp_path):
    first, second = free_port(), free_port()
    while second == first:
        second = free_port()
    p, _ = start(program, tmp_path,
                 f"  listen-on port {first} {{ 127.0.0.1; }};\n  listen-on-v6 {{ none; }};\n")
    assert tcp_accepts("127.0.0.1", first)

    # Two elements of different ports: both listened on.
    reload(p, tmp_path,
           f"  listen-on port {first} {{ 127.0.0.1; }};\n"
           f"  listen-on port {second} {{ 127.0.0.1; }};\n"
           "  listen-on-v6 { none; };\n", 2)
    assert tcp_accepts("127.0.0.1", first) and tcp_accepts("127.0.0.1", second)
    assert answers("127.0.0.1", second) == ["192.0.2.80"]
    assert "no longer listening" not in log(p)

    # Only the second port: the first is let go.
    reload(p, tmp_path,
           f"  listen-on port {second} {{ 127.0.0.1; }};\n  listen-on-v6 {{ none; }};\n", 3)
    assert f"no longer listening on 127.0.0.1#{first}" in log(p)
    # The sockets close once the interface's clients have let it go, which
    # a loaded machine may take a moment to run.
    p.wait_for(lambda: not tcp_accepts("127.0.0.1", first), what=f"port {first} let go (TCP)")
    p.wait_for(lambda: not udp_bound("127.0.0.1", first), what=f"port {first} let go (UDP)")
    assert answers("127.0.0.1", second) == ["192.0.2.80"]

    # None at all.
    reload(p, tmp_path, "  listen-on { none; };\n  listen-on-v6 { none; };\n", 4)
    text = log(p)
    assert f"no longer listening on 127.0.0.1#{second}" in text
    assert "not listening on any interfaces" in text
    p.wait_for(lambda: not tcp_accepts("127.0.0.1", second), what=f"port {second} let go")
    assert p.stop() == 0
    sanitizer_clean(log(p))


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
def test_ipv6_any_is_one_wildcard_listener(program, tmp_path):
    port = free_port()
    p, _ = start(program, tmp_path,
                 "  listen-on { none; };\n"
                 f"  listen-on-v6 port {port} {{ any; }};\n")
    text = log(p)
    assert f"listening on IPv6 interfaces, port {port}" in text, text
    assert not re.search(r"listening on IPv6 interface \S+,", text), text
    assert udp_bound("::", port)
    assert tcp_accepts("::1", port)
    # The reply comes from the address the query went to.
    assert answers("::1", port) == ["192.0.2.80"]
    assert answers("::1", port, tcp=True) == ["192.0.2.80"]
    # A rescan finds it again: nothing new, nothing dropped.
    reload(p, tmp_path,
           "  listen-on { none; };\n"
           f"  listen-on-v6 port {port} {{ any; }};\n", 2)
    assert log(p).count(f"listening on IPv6 interfaces, port {port}") == 1
    assert "no longer listening" not in log(p)
    assert p.stop() == 0
    sanitizer_clean(log(p))


def udp_sockets_on(port):
    """How many UDP sockets are bound to 127.0.0.1#port."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/udp") as f:
        return sum(1 for line in f.readlines()[1:] if line.split()[1] == local)


@pytest.mark.parametrize("workers,listeners,expected", [
    ("4", "4", 4),
    ("2", "200", 2),  # never more listeners than workers
])
def test_each_udp_listener_is_a_socket_of_its_own(program, tmp_path, workers, listeners,
                                                  expected):
    port = free_port()
    (tmp_path / "example.db").write_text(ZONE)
    conf = write_conf(tmp_path,
                      f"  listen-on port {port} {{ 127.0.0.1; }};\n  listen-on-v6 {{ none; }};\n")
    p = program([binary("kestrel"), "-g", "-n", workers, "-U", listeners, "-c", conf])
    p.wait_for(lambda: "running" in log(p), what="running")
    assert f"using {expected} UDP listeners per interface" in log(p)
    assert udp_sockets_on(port) == expected
    # Queries from many source ports land on every socket; all are answered.
    for _ in range(64):
        assert answers("127.0.0.1", port) == ["192.0.2.80"]
    assert p.stop() == 0
    sanitizer_clean(log(p))


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
def test_ipv6_source_address_gets_a_udp_listener_of_its_own(program, tmp_path):
    port = free_port()
    (tmp_path / "example.db").write_text(ZONE)
    conf = tmp_path / "k.conf"

    def write(zone_options):
        conf.write_text(
            "options {\n"
            f'  directory "{tmp_path}";\n'
            "  pid-file none;\n"
            "  listen-on { none; };\n"
            f"  listen-on-v6 port {port} {{ any; }};\n"
            "  recursion no;\n"
            "};\n"
            f'zone "example.test" {{ type master; file "example.db"; {zone_options} }};\n')

    # Replies to what the zone sends from ::1 on the listened port must reach
    # a socket of that address, which the wildcard listener would not be.
    write(f"notify-source-v6 ::1 port {port};")
    p = program([binary("kestrel"), "-g", "-n", "2", "-c", conf])
    p.wait_for(lambda: "running" in log(p), what="running")
    text = log(p)
    assert f"listening on IPv6 interfaces, port {port}" in text
    assert re.search(rf"additionally listening on IPv6 interface \S+, ::1#{port}\n", text), text
    assert answers("::1", port) == ["192.0.2.80"]

    # Without that source the extra listener goes at the next load.
    write("")
    p.signal(signal.SIGHUP)
    p.wait_for(lambda: log(p).count("running") >= 2, what="reloaded")
    assert f"no longer listening on ::1#{port}" in log(p)
    assert f"no longer listening on ::#{port}" not in log(p)
    assert answers("::1", port) == ["192.0.2.80"]
    assert p.stop() == 0
    sanitizer_clean(log(p))


def only_here(port):
    return f"  listen-on port {port} {{ 127.0.0.1; }};\n  listen-on-v6 {{ none; }};\n"


def test_a_second_daemon_on_the_same_address_fails_there(program, tmp_path):
    port = free_port()
    first, _ = start(program, tmp_path, only_here(port))
    assert udp_sockets_on(port) == 2
    # The same configuration again, from a directory of its own.
    other = tmp_path / "second"
    other.mkdir()
    second = program([binary("kestrel"), "-g", "-n", "2", "-c", tmp_path / "k.conf"],
                     cwd=other)
    second.wait_for(lambda: "running" in log(second), what="running")
    text = log(second)
    assert (f"could not listen on UDP socket: address in use (127.0.0.1#{port})\n"
            in text), text
    assert "not listening on any interfaces" in text
    # It took no socket of the port; the first one answers every query,
    # over UDP from many source ports and over TCP.
    assert udp_sockets_on(port) == 2
    for _ in range(64):
        assert answers("127.0.0.1", port) == ["192.0.2.80"]
    assert answers("127.0.0.1", port, tcp=True) == ["192.0.2.80"]
    assert second.stop() == 0
    assert answers("127.0.0.1", port) == ["192.0.2.80"]
    assert first.stop() == 0
    sanitizer_clean(log(first))
    sanitizer_clean(log(second))


def holder(kind, port, reuseport=False):
    s = socket.socket(socket.AF_INET, kind)
    if reuseport:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if kind == socket.SOCK_STREAM:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    if kind == socket.SOCK_STREAM:
        s.listen()
    return s


# A program holding the UDP port, also one that offers to share it.
@pytest.mark.parametrize("reuseport", [False, True], ids=["alone", "shareable"])
def test_a_udp_port_held_by_another_program_is_named(program, tmp_path, reuseport):
    port = free_port()
    with holder(socket.SOCK_DGRAM, port, reuseport) as held:
        p, _ = start(program, tmp_path, only_here(port))
        text = log(p)
        assert (f"could not listen on UDP socket: address in use (127.0.0.1#{port})\n"
                in text), text
        assert "creating IPv4 interface lo failed; interface ignored" in text
        assert "not listening on any interfaces" in text
        # Nothing of ours joined the program's socket.
        assert udp_sockets_on(port) == 1
        held.settimeout(0.5)
        assert p.stop() == 0
    sanitizer_clean(log(p))


def test_a_tcp_port_held_by_another_program_is_named(program, tmp_path):
    port = free_port()
    with holder(socket.SOCK_STREAM, port):
        p, _ = start(program, tmp_path, only_here(port))
        text = log(p)
        assert f"binding TCP socket: address in use (127.0.0.1#{port})\n" in text, text
        # UDP is served all the same.
        assert answers("127.0.0.1", port) == ["192.0.2.80"]
        assert p.stop() == 0
    sanitizer_clean(log(p))
