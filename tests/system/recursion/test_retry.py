"""Lost datagrams: a server that drops the first queries for a name (as a
congested path does) must still get the question answered, by asking it
again, each time as a new query (its own port and id), both when
iterating and when forwarding.  And the daemon's shared UDP sockets get
a receive buffer larger than the system's default where the system
allows, so bursts are not dropped before a worker reads them."""
import subprocess
from collections import Counter

import dns.flags
import dns.message
import dns.rcode
import dns.rrset
import pytest

from conftest import KESTREL, SPOOF, FakeServer, Kestrel

SOA = "ns.spoof.lab. host.spoof.lab. 1 3600 600 86400 300"


def reply(q, rdtype=None, text=None, rcode=dns.rcode.NOERROR):
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    r.set_rcode(rcode)
    name = q.question[0].name
    if rdtype is None:
        r.authority.append(dns.rrset.from_text("spoof.lab.", 300, "IN", "SOA", SOA))
    else:
        r.answer.append(dns.rrset.from_text(name, 300, "IN", rdtype, text))
    return r


class Dropper:
    """Answers the n-th query for a name only once it has dropped the ones
    before: names "dropN-..." lose their first N queries."""

    def __init__(self):
        self.asked = Counter()

    def __call__(self, q, sock, peer):
        name = q.question[0].name.to_text().lower()
        rdtype = q.question[0].rdtype
        self.asked[name] += 1
        if name == "ns.spoof.lab." and rdtype == dns.rdatatype.A:
            sock.sendto(reply(q, "A", SPOOF).to_wire(), peer)
            return
        first = name.split(".")[0]
        drops = int(first[4]) if first.startswith("drop") else 0
        if self.asked[name] <= drops:
            return
        if name == "spoof.lab." or drops == 0:
            sock.sendto(reply(q).to_wire(), peer)
            return
        sock.sendto(reply(q, "A", f"192.0.2.{60 + drops}").to_wire(), peer)


@pytest.fixture(scope="module")
def dropper(hierarchy):
    handler = Dropper()
    server = FakeServer(handler)
    yield server, handler
    server.close()


def addresses(msg):
    return {rd.to_text() for rrs in msg.answer if rrs.rdtype == dns.rdatatype.A for rd in rrs}


@pytest.mark.parametrize("mode,options", [
    ("iterating", ""),
    ("forwarding", f"  forwarders {{ {SPOOF}; }};\n  forward only;\n"),
])
@pytest.mark.parametrize("drops", [1, 2])
def test_lost_queries_are_asked_again(hierarchy, dropper, tmp_path, mode, options, drops):
    server, handler = dropper
    k = Kestrel(tmp_path / "k", hierarchy.hint, extra_options=options)
    try:
        name = f"drop{drops}-{mode}.spoof.lab."
        before = len(server.seen)
        r = k.query(name, "A", timeout=25.0)
        assert r.rcode() == dns.rcode.NOERROR, r.to_text()
        assert addresses(r) == {f"192.0.2.{60 + drops}"}, r.to_text()
        assert handler.asked[name] == drops + 1
        tries = [(port, qid) for port, qid, n in server.seen[before:] if n == name]
        assert len(tries) == drops + 1
        # Each try is a query of its own: a forger who saw the lost one
        # learns nothing about the next.
        assert len({port for port, _ in tries}) == len(tries), tries
        # And the answer was cached: asked again, nobody is asked.
        assert addresses(k.query(name, "A")) == {f"192.0.2.{60 + drops}"}
        assert handler.asked[name] == drops + 1
    finally:
        k.stop()


def receive_buffers(filter_expr):
    """The receive buffer sizes (ss's rb) of the UDP sockets ss's filter
    selects."""
    out = subprocess.run(["ss", "-u", "-a", "-n", "-m", "-H", filter_expr],
                         capture_output=True, text=True, check=True, timeout=30).stdout
    sizes = []
    for line in out.splitlines():
        if "skmem:(" in line:
            fields = line.split("skmem:(")[1].split(")")[0].split(",")
            sizes += [int(f[2:]) for f in fields if f.startswith("rb")]
    return sizes


def sysctl(name):
    with open(f"/proc/sys/net/core/{name}") as f:
        return int(f.read())


def test_client_sockets_get_a_larger_receive_buffer(hierarchy, tmp_path):
    k = Kestrel(tmp_path / "k", hierarchy.hint)
    try:
        # The hierarchy's servers listen on port 53 too: only the
        # daemon's own address counts.
        sizes = receive_buffers(f"src {KESTREL}:53")
        assert sizes
        # The kernel keeps twice what it is asked for, within its limit.
        expected = max(sysctl("rmem_default"), 2 * min(4 << 20, sysctl("rmem_max")))
        assert all(size >= expected for size in sizes), (sizes, expected)
    finally:
        k.stop()
