"""Fixtures of the serving tests: kestrel answering from several views and
zones on loopback addresses, knotd as a peer serving the same data, and a
DNS client (dnspython) over UDP and TCP from a chosen source address.

Every daemon runs in a directory of its own, on a free high port, and is
stopped by its own pid when its scope ends.
"""
import re
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent
ZONES = HERE / "zones"

# The shared fixture module, loaded under a name of its own: this file
# takes the name "conftest" for the tests of this folder.
_system = _load("system_conftest", HERE.parent / "conftest.py")
binary = _system.binary
free_port = _system.free_port
Program = _system.Program
udp_ready = _system.udp_ready
tcp_ready = _system.tcp_ready

# Loopback addresses the views tell apart. The daemon listens on the
# addresses its interface scan finds (127.0.0.1 and ::1); any address of
# 127/8 can be a client's source.
MAIN = "127.0.0.1"
LAB = "127.0.0.2"
STRANGER = "127.0.0.4"
SIDE = "::1"


def sanitizer_clean(text):
    for word in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"):
        assert word not in text, text[-6000:]


class Client:
    """Queries one server port; every query is bounded in time."""

    def __init__(self, port, timeout=5.0):
        self.port = port
        self.timeout = timeout

    def make(self, qname, qtype="A", rdclass="IN", *, rd=False, edns=None, do=False,
             options=None, ednsflags=0, id=None, ad=False):
        """A query; edns is the advertised UDP size (None: no OPT record,
        unless do or options ask for one, then 1232)."""
        if edns is None and (do or options):
            edns = 1232
        if edns is None:
            q = dns.message.make_query(qname, qtype, rdclass)
        else:
            q = dns.message.make_query(qname, qtype, rdclass, use_edns=0, payload=edns,
                                       want_dnssec=do, options=options)
        if ednsflags:
            q.ednsflags |= ednsflags
        if not rd:
            q.flags &= ~dns.flags.RD
        if ad:
            q.flags |= dns.flags.AD
        if id is not None:
            q.id = id
        return q

    @staticmethod
    def _source(addr, source):
        return source or (SIDE if ":" in addr else MAIN)

    def udp(self, q, addr=MAIN, source=None):
        return dns.query.udp(q, addr, timeout=self.timeout, port=self.port,
                             source=self._source(addr, source), ignore_unexpected=True)

    def tcp(self, q, addr=MAIN, source=None):
        return dns.query.tcp(q, addr, timeout=self.timeout, port=self.port,
                             source=self._source(addr, source))

    def ask(self, qname, qtype="A", rdclass="IN", *, tcp=False, addr=MAIN, source=None, **kw):
        q = self.make(qname, qtype, rdclass, **kw)
        return (self.tcp if tcp else self.udp)(q, addr=addr, source=source)

    def raw_udp(self, wire, addr=MAIN, source=MAIN, wait=1.0):
        """Sends bytes as they are; returns the reply's bytes or None."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((source, 0))
            s.settimeout(wait)
            s.sendto(wire, (addr, self.port))
            try:
                return s.recv(65535)
            except socket.timeout:
                return None


def rrset(msg, section, name, rdtype):
    """The rrset of a section by owner and type, or None."""
    sec = getattr(msg, section)
    want = dns.name.from_text(name)
    t = dns.rdatatype.from_text(rdtype) if isinstance(rdtype, str) else rdtype
    for r in sec:
        if r.name == want and r.rdtype == t:
            return r
    return None


def texts(rrs):
    """The rdata of an rrset as a set of texts."""
    return {r.to_text() for r in rrs} if rrs is not None else set()


class Kestrel:
    """One kestrel in the foreground on its own configuration."""

    def __init__(self, workdir, body, port=None, options="", listen6=True,
                 threads=2, args=()):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        self.conf = self.dir / "kestrel.conf"
        self.listen6 = listen6
        self.write_conf(body, options)
        self.proc = Program([binary("kestrel"), "-g", "-n", str(threads), "-p", str(self.port),
                             "-c", str(self.conf), *args], self.dir)
        self.client = Client(self.port)
        self.wait_running(1)

    def write_conf(self, body, options=""):
        self.conf.write_text(
            "options {\n"
            f'  directory "{self.dir}";\n'
            "  pid-file none;\n"
            f"  listen-on {{ {MAIN}; }};\n"
            f"  listen-on-v6 {{ {SIDE if self.listen6 else 'none'}; }};\n"
            "  recursion no;\n"
            f"{options}"
            "};\n" + body)

    def log(self):
        return self.proc.stderr_path.read_text(errors="replace")

    def wait_running(self, times, timeout=30.0):
        self.proc.wait_for(lambda: len(re.findall(r" running$", self.log(), re.M)) >= times,
                           timeout, what=f"running ({times})")

    def reload(self):
        """SIGHUP, then waits until the new pass has loaded every zone."""
        before = len(re.findall(r" running$", self.log(), re.M))
        self.proc.signal(signal.SIGHUP)
        self.wait_running(before + 1)

    def stop(self):
        status = self.proc.stop()
        return status


def zone_file(name):
    return (ZONES / name).read_text()


def copy_zones(dest, *names):
    for n in names:
        shutil.copy(ZONES / n, Path(dest) / n)


def compile_raw(workdir, origin, text_name, raw_name):
    """Writes the raw form of a text zone with kestrel-compilezone."""
    r = subprocess.run([binary("kestrel-compilezone"), "-F", "raw", "-o", raw_name, origin,
                        text_name], cwd=workdir, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return Path(workdir) / raw_name


class Signer:
    """Signs a zone file with ldns-signzone and keeps its keys."""

    def __init__(self, workdir):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        for tool in ("ldns-keygen", "ldns-signzone"):
            if shutil.which(tool) is None:
                pytest.skip(f"{tool} is not installed")

    def keygen(self, origin, ksk):
        argv = ["ldns-keygen", "-a", "RSASHA256", "-b", "2048" if ksk else "1024"]
        if ksk:
            argv.append("-k")
        r = subprocess.run(argv + [origin], cwd=self.dir, capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stderr
        return r.stdout.strip()

    def sign(self, origin, text, nsec3=False):
        """Signs the zone text (NSEC, or NSEC3 with a salt and a few
        iterations, without opt-out); returns the signed file's path."""
        name = f"{origin}db"
        (self.dir / name).write_text(text)
        zsk = self.keygen(origin, ksk=False)
        ksk = self.keygen(origin, ksk=True)
        out = f"{origin}signed"
        argv = ["ldns-signzone", "-o", origin, "-f", out]
        if nsec3:
            argv += ["-n", "-a", "1", "-t", "3", "-s", "a1b2c3d4"]
        r = subprocess.run(argv + [name, zsk, ksk], cwd=self.dir, capture_output=True,
                           text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        return self.dir / out


class Knot:
    """knotd run directly (not as a service) with a private configuration
    and run directory, on 127.0.0.1 and its own port."""

    def __init__(self, workdir, zones, port=None, nsid=None):
        if shutil.which("knotd") is None:
            pytest.skip("knotd is not installed")
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "db").mkdir(exist_ok=True)
        (self.dir / "run").mkdir(exist_ok=True)
        self.port = port or free_port()
        conf = ["server:", f"    listen: {MAIN}@{self.port}", f"    rundir: {self.dir}/run",
                "    udp-workers: 1", "    tcp-workers: 1", "    background-workers: 1"]
        if nsid:
            conf.append(f"    nsid: {nsid}")
        conf += ["control:", f"    listen: {self.dir}/run/knot.sock",
                 "database:", f"    storage: {self.dir}/db",
                 "log:", "  - target: stderr", "    any: info",
                 "template:", "  - id: default", f"    storage: {self.dir}",
                 "    semantic-checks: off", "    zonefile-sync: -1",
                 "    zonefile-load: whole", "    journal-content: none",
                 "zone:"]
        for origin, path in zones.items():
            dest = self.dir / f"{origin}.zone"
            shutil.copy(path, dest)
            conf += [f'  - domain: "{origin}"', f"    file: {dest}"]
        (self.dir / "knot.conf").write_text("\n".join(conf) + "\n")
        self.proc = Program(["knotd", "-c", str(self.dir / "knot.conf")], self.dir)
        self.client = Client(self.port)
        first = next(iter(zones))

        def serving():
            try:
                return self.client.ask(first, "SOA").rcode() == dns.rcode.NOERROR
            except Exception:
                return False
        self.proc.wait_for(serving, 30.0, what="serving")

    def stop(self):
        return self.proc.stop()


def views_conf(secure, secure3):
    """Three views on the same name, the CHAOS view behind them, and the
    public view's zones in text and raw form, one of them broken."""
    return f"""
view "lab" {{
  match-clients {{ {LAB}; }};
  zone "example.test" {{ type master; file "lab-example.test.db"; }};
}};
view "side" {{
  match-destinations {{ {SIDE}; }};
  zone "example.test" {{ type master; file "side-example.test.db"; }};
}};
view "public" {{
  match-clients {{ any; }};
  empty-zones-enable yes;
  zone "example.test" {{ type master; file "example.test.db"; }};
  zone "other.test" {{ type master; file "other.test.raw"; masterfile-format raw; }};
  zone "closed.test" {{ type master; file "closed.test.db";
                        allow-query {{ !{MAIN}; any; }}; }};
  zone "bad.test" {{ type master; file "bad.test.db"; }};
  zone "secure.test" {{ type master; file "{secure}"; }};
  zone "secure3.test" {{ type master; file "{secure3}"; }};
}};
"""


SERVER_ID = "kestrel-serve-tests"


@pytest.fixture(scope="session")
def signed(tmp_path_factory):
    """secure.test signed with NSEC and the same data as secure3.test
    signed with NSEC3."""
    base = tmp_path_factory.mktemp("signed")
    text = zone_file("secure.test.db")
    return {
        "secure.test.": Signer(base / "nsec").sign("secure.test.", text),
        "secure3.test.": Signer(base / "nsec3").sign(
            "secure3.test.", text.replace("secure.test.", "secure3.test."), nsec3=True),
    }


@pytest.fixture(scope="session")
def served(tmp_path_factory, signed):
    """The views daemon shared by the answer tests (read-only use)."""
    d = tmp_path_factory.mktemp("served")
    copy_zones(d, "example.test.db", "lab-example.test.db", "side-example.test.db",
               "other.test.db", "closed.test.db", "bad.test.db")
    compile_raw(d, "other.test", "other.test.db", "other.test.raw")
    k = Kestrel(d, views_conf(signed["secure.test."], signed["secure3.test."]),
                options=f'  server-id "{SERVER_ID}";\n')
    yield k
    k.stop()
    sanitizer_clean(k.log())


@pytest.fixture
def ask(served):
    return served.client.ask


@pytest.fixture
def client(served):
    return served.client
