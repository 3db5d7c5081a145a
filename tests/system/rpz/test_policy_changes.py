"""Policy zones that change while the server runs: a dynamic update, a
reload of the zone file, a new configuration without the zone or with
the list in another order.  Each answer after the change follows the new
data, also on the worker and client objects that answered from the old
data just before (one worker, so the same ones answer every query).

A plain authoritative server on loopback: the policy applies to its own
zone's answers (recursive-only no), no hierarchy needed."""
import os

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.update
import pytest

from loadmodule import load as _load
from pathlib import Path

HERE = Path(__file__).resolve().parent
_system = _load("system_conftest", HERE.parent / "conftest.py")
ctlutil = _load("rpz_ctlutil", HERE.parent / "control" / "ctlutil.py", conftest=_system)

SITE = ("$TTL 300\n@ SOA ns h 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n"
        "a A 192.0.2.1\nb A 192.0.2.2\nc A 192.0.2.3\nd A 192.0.2.4\n"
        "x.sub A 192.0.2.5\n")


def policy(serial, *triggers):
    return ("$TTL 300\n@ SOA ns h %d 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n" % serial +
            "".join(f"{t}\n" for t in triggers))


class Server:
    def __init__(self, program, tmp_path, files, order, extra_zones=""):
        self.dir = tmp_path
        self.keyfile, _name, _secret, self.ctl_port, self.controls = \
            ctlutil.inet_channel(tmp_path)
        self.dns_port = _system.free_port()
        (tmp_path / "site.test.db").write_text(SITE)
        for name, text in files.items():
            (tmp_path / f"{name}.db").write_text(text)
        self.conf = self.configure(order, extra_zones)
        self.proc = program([_system.binary("kestrel"), "-g", "-n", "1", "-c", self.conf],
                            cwd=tmp_path, env=ctlutil.ENV)
        self.proc.wait_for(lambda: "running" in self.log(), timeout=120, what="running")
        # Our own server on that port, serving its zone (not another test's
        # server that took the port first).
        assert "could not listen" not in self.log(), self.log()
        _system.wait_until(lambda: self.serves_site(), timeout=60, what="site.test served")

    def serves_site(self):
        try:
            r = dns.query.udp(dns.message.make_query("site.test.", "SOA"), "127.0.0.1",
                              port=self.dns_port, timeout=5)
        except dns.exception.Timeout:
            return False
        return r.rcode() == dns.rcode.NOERROR and bool(r.flags & dns.flags.AA)

    def configure(self, order, extra_zones=""):
        entries = "".join(f'zone "{z}"; ' for z in order)
        zones = 'zone "site.test" { type master; file "site.test.db"; };\n'
        for z in order:
            update = " allow-update { 127.0.0.1; };" if z == "upd.rpz" else ""
            zones += f'zone "{z}" {{ type master; file "{z}.db";{update} }};\n'
        return ctlutil.write_conf(
            self.dir, self.dns_port, self.controls, zones + extra_zones,
            options=f"  recursion no;\n  response-policy {{ {entries}}} recursive-only no;\n")

    def log(self):
        return self.proc.stderr_path.read_text(errors="replace")

    def ctl(self, *args):
        r = ctlutil.kctl(args, keyfile=self.keyfile, port=self.ctl_port)
        assert r.returncode == 0, (r.stdout, r.stderr)
        return r.stdout

    def query(self, name):
        q = dns.message.make_query(name, "A")
        return dns.query.udp(q, "127.0.0.1", port=self.dns_port, timeout=10)

    def outcome(self, name):
        """What the client sees: the rcode and the answer's addresses."""
        r = self.query(name)
        return dns.rcode.to_text(r.rcode()), sorted(rd.to_text() for rrs in r.answer
                                                    for rd in rrs)

    def update(self, zone, *changes):
        u = dns.update.UpdateMessage(zone)
        for op, owner, rdata in changes:
            if op == "add":
                u.add(owner, 300, "CNAME", rdata)
            else:
                u.delete(owner)
        r = dns.query.tcp(u, "127.0.0.1", port=self.dns_port, timeout=30)
        assert r.rcode() == dns.rcode.NOERROR, r


NX = ("NXDOMAIN", [])
NODATA = ("NOERROR", [])


def answered(address):
    return ("NOERROR", [address])


def warm(server, names, times=3):
    """Several answers from the data as it is, so that the client objects
    keep the policy zone's database between requests."""
    for _ in range(times):
        for n in names:
            server.outcome(n)


@pytest.fixture
def server(program, tmp_path):
    return Server(program, tmp_path,
                  {"upd.rpz": policy(1, "a.site.test CNAME .", "d.site.test CNAME ."),
                   "file.rpz": policy(1, "b.site.test CNAME *.", "d.site.test CNAME *.")},
                  ["upd.rpz", "file.rpz"])


def test_update_applies_to_the_next_answer(server):
    warm(server, ["a.site.test.", "c.site.test."])
    assert server.outcome("c.site.test.") == answered("192.0.2.3")
    server.update("upd.rpz", ("add", "c.site.test.upd.rpz.", "."),
                  ("delete", "a.site.test.upd.rpz.", None))
    assert [server.outcome(n) for n in ("c.site.test.", "a.site.test.")] == \
        [NX, answered("192.0.2.1")]


def test_address_trigger_added_and_removed_by_update(server):
    """An answer's address as the trigger: added, the next answer is
    rewritten; deleted again (the owner's node stays in the zone, empty),
    the next one is not."""
    warm(server, ["c.site.test."])
    owner = "32.3.2.0.192.rpz-ip.upd.rpz."
    server.update("upd.rpz", ("add", owner, "."))
    assert server.outcome("c.site.test.") == NX
    server.update("upd.rpz", ("delete", owner, None))
    assert server.outcome("c.site.test.") == answered("192.0.2.3")


def test_reload_applies_to_the_next_answer(server):
    warm(server, ["b.site.test.", "c.site.test."])
    assert server.outcome("b.site.test.") == NODATA
    path = server.dir / "file.rpz.db"
    path.write_text(policy(2, "c.site.test CNAME *."))
    os.utime(path, (1e9 + 10, 2e9))  # newer than what was loaded, whatever the clock
    assert server.ctl("reload", "file.rpz") == "zone reload successful\n"
    assert [server.outcome(n) for n in ("b.site.test.", "c.site.test.")] == \
        [answered("192.0.2.2"), NODATA]


@pytest.mark.parametrize("order,expect", [
    # The zone gone from the list and the configuration: its triggers with it.
    (["upd.rpz"], {"a.site.test.": NX, "b.site.test.": answered("192.0.2.2"),
                   "d.site.test.": NX}),
    # The same zones in the other order: the first one now wins.
    (["file.rpz", "upd.rpz"], {"a.site.test.": NX, "b.site.test.": NODATA,
                               "d.site.test.": NODATA}),
])
def test_new_configuration_applies_to_the_next_answer(server, order, expect):
    names = sorted(expect)
    warm(server, names)
    assert server.outcome("d.site.test.") == NX, server.log()
    server.configure(order)
    server.ctl("reconfig")
    assert {n: server.outcome(n) for n in names} == expect


def test_zone_below_a_policy_zone_keeps_its_names(program, tmp_path):
    """A zone of its own below the policy zone serves the names under its
    origin: a record the policy zone holds there is no trigger (the zone
    table decides, as for every other name)."""
    s = Server(program, tmp_path,
               {"upd.rpz": policy(1, "a.site.test CNAME .", "x.sub.site.test CNAME ."),
                "sub.site.test.upd.rpz": policy(1)},
               ["upd.rpz"],
               extra_zones='zone "sub.site.test.upd.rpz" { type master; '
                           'file "sub.site.test.upd.rpz.db"; };\n')
    warm(s, ["a.site.test.", "x.sub.site.test."])
    assert [s.outcome(n) for n in ("a.site.test.", "x.sub.site.test.")] == \
        [NX, answered("192.0.2.5")]
