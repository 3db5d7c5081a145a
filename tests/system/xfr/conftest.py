"""Fixtures of the transfer tests: kestrel as a master or a slave on
loopback, knotd and nsd as its peers (secondaries fed by kestrel, or
masters feeding it), and small helpers to read transfers with dnspython.

Every daemon runs in a directory of its own, on a free high port, and is
stopped by its own pid when its test ends.
"""
import shutil
import socket
import struct
import threading
import time
from pathlib import Path

import dns.exception
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent


# The shared fixtures and the serving tests' daemon and client, loaded
# under names of their own (this file takes the name "conftest").
_system = _load("system_conftest", HERE.parent / "conftest.py")
_serve = _load("serve_conftest", HERE.parent / "serve" / "conftest.py")
binary = _system.binary
free_port = _system.free_port
Program = _system.Program
Kestrel = _serve.Kestrel
Client = _serve.Client
sanitizer_clean = _serve.sanitizer_clean
MAIN = _serve.MAIN

ORIGIN = "example.test."


def zone_text(serial, extra=(), bulk=0, timers="3600 600 86400 300"):
    """The test zone: mixed-case owners, a delegation with glue, and
    `bulk` TXT records (enough of them take several messages)."""
    lines = [
        "$TTL 300",
        f"@ IN SOA ns1.example.test. hostmaster.example.test. {serial} {timers}",
        "@ NS ns1",
        "@ NS ns2",
        "@ MX 10 Mail",
        "ns1 A 192.0.2.1",
        "ns2 AAAA 2001:db8::2",
        "Mail A 192.0.2.25",
        "MiXeD.Case TXT \"keeps its case\"",
        "www A 192.0.2.80",
        "www A 192.0.2.81",
        "sub NS ns.sub",
        "ns.sub A 192.0.2.53",
        "*.wild TXT \"wildcard\"",
    ]
    lines += list(extra)
    lines += [f"bulk{i:05d} TXT \"{'x' * 40} {i}\"" for i in range(bulk)]
    return "\n".join(lines) + "\n"


def records_of_zone(z):
    """A zone's records as a set of (owner, ttl, type, rdata) texts."""
    out = set()
    for name, node in z.nodes.items():
        owner = name.derelativize(z.origin).to_text().lower()
        for rds in node.rdatasets:
            for rd in rds:
                out.add((owner, rds.ttl, dns.rdatatype.to_text(rds.rdtype),
                         rd.to_text(origin=z.origin, relativize=False).lower()))
    return out


def records_of_file(path, origin=ORIGIN):
    return records_of_zone(dns.zone.from_file(str(path), origin=origin, relativize=False))


def axfr_records(addr, port, origin=ORIGIN, source=None, keyring=None, keyname=None):
    """The zone as transferred by dnspython (which checks the SOA framing
    and, with a key, the TSIG of every message)."""
    q = dns.message.make_query(origin, "AXFR")
    if keyring is not None:
        q.use_tsig(keyring, keyname)
    z = dns.zone.Zone(origin, relativize=False)
    dns.query.inbound_xfr(addr, z, query=q, port=port, timeout=10, lifetime=60, source=source)
    return records_of_zone(z)


def soa_rcode(client, origin=ORIGIN):
    """The rcode of a server's answer to an SOA question, or None when no
    answer came (a loaded machine may miss the client's time-out)."""
    try:
        return client.ask(origin, "SOA").rcode()
    except dns.exception.Timeout:
        return None


def soa_serial(client, origin=ORIGIN):
    """The SOA serial a server answers with, or None."""
    try:
        r = client.ask(origin, "SOA")
    except Exception:
        return None
    if r.rcode() != dns.rcode.NOERROR or not r.answer:
        return None
    return r.answer[0][0].serial


def wait_until(check, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"{what} not reached after {timeout}s")


class _Peer:
    """What the peer servers share: a directory, a port, the zones they
    are master of (copied in), the zones they take from kestrel, and a
    stop by pid."""

    program = None

    def __init__(self, workdir, zones, slave_of, notify, key):
        if shutil.which(self.program) is None:
            pytest.fail(f"{self.program} is not installed (scripts/setup.sh installs it)")
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.zones = dict(zones or {})
        self.slave_of = dict(slave_of or {})
        self.notify = list(notify)
        self.key = key
        for origin, path in self.zones.items():
            shutil.copy(path, self.zonefile(origin))
        self.proc = None

    def zonefile(self, origin):
        return self.dir / f"{origin}zone"

    def stop(self):
        if self.proc is not None:
            self.proc.stop()
            self.proc = None


class KnotPeer(_Peer):
    """knotd with a private configuration and run directory, on its own
    port of `addr` (127.0.0.1 by default): a master of `zones` (origin ->
    file) or a secondary of kestrel for `slave_of` (origin -> master port).
    Transfers and NOTIFY are allowed from `acl_addr` (127.0.0.1)."""

    program = "knotd"

    def __init__(self, workdir, zones=None, slave_of=None, notify=(), key=None,
                 journal=True, addr=MAIN, acl_addr=MAIN):
        super().__init__(workdir, zones, slave_of, notify, key)
        self.addr = addr
        self.acl_addr = acl_addr
        (self.dir / "db").mkdir(exist_ok=True)
        (self.dir / "run").mkdir(exist_ok=True)
        self.journal = journal
        self.conf = self.dir / "knot.conf"
        self.write_conf()
        self.start()

    def write_conf(self):
        conf = ["server:", f"    listen: {self.addr}@{self.port}", f"    rundir: {self.dir}/run",
                "    udp-workers: 1", "    tcp-workers: 1", "    background-workers: 1"]
        if self.key:
            name, alg, secret = self.key
            conf += ["key:", f"  - id: {name}", f"    algorithm: {alg}", f"    secret: {secret}"]
        keyline = [f"    key: {self.key[0]}"] if self.key else []
        conf += ["remote:"]
        ports = set(self.slave_of.values()) | {p for p in self.notify}
        for p in sorted(ports):
            conf += [f"  - id: kestrel{p}", f"    address: {MAIN}@{p}"] + keyline
        conf += ["acl:", "  - id: peers", f"    address: {self.acl_addr}",
                 "    action: [transfer, notify]"] + keyline
        conf += ["control:", f"    listen: {self.dir}/run/knot.sock",
                 "database:", f"    storage: {self.dir}/db",
                 "log:", "  - target: stderr", "    any: info",
                 "template:", "  - id: default", f"    storage: {self.dir}",
                 "    semantic-checks: off", "    zonefile-sync: -1",
                 "    zonefile-load: difference" if self.journal
                 else "    zonefile-load: whole",
                 "    journal-content: changes" if self.journal else "    journal-content: none",
                 "    acl: peers",
                 "zone:"]
        for origin in self.zones:
            conf += [f'  - domain: "{origin}"', f"    file: {self.zonefile(origin)}"]
            if self.notify:
                conf += ["    notify: [" + ", ".join(f"kestrel{p}" for p in self.notify) + "]"]
        for origin, p in self.slave_of.items():
            conf += [f'  - domain: "{origin}"', f"    file: {self.zonefile(origin)}",
                     f"    master: kestrel{p}"]
        self.conf.write_text("\n".join(conf) + "\n")

    def start(self):
        self.proc = Program(["knotd", "-c", str(self.conf)], self.dir)
        self.client = Client(self.port)
        self.proc.wait_for(lambda: (self.dir / "run" / "knot.sock").exists(), 30.0,
                           what="listening")

    def control(self, *args):
        import subprocess
        r = subprocess.run(["knotc", "-s", str(self.dir / "run" / "knot.sock"), *args],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout


class NsdPeer(_Peer):
    """nsd in the foreground with a private configuration, on its own port:
    a secondary of kestrel for `slave_of` (origin -> master port), or a
    master of `zones` (origin -> file) that notifies `notify` ports."""

    program = "nsd"

    def __init__(self, workdir, zones=None, slave_of=None, notify=(), key=None, ixfr=True):
        super().__init__(workdir, zones, slave_of, notify, key)
        self.ixfr = ixfr
        self.conf = self.dir / "nsd.conf"
        self.write_conf()
        self.start()

    def write_conf(self):
        keyname = self.key[0] if self.key else "NOKEY"
        conf = ["server:", f"    ip-address: {MAIN}@{self.port}", f"    port: {self.port}",
                '    username: ""', f"    zonesdir: {self.dir}",
                f"    pidfile: {self.dir}/nsd.pid", '    database: ""',
                f"    xfrdfile: {self.dir}/xfrd.state",
                f"    zonelistfile: {self.dir}/zone.list", "    server-count: 1",
                "    verbosity: 2", "    xfrd-reload-timeout: 0",
                "remote-control:", "    control-enable: no"]
        if self.key:
            name, alg, secret = self.key
            conf += ["key:", f"    name: {name}", f"    algorithm: {alg}",
                     f"    secret: \"{secret}\""]
        for origin in self.zones:
            conf += ["zone:", f"    name: {origin}", f"    zonefile: {self.zonefile(origin)}",
                     f"    provide-xfr: {MAIN} {keyname}"]
            for p in self.notify:
                conf += [f"    notify: {MAIN}@{p} {keyname}"]
        for origin, p in self.slave_of.items():
            conf += ["zone:", f"    name: {origin}", f"    zonefile: {self.zonefile(origin)}",
                     f"    request-xfr: {'' if self.ixfr else 'AXFR '}{MAIN}@{p} {keyname}",
                     f"    allow-notify: {MAIN} {keyname}",
                     f"    provide-xfr: {MAIN} {keyname}"]
        self.conf.write_text("\n".join(conf) + "\n")

    def start(self):
        self.proc = Program(["nsd", "-d", "-c", str(self.conf)], self.dir)
        self.client = Client(self.port)

        def answering():
            try:
                self.client.ask(ORIGIN, "SOA")
                return True
            except Exception:
                return False
        self.proc.wait_for(answering, 30.0, what="answering")


class ScriptedMaster:
    """A master the test scripts, on one free port of MAIN: each datagram
    goes to `on_datagram(wire, addr)` (which answers through self.udp),
    each TCP connection to `on_connection(conn)` on a thread of its own.
    close() stops both and waits for the serving threads."""

    def __init__(self):
        self.port = free_port()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((MAIN, self.port))
        self.udp.settimeout(0.2)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((MAIN, self.port))
        self.tcp.listen(16)
        self.tcp.settimeout(0.2)
        self.stop_event = threading.Event()
        self.threads = [threading.Thread(target=self._serve_udp, daemon=True),
                        threading.Thread(target=self._serve_tcp, daemon=True)]
        for t in self.threads:
            t.start()

    def _serve_udp(self):
        while not self.stop_event.is_set():
            try:
                wire, addr = self.udp.recvfrom(65535)
            except OSError:
                continue
            self.on_datagram(wire, addr)

    def _serve_tcp(self):
        while not self.stop_event.is_set():
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                continue
            threading.Thread(target=self.on_connection, args=(conn,), daemon=True).start()

    @staticmethod
    def read_message(conn):
        """The next length-prefixed message on a connection, or None."""
        conn.settimeout(30)
        f = conn.makefile("rb")
        head = f.read(2)
        if len(head) < 2:
            return None
        return f.read(struct.unpack("!H", head)[0])

    def close(self):
        self.stop_event.set()
        for t in self.threads:
            t.join(5)
        self.udp.close()
        self.tcp.close()


@pytest.fixture
def workdir(tmp_path):
    return tmp_path
