"""Lost datagrams: a server that drops the first queries for a name (as a
congested path does) must still get the question answered, by asking it
again, each time as a new query (its own port and id), both when
iterating and when forwarding.  And the daemon's shared UDP sockets get
a receive buffer larger than the system's default where the system
allows, so bursts are not dropped before a worker reads them.  A zone's
only server that stalls or answers late is asked again, with longer
waits, for as long as the resolution's time allows."""
import subprocess
import threading
import time
from collections import Counter

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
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
        self.respond(q, sock, peer, name, rdtype)

    def respond(self, q, sock, peer, name, rdtype):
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


class Staller(Dropper):
    """A zone's only server in trouble: "stall-..." names get no answer to
    the queries of their first STALL seconds, "slow-..." names every
    answer SLOW seconds late; anything else is answered at once."""
    STALL = 1.5
    SLOW = 1.2

    def __init__(self):
        super().__init__()
        self.first = {}

    def respond(self, q, sock, peer, name, rdtype):
        wire = reply(q, "A", "192.0.2.80").to_wire() if rdtype == dns.rdatatype.A \
            else reply(q).to_wire()
        now = time.monotonic()
        start = self.first.setdefault(name, now)
        if name.startswith("stall-") and now - start < self.STALL:
            return
        if name.startswith("slow-"):
            threading.Timer(self.SLOW, sock.sendto, (wire, peer)).start()
            return
        sock.sendto(wire, peer)


@pytest.mark.parametrize("kind", ["stall", "slow"])
def test_a_lone_server_answering_late_is_asked_again_within_the_budget(hierarchy, dropper,
                                                                       tmp_path, kind):
    server, _ = dropper
    handler = Staller()
    dropping, server.handler = server.handler, handler
    k = Kestrel(tmp_path / "k", hierarchy.hint)
    try:
        # The server answers at once first: known as fast, its first waits
        # are short ones.
        assert k.query("warm.spoof.lab.", "A", timeout=25.0).rcode() == dns.rcode.NOERROR
        name = f"{kind}-1.spoof.lab."
        # (An answer at all is within the resolution's 10 s.)
        r = k.query(name, "A", timeout=25.0)
        assert r.rcode() == dns.rcode.NOERROR, r.to_text()
        assert addresses(r) == {"192.0.2.80"}, r.to_text()
        # Asked again and again, each wait longer: a few queries, not 50.
        assert handler.asked[name] <= 12, handler.asked[name]
    finally:
        k.stop()
        server.handler = dropping


def test_a_silent_lone_server_fails_before_the_budget_ends(hierarchy, dropper, tmp_path):
    """Nothing answers for the zone: SERVFAIL once the back-off has used
    the resolution's time (10 s), as the server's failure."""
    server, _ = dropper
    handler = Staller()
    handler.STALL = 3600
    dropping, server.handler = server.handler, handler
    k = Kestrel(tmp_path / "k", hierarchy.hint)
    try:
        r = k.query("stall-forever.spoof.lab.", "A", timeout=40.0)
        assert r.rcode() == dns.rcode.SERVFAIL, r.to_text()
        assert handler.asked["stall-forever.spoof.lab."] <= 12
    finally:
        k.stop()
        server.handler = dropping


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
