"""Response rate limiting side by side with knotd (its rate-limiting
module) and nsd (its own), each serving the same zone with the same rate
and slip: one source floods one question at a steady pace, and the three
servers answer and truncate alike. Another source is answered meanwhile
(by kestrel; its own tests check TCP, exempt clients and log-only mode).

How the three count differs at the edges, so the comparison is made where
they agree by design:
- truncated answers (every second answer held back) agree with both
  peers over the whole flood;
- answered: each entry of kestrel is given one second's worth of credit,
  knotd's four seconds', so the first seconds of a flood differ; after
  them both let the rate through each second, and that is compared;
- nsd's count decays and includes the queries it held back, so under a
  steady flood it lets less than the rate through: kestrel answers at
  least as many as nsd and never more than knotd."""
import select
import socket
import time

import dns.flags
import dns.message
import pytest

from conftest import FLOODER, ZONE, Program, binary, free_port

OTHER = "127.0.2.6"  # in another /24: knotd's prefix is fixed at 24 bits
RATE = 50
SLIP = 2
PACE = 500      # queries a second
SECONDS = 8
STEADY = 4      # the last seconds, where every server is in its steady state


def answers(port):
    def probe():
        q = dns.message.make_query("www.flood.test", "A")
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(0.5)
            s.sendto(q.to_wire(), ("127.0.0.1", port))
            s.recv(65535)
            s.close()
            return True
        except OSError:
            return False
    return probe


class Kestrel:
    def __init__(self, workdir):
        self.port = free_port()
        (workdir / "flood.test.db").write_text(ZONE)
        (workdir / "kestrel.conf").write_text(
            f'options {{ directory "{workdir}"; pid-file none; recursion no;\n'
            f'  listen-on port {self.port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }};\n'
            f'  rate-limit {{ responses-per-second {RATE}; slip {SLIP}; }}; }};\n'
            'zone "flood.test" { type master; file "flood.test.db"; };\n')
        self.proc = Program([binary("kestrel"), "-g", "-c", str(workdir / "kestrel.conf")],
                            workdir)
        self.proc.wait_for(lambda: "running" in self.proc.stderr(), 60, "running")


class Knotd:
    def __init__(self, workdir):
        self.port = free_port()
        (workdir / "flood.test.db").write_text(ZONE)
        (workdir / "db").mkdir()
        (workdir / "knot.conf").write_text(
            f"server:\n    listen: 127.0.0.1@{self.port}\n    rundir: {workdir}\n"
            "    udp-workers: 2\n    tcp-workers: 1\n    background-workers: 1\n"
            f"database:\n    storage: {workdir}/db\n"
            "log:\n  - target: stderr\n    any: warning\n"
            f"mod-rrl:\n  - id: flood\n    rate-limit: {RATE}\n    slip: {SLIP}\n"
            "template:\n  - id: default\n    global-module: mod-rrl/flood\n"
            f"    storage: {workdir}\n"
            'zone:\n  - domain: "flood.test."\n    file: flood.test.db\n')
        self.proc = Program(["knotd", "-c", str(workdir / "knot.conf")], workdir)
        self.proc.wait_for(answers(self.port), 60, "answering")


class Nsd:
    def __init__(self, workdir):
        self.port = free_port()
        (workdir / "flood.test.db").write_text(ZONE)
        (workdir / "nsd.conf").write_text(
            f"server:\n  ip-address: 127.0.0.1@{self.port}\n  port: {self.port}\n"
            f'  zonesdir: "{workdir}"\n  pidfile: ""\n  username: ""\n  chroot: ""\n'
            f'  database: ""\n  xfrdfile: "{workdir}/xfrd.state"\n'
            f'  zonelistfile: "{workdir}/zone.list"\n  server-count: 1\n'
            f"  rrl-ratelimit: {RATE}\n  rrl-slip: {SLIP}\n  rrl-ipv4-prefix-length: 24\n"
            "  rrl-whitelist-ratelimit: 0\n"
            "remote-control:\n  control-enable: no\n"
            'zone:\n  name: "flood.test."\n  zonefile: "flood.test.db"\n')
        self.proc = Program(["nsd", "-d", "-c", str(workdir / "nsd.conf")], workdir)
        self.proc.wait_for(answers(self.port), 60, "answering")


def flood(port, during=None):
    """PACE queries a second for SECONDS from FLOODER, one question; the
    replies by the second of the flood they answer, as (answered,
    truncated) counts (a sender that fell behind on a busy machine puts
    what it sent late into one more row), and the seconds it took."""
    q = dns.message.make_query("www.flood.test", "A")
    per_second = [[0, 0] for _ in range(SECONDS + 1)]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        s.bind((FLOODER, 0))
        s.setblocking(False)
        sent_at = {}

        def gather(wait):
            while select.select([s], [], [], wait)[0]:
                r = dns.message.from_wire(s.recv(65535))
                second = sent_at.pop(r.id, None)
                if second is not None:
                    per_second[second][1 if r.flags & dns.flags.TC else 0] += 1
                wait = 0

        start = time.monotonic()
        for i in range(PACE * SECONDS):
            due = start + i / PACE
            while time.monotonic() < due:
                gather(max(0.0, due - time.monotonic()))
            q.id = i & 0xFFFF
            sent_at[q.id] = min(int(time.monotonic() - start), SECONDS)
            s.sendto(q.to_wire(), ("127.0.0.1", port))
            if during is not None and i == PACE * SECONDS // 2:
                during()
        took = time.monotonic() - start
        gather(2.0)
    return per_second, took


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    started = {}
    try:
        for name, make in (("kestrel", Kestrel), ("knotd", Knotd), ("nsd", Nsd)):
            started[name] = make(tmp_path_factory.mktemp(name))
        yield started
    finally:
        for s in started.values():
            s.proc.stop()


@pytest.fixture(scope="module")
def floods(servers):
    others = []

    def meanwhile():
        for _ in range(10):
            q = dns.message.make_query("www.flood.test", "A")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((OTHER, 0))
                s.settimeout(10)
                s.sendto(q.to_wire(), ("127.0.0.1", servers["kestrel"].port))
                others.append(dns.message.from_wire(s.recv(65535)))

    got = {}
    for name, server in servers.items():
        got[name] = flood(server.port, meanwhile if name == "kestrel" else None)
    got["others"] = others
    return got


def totals(flooded, seconds=None):
    per_second = flooded[0]
    rows = per_second if seconds is None else per_second[SECONDS - seconds:SECONDS]
    return sum(r[0] for r in rows), sum(r[1] for r in rows)


@pytest.mark.parametrize("peer", ["knotd", "nsd"])
def test_truncated_as_the_peers(floods, peer):
    ours, theirs = totals(floods["kestrel"])[1], totals(floods[peer])[1]
    assert theirs > 0 and abs(ours - theirs) <= 0.2 * theirs, (floods["kestrel"], floods[peer])


def test_answered_as_knotd_after_the_first_seconds(floods):
    ours, theirs = totals(floods["kestrel"], STEADY)[0], totals(floods["knotd"], STEADY)[0]
    assert theirs > 0 and abs(ours - theirs) <= 0.2 * theirs, (floods["kestrel"], floods["knotd"])
    # Over the whole flood: the rate each second and one second's burst.
    answered = totals(floods["kestrel"])[0]
    took = floods["kestrel"][1]
    assert RATE * (SECONDS - 1) <= answered <= RATE * (took + 2), floods["kestrel"]


def test_answered_between_nsd_and_knotd(floods):
    ours = totals(floods["kestrel"])[0]
    assert totals(floods["nsd"])[0] <= ours <= totals(floods["knotd"])[0], floods


def test_another_source_answered_meanwhile(floods):
    assert len(floods["others"]) == 10
    assert all(r.answer and not r.flags & dns.flags.TC for r in floods["others"])
