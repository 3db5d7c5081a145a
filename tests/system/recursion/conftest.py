"""Fixtures of the recursion tests: a DNS hierarchy of its own on port 53
inside a network namespace made for the tests (a root on knotd, the TLD
"lab." on nsd, leaf zones on knotd, a lame server and one that never
answers, each on its own 127.0.x.y), and recursive resolvers over it:
kestrel, Unbound and knot-resolver.

The test process itself enters the namespace (setns), so every program
it starts and every query it sends stays inside; the namespace goes when
the module's tests end.  Glue carries no port: every server listens on 53.
"""
import ctypes
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent
ZONES = HERE / "zones"

_system = _load("system_conftest", HERE.parent / "conftest.py")
binary = _system.binary
Program = _system.Program

ROOT = "127.0.1.1"
TLD = "127.0.2.1"
LEAF = "127.0.3.1"
LAME = "127.0.5.1"
DEAD = "127.0.6.1"     # nothing listens there
KESTREL = "127.0.0.1"  # an interface address: the daemon listens where its scan finds one
UNBOUND = "127.0.0.54"
KRESD = "127.0.0.55"
CLIENT = "127.0.0.10"  # inside allow-recursion
OUTSIDER = "127.0.9.9"  # outside it

CLONE_NEWNET = 0x40000000


def sanitizer_clean(text):
    for word in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"):
        assert word not in text, text[-6000:]


class NetNS:
    """A network namespace of its own with loopback up, entered by this
    process until close()."""

    def __init__(self):
        if os.geteuid() != 0:
            pytest.fail("the recursion tests make a network namespace and need root")
        self.name = f"kelrec{os.getpid()}"
        subprocess.run(["ip", "netns", "add", self.name], check=True, timeout=30)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True,
                       timeout=30)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if self.libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def close(self):
        self.libc.setns(self.home, CLONE_NEWNET)
        os.close(self.home)
        subprocess.run(["ip", "netns", "delete", self.name], timeout=30)


def udp_answers(addr, name="ns.root.", port=53):
    def probe():
        q = dns.message.make_query(name, "A")
        try:
            r = dns.query.udp(q, addr, port=port, timeout=0.5)
            return r.rcode() == dns.rcode.NOERROR
        except Exception:
            return False
    return probe


class Knotd:
    """knotd serving zones (origin: file name in zones/, or a path of the
    test's own) on the listen addresses; ready once probe answers."""

    def __init__(self, workdir, listen, zones, probe=None):
        self.dir = Path(workdir)
        (self.dir / "db").mkdir(parents=True, exist_ok=True)
        (self.dir / "run").mkdir(exist_ok=True)
        conf = ["server:"]
        conf += [f"    listen: {a}@53" for a in listen]
        conf += [f"    rundir: {self.dir}/run", "    udp-workers: 2", "    tcp-workers: 2",
                 "    background-workers: 1",
                 "control:", f"    listen: {self.dir}/run/knot.sock",
                 "database:", f"    storage: {self.dir}/db",
                 "log:", "  - target: stderr", "    any: warning",
                 "template:", "  - id: default", f"    storage: {self.dir}",
                 "    semantic-checks: off", "    zonefile-sync: -1",
                 "    zonefile-load: whole", "    journal-content: none",
                 "zone:"]
        for origin, fname in zones.items():
            dest = self.dir / ("root.zone" if origin == "." else origin + "zone")
            shutil.copy(ZONES / fname, dest)
            conf += [f'  - domain: "{origin}"', f"    file: {dest}"]
        (self.dir / "knot.conf").write_text("\n".join(conf) + "\n")
        self.proc = Program(["knotd", "-c", str(self.dir / "knot.conf")], self.dir)
        first = next(iter(zones))
        if probe is None:
            probe = "ns." + first if first != "." else "ns.root."
        self.proc.wait_for(udp_answers(listen[0], probe), 60, "answering")

    def stop(self):
        return self.proc.stop()


class Nsd:
    def __init__(self, workdir, listen, origin, fname):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        shutil.copy(ZONES / fname, self.dir / fname)
        (self.dir / "nsd.conf").write_text(
            "server:\n"
            f"  ip-address: {listen}\n"
            "  port: 53\n"
            f"  zonesdir: {self.dir}\n"
            f"  pidfile: {self.dir}/nsd.pid\n"
            f"  xfrdfile: {self.dir}/xfrd.state\n"
            f"  zonelistfile: {self.dir}/zone.list\n"
            '  database: ""\n'
            '  username: ""\n'
            '  chroot: ""\n'
            "  verbosity: 1\n"
            "  server-count: 1\n"
            "remote-control:\n"
            "  control-enable: no\n"
            "zone:\n"
            f"  name: {origin}\n"
            f"  zonefile: {fname}\n")
        self.proc = Program(["nsd", "-d", "-c", str(self.dir / "nsd.conf")], self.dir)
        self.proc.wait_for(udp_answers(listen, "ns.nic." + origin), 60, "answering")

    def stop(self):
        return self.proc.stop()


class Hierarchy:
    def __init__(self, workdir):
        workdir = Path(workdir)
        (workdir / "root.hint").write_text(". 3600000 NS ns.root.\n"
                                           "ns.root. 3600000 A 127.0.1.1\n")
        self.hint = workdir / "root.hint"
        self.root = Knotd(workdir / "root", [ROOT], {".": "root.zone"})
        self.tld = Nsd(workdir / "tld", TLD, "lab.", "lab.zone")
        # The lame server answers, but for no zone of the hierarchy.
        self.leaf = Knotd(workdir / "leaf", [LEAF, LAME],
                          {"example.lab.": "example.lab.zone",
                           "other.lab.": "other.lab.zone",
                           # served, but delegated from nowhere: static stubs
                           # and stub zones of the resolvers point at it
                           "hidden.lab.": "hidden.lab.zone",
                           "wild.lab.": "wild.lab.zone",
                           "v6only.lab.": "v6only.lab.zone"})
        self.workdir = workdir

    def stop(self):
        for s in (self.leaf, self.tld, self.root):
            if s.proc.alive():
                s.stop()


class Resolver:
    """Queries one resolver address on port 53 from a chosen source."""

    def __init__(self, addr):
        self.addr = addr

    def query(self, name, rdtype="A", *, source=CLIENT, tcp=False, timeout=15.0, rd=True,
              payload=4096):
        q = dns.message.make_query(name, rdtype, use_edns=0, payload=payload)
        if not rd:
            q.flags &= ~dns.flags.RD
        if tcp:
            return dns.query.tcp(q, self.addr, port=53, timeout=timeout, source=source)
        r = dns.query.udp(q, self.addr, port=53, timeout=timeout, source=source,
                          ignore_unexpected=True)
        if r.flags & dns.flags.TC:
            r = dns.query.tcp(q, self.addr, port=53, timeout=timeout, source=source)
        return r


class Kestrel(Resolver):
    def __init__(self, workdir, hint, *, extra_options="", body="", threads=4, addr=KESTREL,
                 hint_zone=True, validation="no", args=(), addr6=None):
        super().__init__(addr)
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        shutil.copy(hint, self.dir / "root.hint")
        self.conf = self.dir / "kestrel.conf"
        self.conf.write_text(
            "options {\n"
            f'  directory "{self.dir}";\n'
            "  pid-file none;\n"
            f"  listen-on {{ {addr}; }};\n"
            f"  listen-on-v6 {{ {addr6 or 'none'}; }};\n"
            "  recursion yes;\n"
            f"  allow-recursion {{ 127.0.0.0/24;{f' {addr6};' if addr6 else ''} }};\n"
            f"  dnssec-validation {validation};\n"
            f"{extra_options}"
            "};\n"
            + ('zone "." { type hint; file "root.hint"; };\n' if hint_zone else "") + body)
        self.proc = Program([binary("kestrel"), "-g", "-n", str(threads), *args,
                             "-c", str(self.conf)], self.dir)
        self.proc.wait_for(lambda: re.search(r" running$", self.log(), re.M) is not None, 60,
                           "running")

    def log(self):
        return self.proc.stderr_path.read_text(errors="replace")

    def stop(self):
        status = self.proc.stop()
        sanitizer_clean(self.log())
        return status


class Unbound(Resolver):
    def __init__(self, workdir, hint, *, extra="", addr=UNBOUND, threads=2):
        super().__init__(addr)
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        shutil.copy(hint, self.dir / "root.hint")
        (self.dir / "unbound.conf").write_text(
            "server:\n"
            f"  interface: {addr}\n"
            "  port: 53\n"
            "  do-daemonize: no\n"
            '  username: ""\n'
            '  chroot: ""\n'
            f'  directory: "{self.dir}"\n'
            '  pidfile: ""\n'
            '  logfile: ""\n'
            "  use-syslog: no\n"
            "  verbosity: 0\n"
            f'  root-hints: "{self.dir}/root.hint"\n'
            "  do-ip6: no\n"
            "  do-not-query-localhost: no\n"
            "  access-control: 127.0.0.0/8 allow\n"
            '  module-config: "iterator"\n'
            "  qname-minimisation: no\n"
            "  harden-referral-path: no\n"
            "  ratelimit: 0\n"
            "  ip-ratelimit: 0\n"
            f"  num-threads: {threads}\n"
            f"{extra}")
        self.proc = Program(["unbound", "-d", "-c", str(self.dir / "unbound.conf")], self.dir)
        self.proc.wait_for(udp_answers(addr, "ns.root."), 60, "answering")

    def stop(self):
        return self.proc.stop()


class Kresd(Resolver):
    """knot-resolver: one process per worker, sharing the address and the
    cache (as it is run for several cores)."""

    def __init__(self, workdir, addr=KRESD, processes=1, cache_mb=100, extra=""):
        super().__init__(addr)
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "kresd.conf").write_text(
            f"net.listen('{addr}', 53, {{ kind = 'dns' }})\n"
            "trust_anchors.remove('.')\n"
            "modules.load('hints > iterate')\n"
            "hints.root({ ['ns.root.'] = '127.0.1.1' })\n"
            "pcall(modules.unload, 'refuse_nord')\n"
            f"cache.size = {cache_mb} * MB\n"
            "option('NO_MINIMIZE', true)\n"
            # Servers of this hierarchy sit on loopback addresses.
            "option('ALLOW_LOCAL', true)\n" + extra)
        (self.dir / "cache").mkdir(exist_ok=True)
        self.procs = []
        for i in range(processes):
            run = self.dir / f"run{i}"
            run.mkdir(exist_ok=True)
            self.procs.append(Program(["kresd", "-n", "-q", "-c", str(self.dir / "kresd.conf"),
                                       str(self.dir / "cache")], run))
        self.proc = self.procs[0]
        self.proc.wait_for(udp_answers(addr, "ns.root."), 60, "answering")

    def stop(self):
        for p in self.procs[1:]:
            p.stop()
        return self.proc.stop()


def refused_load(tmp_path, option):
    """Runs kestrel with recursion on and one more option line that must
    make its load fail: waits (up to 120 s) for it to end with a non-zero
    status, and gives its standard error."""
    conf = tmp_path / "kestrel.conf"
    conf.write_text("options {\n"
                    f'  directory "{tmp_path}";\n'
                    "  pid-file none;\n"
                    "  listen-on { 127.0.0.1; };\n"
                    "  listen-on-v6 { none; };\n"
                    "  recursion yes;\n"
                    f"  {option}\n"
                    "};\n")
    proc = Program([binary("kestrel"), "-g", "-n", "1", "-c", str(conf)], tmp_path)
    deadline = time.monotonic() + 120
    while proc.alive() and time.monotonic() < deadline:
        time.sleep(0.1)
    try:
        assert not proc.alive(), f"the daemon ran with: {option}"
        assert proc.proc.returncode != 0
        return proc.stderr()
    finally:
        proc.stop()


def answer_sets(msg):
    """rcode and the answer section as a set of (owner, type, rdata) texts."""
    out = set()
    for rrs in msg.answer:
        for rd in rrs:
            out.add((rrs.name.to_text().lower(), dns.rdatatype.to_text(rrs.rdtype),
                     rd.to_text().lower()))
    return dns.rcode.to_text(msg.rcode()), frozenset(out)


@pytest.fixture(scope="module")
def netns():
    ns = NetNS()
    yield ns
    ns.close()


@pytest.fixture(scope="module")
def hierarchy(netns, tmp_path_factory):
    h = Hierarchy(tmp_path_factory.mktemp("hierarchy"))
    yield h
    h.stop()


SPOOF = "127.0.7.1"


class FakeServer:
    """The server of spoof.lab., run by the test: each query is answered by
    `handler(query, reply_socket, client_address)`, which may send forged
    replies before (or instead of) the true one.  Every query's source port
    and id are recorded."""

    def __init__(self, handler, addr=SPOOF):
        import threading
        self.handler = handler
        self.seen = []
        self.edns = []  # (name, EDNS version or -1, advertised size)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((addr, 53))
        self.sock.settimeout(0.2)
        self.addr = addr
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                wire, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                q = dns.message.from_wire(wire)
            except Exception:
                continue
            self.seen.append((peer[1], q.id, q.question[0].name.to_text().lower()))
            self.edns.append((q.question[0].name.to_text().lower(), q.edns, q.payload))
            self.handler(q, self.sock, peer)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()
