"""Fixtures of the lookup-tool tests.

Every tool runs inside a private mount and network namespace (unshare -mn)
whose /etc/resolv.conf and /etc/hosts are bind mounts of files the tests
own, so the host's files are never read or touched.  The namespace has its
own loopback, so peer servers (knotd) listen on port 53 of 127.0.0.x there,
which is what host and quiz (no port option) and +trace need.
"""
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import dns.zonefile
import pytest

HERE = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("KEL_BUILD_DIR", HERE.parents[2] / "build" / "check"))
BIN_DIR = BUILD_DIR / "bin"

KEYS = {
    "hmac-md5": "md5key",
    "hmac-sha1": "sha1key",
    "hmac-sha224": "sha224key",
    "hmac-sha256": "sha256key",
    "hmac-sha384": "sha384key",
    "hmac-sha512": "sha512key",
}
# Fixed test secrets (base64), one per algorithm.
SECRETS = {
    "hmac-md5": "MTIzNDU2Nzg5MGFiY2RlZg==",
    "hmac-sha1": "c2hhMS1zZWNyZXQtZm9yLXRlc3RzLTAx",
    "hmac-sha224": "c2hhMjI0LXNlY3JldC1mb3ItdGVzdHMtMDEyMzQ1",
    "hmac-sha256": "c2hhMjU2LXNlY3JldC1mb3ItdGVzdHMtMDEyMzQ1Njc4OWFi",
    "hmac-sha384": "c2hhMzg0LXNlY3JldC1mb3ItdGVzdHMtMDEyMzQ1Njc4OWFiY2RlZmdoaWpr",
    "hmac-sha512": "c2hhNTEyLXNlY3JldC1mb3ItdGVzdHMtMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0",
}


def tool(name):
    path = BIN_DIR / name
    if not path.exists():
        pytest.skip(f"{name} is not built")
    return str(path)


def _need(cmd):
    if shutil.which(cmd) is None:
        pytest.skip(f"{cmd} is not installed")


class Netns:
    """A private mount+network namespace held open by one sleeping process."""

    def __init__(self, workdir):
        _need("unshare")
        _need("nsenter")
        if os.geteuid() != 0:
            pytest.skip("namespaces need root")
        self.dir = Path(workdir)
        self.resolv = self.dir / "resolv.conf"
        self.hosts = self.dir / "hosts"
        self.resolv.write_text("")
        self.hosts.write_text("127.0.0.1 localhost\n")
        script = (f"ip link set lo up && mount --bind {self.resolv} /etc/resolv.conf && "
                  f"mount --bind {self.hosts} /etc/hosts && echo ready && exec sleep 3600")
        self.holder = subprocess.Popen(
            ["unshare", "-m", "-n", "--propagation", "private", "sh", "-c", script],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.holder.stdout.readline()
        if line.strip() != b"ready":
            self.holder.kill()
            pytest.skip("cannot make a private namespace here")
        self.children = []

    def argv(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "--"] + list(argv)

    def set_resolv(self, text):
        # Rewritten in place: the bind mount follows the file, not the name.
        with open(self.resolv, "w") as f:
            f.write(text)

    def set_hosts(self, text):
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n" + text)

    def run(self, argv, input=None, env=None, timeout=60):
        full_env = dict(os.environ)
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        if env:
            full_env.update(env)
        return subprocess.run(self.argv(argv), input=input, env=full_env,
                              capture_output=True, text=True, timeout=timeout)

    def spawn(self, argv, log):
        out = open(log, "wb")
        p = subprocess.Popen(self.argv(argv), stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        self.children.append((p, out))
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def close(self):
        for p, out in reversed(self.children):
            self.stop(p)
            out.close()
        self.holder.kill()
        self.holder.wait()


class Knot:
    """One knotd inside the namespace, on addr port 53, with its own config."""

    def __init__(self, ns, workdir, addr, zones, keys=False, nsid=None, extra_zone_conf=""):
        _need("knotd")
        _need("kdig")
        self.ns = ns
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "db").mkdir(exist_ok=True)
        self.zones = zones
        addrs = [addr] if isinstance(addr, str) else list(addr)
        self.addr = addrs[0]
        listen = "[" + ", ".join(f"{a}@53" for a in addrs) + "]"
        conf = ["server:", f"    listen: {listen}", f"    rundir: {self.dir}"]
        if nsid:
            conf.append(f"    nsid: {nsid}")
        conf += ["control:", f"    listen: {self.dir}/knot.sock",
                 "database:", f"    storage: {self.dir}/db",
                 "log:", "  - target: stderr", "    any: warning"]
        acls = ["xfr"]
        if keys:
            conf.append("key:")
            for alg, name in KEYS.items():
                conf += [f"  - id: {name}.", f"    algorithm: {alg}",
                         f"    secret: {SECRETS[alg]}"]
        conf += ["acl:", "  - id: xfr", "    action: transfer"]
        if keys:
            conf += ["  - id: tsig", "    key: [" + ", ".join(f"{n}." for n in KEYS.values()) + "]",
                     "    action: [query, transfer]"]
            acls.append("tsig")
        conf += ["template:", "  - id: default", f"    storage: {self.dir}",
                 "    file: \"%s.zone\"", "    journal-content: changes",
                 "    zonefile-load: difference", "    semantic-checks: off"]
        conf.append("zone:")
        for origin, text in zones.items():
            fname = "root" if origin == "." else origin.rstrip(".")
            (self.dir / f"{fname}.zone").write_text(text)
            conf += [f"  - domain: \"{origin}\"", f"    file: {self.dir}/{fname}.zone",
                     f"    acl: [{', '.join(acls)}]"]
            if extra_zone_conf:
                conf.append(extra_zone_conf)
        (self.dir / "knot.conf").write_text("\n".join(conf) + "\n")
        self.proc = ns.spawn(["knotd", "-c", str(self.dir / "knot.conf")], self.dir / "knotd.log")
        first = next(iter(zones))
        deadline = time.time() + 20
        while time.time() < deadline:
            r = ns.run(["kdig", f"@{self.addr}", "-p", "53", "+time=1", "+retry=0", "+norec",
                        first, "SOA"], timeout=10)
            if "status: NOERROR" in r.stdout:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        raise RuntimeError("knotd did not start: " + (self.dir / "knotd.log").read_text())

    def reload(self, origin, text):
        fname = "root" if origin == "." else origin.rstrip(".")
        (self.dir / f"{fname}.zone").write_text(text)
        # Blocking: the new zone is served when this returns.
        r = self.ns.run(["knotc", "-b", "-s", str(self.dir / "knot.sock"), "zone-reload", origin])
        assert r.returncode == 0, r.stdout + r.stderr


def _depth(line):
    """Parentheses opened minus closed, outside quotes and comments."""
    d, quoted, i = 0, False, 0
    while i < len(line):
        c = line[i]
        if c == "\\":
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        elif not quoted and c == ";":
            break
        elif not quoted and c == "(":
            d += 1
        elif not quoted and c == ")":
            d -= 1
        i += 1
    return d


def records_of(text):
    """The record lines of sift's output, each read as a master-file record
    (dnspython wants an SOA at the origin, so each record is its own origin)."""
    chunks, cur, depth = [], [], 0
    for line in text.splitlines():
        if not cur and (not line.strip() or line.startswith(";")):
            continue
        cur.append(line)
        depth += _depth(line)
        if depth == 0:
            chunks.append("\n".join(cur))
            cur = []
    assert not cur, "unbalanced record text"
    out = {}
    for chunk in chunks:
        owner = chunk.split()[0]
        for rrset in dns.zonefile.read_rrsets(chunk, origin=owner, relativize=False,
                                              rdclass=None):
            key = (rrset.name.to_text(), rrset.rdtype)
            if key in out:
                out[key].union_update(rrset)
            else:
                out[key] = rrset.to_rdataset()
    return out


def fake(ns, tmp_path, mode, addr, port):
    """Starts one misbehaving peer of fakeserver.py; returns it and its data file."""
    log = tmp_path / f"{mode}.data"
    p = ns.spawn([sys.executable, str(HERE / "fakeserver.py"), mode, addr, str(port), str(log)],
                 tmp_path / f"{mode}.log")
    deadline = time.time() + 10
    while time.time() < deadline and "ready" not in (tmp_path / f"{mode}.log").read_text():
        time.sleep(0.05)
    return p, log


@pytest.fixture(scope="session")
def ns(tmp_path_factory):
    n = Netns(tmp_path_factory.mktemp("netns"))
    yield n
    n.close()


@pytest.fixture
def siftrun(ns, tmp_path):
    """Runs a lookup tool in the namespace with HOME at an empty directory."""
    home = tmp_path / "home"
    home.mkdir()

    def run(name, *args, input=None, env=None, timeout=60):
        e = {"HOME": str(home), "LC_ALL": "C.UTF-8"}
        if env:
            e.update(env)
        return ns.run([tool(name)] + [str(a) for a in args], input=input, env=e,
                      timeout=timeout)

    run.home = home
    # The environment a run gets, for tests that start a tool themselves.
    run.env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
                   HOME=str(home), LC_ALL="C.UTF-8")
    return run
