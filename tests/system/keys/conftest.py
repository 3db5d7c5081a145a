"""Fixtures of the key tests (TSIG, the session key) and of the server-statement
and rrset-order tests beside them: kestrel with TSIG keys of every HMAC (full
and truncated) on loopback, knotd with the same full-length keys as a
peer, and the tools to sign requests by hand.

Every daemon runs in a directory of its own on a free high port and is
stopped by its own pid.
"""
import base64
import hashlib
import shutil
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent

# The serving tests' fixture module gives the daemon runner and the
# client; loaded under a name of its own, as this file is "conftest".
serve = _load("serve_conftest", HERE.parent / "serve" / "conftest.py")
Kestrel = serve.Kestrel
Program = serve.Program
free_port = serve.free_port
sanitizer_clean = serve.sanitizer_clean
binary = serve.binary
MAIN = serve.MAIN
LAB = serve.LAB


def secret_for(name, size):
    """A fixed secret of `size` bytes per key name (test data only)."""
    out = b""
    while len(out) < size:
        out += hashlib.sha256((name + str(len(out))).encode()).digest()
    return out[:size]


class Key:
    def __init__(self, name, word, size=32):
        self.name = name            # as configured
        self.word = word            # the configuration's algorithm text
        self.secret = secret_for(name, size)
        self.b64 = base64.b64encode(self.secret).decode()
        base = word.rsplit("-", 1)
        self.bits = int(base[1]) if len(base) == 2 and base[1].isdigit() else None
        self.alg = base[0] if self.bits is not None else word  # without the suffix

    def statement(self):
        return f'key "{self.name}" {{ algorithm {self.word}; secret "{self.b64}"; }};\n'


FULL = [Key("md5-key", "hmac-md5"), Key("sha1-key", "hmac-sha1"),
        Key("sha224-key", "hmac-sha224"), Key("sha256-key", "hmac-sha256"),
        Key("sha384-key", "hmac-sha384", 48), Key("sha512-key", "hmac-sha512", 64)]
TRUNCATED = [Key("md5-80", "hmac-md5-80"), Key("sha1-80", "hmac-sha1-80"),
             Key("sha224-112", "hmac-sha224-112"), Key("sha256-128", "hmac-sha256-128"),
             Key("sha384-192", "hmac-sha384-192"), Key("sha512-256", "hmac-sha512-256"),
             Key("sha512-384", "hmac-sha512-384")]
KEYS = {k.name: k for k in FULL + TRUNCATED}

ZONE = """$ORIGIN example.test.
$TTL 300
@ SOA ns hostmaster 1 3600 600 86400 300
@ NS ns
ns A 127.0.0.1
www A 192.0.2.1
"""


class Knot:
    """knotd with the full-length keys, each allowed to query the zone."""

    def __init__(self, workdir, keys):
        if shutil.which("knotd") is None:
            pytest.fail("knotd is not installed (scripts/setup.sh installs it)")
        self.dir = Path(workdir)
        for sub in ("db", "run"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        (self.dir / "example.test.zone").write_text(ZONE)
        conf = ["server:", f"    listen: {MAIN}@{self.port}", f"    rundir: {self.dir}/run",
                "    udp-workers: 1", "    tcp-workers: 1", "    background-workers: 1",
                "control:", f"    listen: {self.dir}/run/knot.sock",
                "database:", f"    storage: {self.dir}/db",
                "log:", "  - target: stderr", "    any: info", "key:"]
        for k in keys:
            conf += [f"  - id: {k.name}", f"    algorithm: {k.word}", f"    secret: {k.b64}"]
        conf += ["acl:", "  - id: keyed", f"    key: [{', '.join(k.name for k in keys)}]",
                 "    action: query",
                 "template:", "  - id: default", f"    storage: {self.dir}",
                 "    semantic-checks: off", "    zonefile-sync: -1",
                 "    zonefile-load: whole", "    journal-content: none",
                 "zone:", '  - domain: "example.test."',
                 f"    file: {self.dir}/example.test.zone", "    acl: keyed"]
        (self.dir / "knot.conf").write_text("\n".join(conf) + "\n")
        self.proc = Program(["knotd", "-c", str(self.dir / "knot.conf")], self.dir)
        self.client = serve.Client(self.port)

        def serving():
            try:
                return self.client.ask("example.test", "SOA").rcode() == 0
            except Exception:
                return False
        self.proc.wait_for(serving, 30.0, what="serving")

    def stop(self):
        return self.proc.stop()


def keyed_kestrel(workdir, extra="", options="", **kw):
    d = Path(workdir)
    d.mkdir(parents=True, exist_ok=True)
    (d / "example.test.db").write_text(ZONE)
    body = "".join(k.statement() for k in KEYS.values()) + extra
    if "zone \"example.test\"" not in extra:
        body += 'zone "example.test" { type master; file "example.test.db"; };\n'
    return Kestrel(d, body, options=options, **kw)


@pytest.fixture(scope="module")
def kestrel(tmp_path_factory):
    k = keyed_kestrel(tmp_path_factory.mktemp("keyed"), listen6=False)
    yield k
    k.stop()
    sanitizer_clean(k.log())


@pytest.fixture(scope="module")
def knot(tmp_path_factory):
    n = Knot(tmp_path_factory.mktemp("knot"), FULL)
    yield n
    n.stop()
