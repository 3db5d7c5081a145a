"""Fixtures of the dynamic-update tests: kestrel as the master of a small
dynamic zone on loopback, with updates sent by dnspython (which lets a
test shape every record) and by knsupdate.

Every daemon runs in a directory of its own, on a free high port, and is
stopped by its own pid when its test ends.
"""
import socket
import subprocess
from pathlib import Path

import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import dns.update
import dns.zone
import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent


_system = _load("system_conftest", HERE.parent / "conftest.py")
_serve = _load("serve_conftest", HERE.parent / "serve" / "conftest.py")
# The transfer tests' zone comparison: records as (owner, ttl, type, rdata).
records_of_zone = _load("xfr_conftest", HERE.parent / "xfr" / "conftest.py").records_of_zone
binary = _system.binary
free_port = _system.free_port
wait_until = _system.wait_until
Kestrel = _serve.Kestrel
sanitizer_clean = _serve.sanitizer_clean
MAIN = _serve.MAIN

ORIGIN = "dyn.test."
KEY_NAME = "kestrel-upd."
KEY_SECRET = "c2VjcmV0IG9mIHRoZSB1cGRhdGUgdGVzdHMgb2Yga2VzdHJlbA=="
KEYRING = dns.tsigkeyring.from_text({KEY_NAME: ("hmac-sha256", KEY_SECRET)})
KEY_CLAUSE = f'key "{KEY_NAME}" {{ algorithm hmac-sha256; secret "{KEY_SECRET}"; }};\n'


def zone_text(serial=1):
    return "\n".join([
        "$TTL 300",
        f"@ IN SOA ns1 hostmaster {serial} 3600 600 86400 300",
        "@ NS ns1",
        "@ NS ns2",
        "ns1 A 192.0.2.1",
        "ns2 A 192.0.2.2",
        "www A 192.0.2.80",
        "www A 192.0.2.81",
        "alias CNAME www",
        "sub NS ns.sub",
        "ns.sub A 192.0.2.53",
        "host.sub A 192.0.2.54",
    ]) + "\n"


def zone_clause(zoneopts):
    return (f'zone "{ORIGIN}" {{ type master; file "dyn.db"; {zoneopts} }};\n'
            'zone "static.test." { type master; file "static.db"; };\n')


class Master:
    """kestrel serving dyn.test (dynamic, by the given zone options) and
    static.test (no updates)."""

    args = ()  # daemon arguments beside the harness's own

    def __init__(self, workdir, zoneopts="allow-update { 127.0.0.1; };", extra="",
                 options="", zone=None, files=None, args=()):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "dyn.db").write_text(zone or zone_text())
        (self.dir / "static.db").write_text(
            "$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\nns A 192.0.2.9\n")
        for name, text in (files or {}).items():
            (self.dir / name).write_text(text)
        self.body = KEY_CLAUSE + extra + zone_clause(zoneopts)
        self.options = options
        self.args = tuple(args)
        self.port = free_port()
        self.start()

    def start(self):
        self.k = Kestrel(self.dir, self.body, port=self.port, options=self.options,
                         args=self.args)

    def stop(self):
        self.k.stop()

    def log(self):
        return self.k.log()

    def send(self, upd, tcp=False, timeout=10):
        q = dns.query.tcp if tcp else dns.query.udp
        return q(upd, MAIN, port=self.port, timeout=timeout)

    def rcode(self, upd, tcp=False):
        if isinstance(upd, bytes):
            return dns.rcode.to_text(self.send_wire(upd)[3] & 0x0F)
        return dns.rcode.to_text(self.send(upd, tcp).rcode())

    def send_wire(self, wire, timeout=10):
        """A message given as bytes, for forms no library will write; the
        answer as bytes (its header is what these tests read)."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.sendto(wire, (MAIN, self.port))
            data, _ = s.recvfrom(65535)
        assert data[:2] == wire[:2] and len(data) >= 12
        return data

    def query(self, name, rdtype="A"):
        q = dns.message.make_query(name, rdtype)
        return dns.query.udp(q, MAIN, port=self.port, timeout=10)

    def rrset(self, name, rdtype="A"):
        """The answer's records as sorted texts (empty when none)."""
        r = self.query(name, rdtype)
        out = []
        for rrset in r.answer:
            if rrset.rdtype == dns.rdatatype.from_text(rdtype):
                out += sorted(f"{rrset.ttl} {rd.to_text()}" for rd in rrset)
        return out

    def serial(self):
        r = self.query(ORIGIN, "SOA")
        return r.answer[0][0].serial

    def axfr(self):
        return dns.zone.from_xfr(dns.query.xfr(MAIN, ORIGIN, port=self.port, timeout=20))


def knsupdate(port, script, key=None, timeout=60, flags=()):
    args = ["knsupdate", *flags]
    if key:
        args += ["-y", key]
    text = f"server {MAIN} {port}\nzone {ORIGIN}\n{script}\nsend\nanswer\n"
    return subprocess.run(args, input=text, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def master(tmp_path):
    started = []

    def start(**kw):
        m = Master(tmp_path / f"m{len(started)}", **kw)
        started.append(m)
        return m

    yield start
    for m in started:
        m.stop()
        sanitizer_clean(m.log())


class Knot:
    """knotd as a master of the same zone, taking updates from loopback,
    its journal on; for comparing what the same updates make of it."""

    def __init__(self, workdir, zone=None, signed_updates=False, notify_port=None):
        """signed_updates: updates only with KEY_NAME (transfers from
        loopback stay unsigned); notify_port: a secondary told of changes."""
        self.dir = Path(workdir)
        (self.dir / "db").mkdir(parents=True, exist_ok=True)
        (self.dir / "run").mkdir(exist_ok=True)
        (self.dir / "dyn.db").write_text(zone or zone_text())
        self.port = free_port()
        conf = ["server:", f"    listen: {MAIN}@{self.port}", f"    rundir: {self.dir}/run",
                "    udp-workers: 1", "    tcp-workers: 1", "    background-workers: 1"]
        if signed_updates:
            conf += ["key:", f"  - id: {KEY_NAME}", "    algorithm: hmac-sha256",
                     f"    secret: {KEY_SECRET}",
                     "acl:", "  - id: updaters", f"    address: {MAIN}", f"    key: {KEY_NAME}",
                     "    action: update",
                     "  - id: readers", f"    address: {MAIN}", "    action: transfer"]
            acls = "[updaters, readers]"
        else:
            conf += ["acl:", "  - id: updaters", f"    address: {MAIN}",
                     "    action: [update, transfer]"]
            acls = "updaters"
        if notify_port:
            conf += ["remote:", "  - id: secondary", f"    address: {MAIN}@{notify_port}"]
        conf += ["database:", f"    storage: {self.dir}/db",
                "log:", "  - target: stderr", "    any: info",
                "template:", "  - id: default", f"    storage: {self.dir}",
                "    semantic-checks: off", "    zonefile-sync: -1",
                "    journal-content: changes", f"    acl: {acls}",
                "zone:", f'  - domain: "{ORIGIN}"', "    file: dyn.db"]
        if notify_port:
            conf += ["    notify: secondary"]
        (self.dir / "knot.conf").write_text("\n".join(conf) + "\n")
        self.proc = _system.Program(["knotd", "-c", str(self.dir / "knot.conf")], self.dir)
        wait_until(self._ready, timeout=60, what="knotd serving")

    def _ready(self):
        try:
            q = dns.message.make_query(ORIGIN, "SOA")
            r = dns.query.udp(q, MAIN, port=self.port, timeout=2)
            return r.rcode() == 0 and r.answer
        except Exception:
            return False

    def send(self, upd, tcp=False, timeout=10):
        q = dns.query.tcp if tcp else dns.query.udp
        return q(upd, MAIN, port=self.port, timeout=timeout)

    def axfr(self):
        return dns.zone.from_xfr(dns.query.xfr(MAIN, ORIGIN, port=self.port, timeout=20))

    def stop(self):
        self.proc.stop()


@pytest.fixture
def knot(tmp_path):
    k = Knot(tmp_path / "knot")
    yield k
    k.stop()
