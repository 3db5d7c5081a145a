"""Fixtures of the update-client tests.

amend, knsupdate, the knotd peers and the capturing listener all run inside
one private mount and network namespace (the lookup tools' Netns), whose
/etc/resolv.conf and /etc/hosts the tests write: amend takes its default
servers from that resolver file and resolves the masters it discovers
through those hosts.  Every server listens on its own 127.0.0.x address at
port 53 of the namespace's loopback.
"""
import re
import sys
import time
from pathlib import Path

import dns.message
import dns.name
import dns.opcode
import dns.rdatatype
import dns.zone
import pytest

from testkeys import KEYRING, KEYS
from loadmodule import load as _load

HERE = Path(__file__).resolve().parent

# The namespace holder of the lookup-tool tests, loaded under a name of
# its own: this file is "conftest" for the tests of this folder.
_sift = _load("sift_conftest", HERE.parent / "sift" / "conftest.py")
Netns = _sift.Netns

ZONE = """$TTL 300
@        SOA  ns.example. admin.example. 1 3600 600 86400 300
@        NS   ns.example.
ns       A    127.0.0.1
www      A    192.0.2.1
www      A    192.0.2.2
www      TXT  "old text"
mail     MX   10 www.example.
alias    CNAME www.example.
gone     A    192.0.2.3
gone     AAAA 2001:db8::3
sub      NS   ns.sub.example.
ns.sub   A    127.0.0.1
"""


tool = _sift.tool
need = _sift._need


class Knot:
    """One knotd in the namespace on addr@53, serving `zones` and accepting
    updates signed with any test key (and unsigned ones when `open`)."""

    def __init__(self, ns, workdir, addr, zones, open_updates=False):
        need("knotd")
        need("kdig")
        self.ns, self.addr = ns, addr
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "db").mkdir(exist_ok=True)
        conf = ["server:", f"    listen: {addr}@53", f"    rundir: {self.dir}",
                "    udp-workers: 1", "    tcp-workers: 1", "    background-workers: 1",
                "control:", f"    listen: {self.dir}/knot.sock",
                "database:", f"    storage: {self.dir}/db",
                "log:", "  - target: stderr", "    any: info", "key:"]
        for name, (alg, secret) in KEYS.items():
            conf += [f"  - id: {name}", f"    algorithm: {alg}", f"    secret: {secret}"]
        conf += ["acl:", "  - id: signed", "    key: [" + ", ".join(KEYS) + "]",
                 "    action: [update, transfer]",
                 "  - id: open", "    address: 127.0.0.0/8", "    action: [update, transfer]",
                 "template:", "  - id: default", f"    storage: {self.dir}",
                 "    semantic-checks: off", "    zonefile-sync: -1",
                 "    zonefile-load: whole", "    journal-content: none", "zone:"]
        acl = "[signed, open]" if open_updates else "[signed]"
        for origin, text in zones.items():
            fname = origin.rstrip(".") or "root"
            (self.dir / f"{fname}.zone").write_text(text)
            conf += [f'  - domain: "{origin}"', f"    file: {self.dir}/{fname}.zone",
                     f"    acl: {acl}"]
        (self.dir / "knot.conf").write_text("\n".join(conf) + "\n")
        self.proc = ns.spawn(["knotd", "-c", str(self.dir / "knot.conf")], self.dir / "knotd.log")
        first = next(iter(zones))
        deadline = time.time() + 30
        while time.time() < deadline:
            r = ns.run(["kdig", f"@{addr}", "+time=1", "+retry=0", "+norec", first, "SOA"],
                       timeout=10)
            if "status: NOERROR" in r.stdout:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        raise RuntimeError("knotd did not start: " + (self.dir / "knotd.log").read_text())

    def stop(self):
        self.ns.stop(self.proc)

    def axfr(self, origin="example."):
        """The zone as {(owner, type): rdataset}, SOA aside."""
        r = self.ns.run(["kdig", f"@{self.addr}", "+tcp", "+noall", "+answer", "-y",
                         f"hmac-sha256:sha256key.:{KEYS['sha256key.'][1]}", origin, "AXFR"])
        assert r.returncode == 0, r.stdout + r.stderr
        zone = dns.zone.from_text(r.stdout, origin=origin, relativize=False,
                                  check_origin=False)
        out = {}
        for name, node in zone.nodes.items():
            for rds in node.rdatasets:
                if rds.rdtype != dns.rdatatype.SOA:
                    out[(name.to_text(), rds.rdtype)] = rds
        return out


class Capture:
    """The listener of capture.py on addr@port: records every message it gets
    and answers like the master of `zone`."""

    def __init__(self, ns, workdir, addr, zone="example.", mode="master", port=53):
        self.ns = ns
        self.log = Path(workdir) / f"capture-{addr}-{port}.data"
        out = Path(workdir) / f"capture-{addr}-{port}.log"
        self.proc = ns.spawn([sys.executable, str(HERE / "capture.py"), addr, str(port), zone,
                              mode, str(self.log)], out)
        deadline = time.time() + 15
        while time.time() < deadline:
            if out.exists() and "ready" in out.read_text():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("capture listener did not start: " + out.read_text())

    def messages(self):
        """The wire form of every message received, in order."""
        if not self.log.exists():
            return []
        return [bytes.fromhex(line) for line in self.log.read_text().split()]

    def parsed(self, opcode):
        """The messages of one opcode, parsed one record a record set."""
        out = []
        for w in self.messages():
            if (w[2] >> 3) & 0xf == opcode:
                out.append(dns.message.from_wire(w, keyring=KEYRING, one_rr_per_rrset=True))
        return out

    def updates(self):
        return self.parsed(dns.opcode.UPDATE)

    def queries(self):
        return self.parsed(dns.opcode.QUERY)

    def clear(self):
        self.log.write_text("")

    def stop(self):
        self.ns.stop(self.proc)


@pytest.fixture(scope="module")
def ns(tmp_path_factory):
    n = Netns(tmp_path_factory.mktemp("netns"))
    yield n
    n.close()


@pytest.fixture(scope="module")
def capture(ns, tmp_path_factory, request):
    """A capture listener for the whole module, on the module's CAP address."""
    c = Capture(ns, tmp_path_factory.mktemp("capture"), request.module.CAP)
    yield c
    c.stop()


@pytest.fixture(scope="module")
def local_root(ns, tmp_path_factory):
    """A private /usr/local in the namespace, for the session key file."""
    root = tmp_path_factory.mktemp("usr-local")
    (root / "var/run/kestrel").mkdir(parents=True)
    r = ns.run(["mount", "--bind", str(root), "/usr/local"])
    if r.returncode != 0:
        pytest.skip("cannot mount a private /usr/local: " + r.stderr)
    return root


@pytest.fixture
def amend(ns, tmp_path):
    """Runs amend in the namespace: amend(*args, input=text)."""
    exe = tool("amend")

    def run(*args, input=None, timeout=120):
        return ns.run([exe, *args], input=input, timeout=timeout)
    return run


@pytest.fixture
def knsupdate(ns):
    need("knsupdate")

    def run(*args, input=None, timeout=120):
        return ns.run(["knsupdate", *args], input=input, timeout=timeout)
    return run


def start_kestrel(ns, d):
    """kestrel on d/kestrel.conf in the namespace, once it runs; (process,
    log path)."""
    log = d / "kestrel.log"
    proc = ns.spawn([tool("kestrel"), "-g", "-n", "1", "-c", str(d / "kestrel.conf")], log)
    deadline = time.monotonic() + 60
    while not re.search(r" running$", log.read_text(errors="replace"), re.M):
        assert proc.poll() is None, log.read_text()
        assert time.monotonic() < deadline, log.read_text()
        time.sleep(0.1)
    return proc, log
