"""TCP service under idle connections: while more clients than tcp-clients
hold connections open without a word, the daemon keeps accepting, closes
the connection idle the longest to make room, and answers a new client's
query; its descriptors stay bounded."""
import os
import resource
import socket
import time

import dns.message
import dns.query
import dns.rcode

from conftest import binary, free_port

ZONE = """$TTL 300
@ SOA ns hostmaster 1 3600 900 604800 300
  NS ns
ns A 127.0.0.1
www A 192.0.2.80
"""

TCP_CLIENTS = 100
IDLE = 2000


def log(p):
    return p.stderr_path.read_text(errors="replace")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        need = hard
    if soft == resource.RLIM_INFINITY or soft >= need:
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def idle_connections(port, n):
    """n connections started to the port, none of which will say anything."""
    conns = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns.append(s)
    return conns


def test_new_queries_are_answered_beside_idle_connections(program, tmp_path):
    raise_nofile(IDLE + 512)
    port = free_port()
    (tmp_path / "example.db").write_text(ZONE)
    conf = tmp_path / "k.conf"
    conf.write_text(
        "options {\n"
        f'  directory "{tmp_path}";\n'
        "  pid-file none;\n"
        f"  listen-on port {port} {{ 127.0.0.1; }};\n"
        "  listen-on-v6 { none; };\n"
        f"  tcp-clients {TCP_CLIENTS};\n"
        "  recursion no;\n"
        "};\n"
        'zone "example.test" { type master; file "example.db"; };\n')
    p = program([binary("kestrel"), "-g", "-n", "2", "-c", conf])
    p.wait_for(lambda: "running" in log(p), what="running")
    at_rest = descriptors(p.pid)
    # Whatever the daemon holds beyond its own files: tcp-clients
    # connections and, in a burst of accepts, as many again whose closing to
    # make room is still queued on their workers.
    bound = at_rest + 2 * TCP_CLIENTS + 64

    idle = idle_connections(port, IDLE)
    try:
        q = dns.message.make_query("www.example.test", "A")
        waits = []
        most = at_rest
        for _ in range(15):
            started = time.monotonic()
            # Generous: the point is that it is answered at all while the
            # idle ones would hold every slot.
            r = dns.query.tcp(q, "127.0.0.1", port=port, timeout=10)
            waits.append(time.monotonic() - started)
            assert r.rcode() == dns.rcode.NOERROR
            assert [rd.address for rrset in r.answer for rd in rrset] == ["192.0.2.80"]
            most = max(most, descriptors(p.pid))
            time.sleep(max(0.0, 1.0 - waits[-1]))
        print("TCP query times beside idle connections (s):",
              " ".join(f"{w:.3f}" for w in waits), "descriptors at most", most,
              "at rest", at_rest, "now", descriptors(p.pid))
        assert most <= bound, (most, bound)
        # UDP all along.
        assert dns.query.udp(q, "127.0.0.1", port=port, timeout=5).rcode() == dns.rcode.NOERROR
    finally:
        for s in idle:
            s.close()
    assert p.stop() == 0
    text = log(p)
    for bad in ("AddressSanitizer", "LeakSanitizer", "runtime error"):
        assert bad not in text, text[-4000:]
