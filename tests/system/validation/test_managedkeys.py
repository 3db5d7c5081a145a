"""Managed trust anchors kept up to date by the resolver (automated
updates of trust anchors, the test switch's hold-downs of a few seconds)
over a root zone of its own, side by side with Unbound's automatic trust
anchor file under the same hold-down: a new root key is held down before
either trusts it; the state survives a restart and a reload that fails in
the middle; a revoked key stops being an anchor and leaves after the
remove hold-down."""
import hashlib
import re
import signal
import time
from pathlib import Path

import pytest

from conftest import Signer, rec
from test_badcache import CTL_PORT, ctlutil
from test_validate import ask

HOLD = 8          # seconds of each hold-down, for both resolvers
VIEW = "main"     # its managed keys are in the file named by its digest
ROOT = "127.0.5.1"


class Root:
    """The root zone with the KSKs asked for, re-signed and served anew
    at each step (DNSKEY TTL 2 s, so the resolvers see changes soon)."""

    def __init__(self, workdir):
        self.dir = Path(workdir)
        self.signer = Signer(self.dir / "keys")
        self.k1 = self.signer.run("ldns-keygen", "-a", "ECDSAP256SHA256", "-k", ".")
        self.k2 = self.signer.run("ldns-keygen", "-a", "ECDSAP256SHA256", "-k", ".")
        self.zsk = self.signer.run("ldns-keygen", "-a", "ECDSAP256SHA256", ".")
        self.server = None

    def key(self, k):
        return self.signer.dnskey(k)

    def revoked(self, k):
        """The same key with the REVOKE bit (a key file of its own)."""
        kd = self.signer.dir
        text = (kd / (k + ".key")).read_text()
        (kd / (k + "r.key")).write_text(re.sub(r"DNSKEY\s+257\s", "DNSKEY\t385 ", text))
        (kd / (k + "r.private")).write_text((kd / (k + ".private")).read_text())
        return k + "r"

    def serve(self, ksks):
        body = ("$TTL 2\n. SOA ns.root. hostmaster.root. 1 3600 600 86400 2\n"
                ". NS ns.root.\nns.root. A 127.0.5.1\nprobe. TXT \"signed\"\n")
        signed = self.signer.sign(".", body, [*ksks, self.zsk])
        if self.server is not None:
            self.server.stop()
        self.server = rec.Knotd(self.dir / "knotd", [ROOT], {".": signed})

    def stop(self):
        if self.server is not None:
            self.server.stop()


def keydata(path):
    """(flags, add hold-down text, key) of each KEYDATA record of the file."""
    out = []
    if not path.exists():
        return out
    for line in path.read_text().splitlines():
        m = re.match(r"\S+\s+\d+\s+IN\s+KEYDATA\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+\d+\s+(.*)$",
                     line)
        if m:
            out.append((int(m.group(4)), m.group(2), re.sub(r"\s|\(|\)", "", m.group(5))))
    return out


def state_of(records, key):
    """trusted, pending, revoked or absent, for one public key text."""
    data = key.split(" ", 3)[3].replace(" ", "")
    for flags, addhd, k in records:
        if k.startswith(data) or data.startswith(k):
            if flags & 0x80:
                return "revoked"
            return "trusted" if int(addhd) == 0 or addhd.startswith("1970") else "pending"
    return "absent"


def unbound_state(path, key):
    data = key.split(" ", 3)[3].replace(" ", "")
    for line in path.read_text().splitlines():
        if line.startswith(";"):
            continue
        if data in line.replace(" ", ""):
            m = re.search(r"state=\d+ \[\s*(\w+)\s*\]", line)
            return {"VALID": "trusted", "ADDPEND": "pending", "REVOKED": "revoked",
                    "MISSING": "trusted"}.get(m.group(1), m.group(1)) if m else "?"
    return "absent"


def tag(keyfile):
    """The key tag in an ldns key file's name ("K.+013+12345")."""
    return int(keyfile.rsplit("+", 1)[1])


def wait_for(what, cond, bound=120):
    deadline = time.monotonic() + bound
    while not cond():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.3)


class Daemon:
    """kestrel with the short hold-downs; reloaded by SIGHUP."""

    def __init__(self, workdir, anchor):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "root.hint").write_text(". 3600000 NS ns.root.\n"
                                            "ns.root. 3600000 A 127.0.5.1\n")
        self.addr = rec.KESTREL
        self.anchor = anchor
        self.conf = self.dir / "kestrel.conf"
        self.keyfile, self.keyname, self.secret = ctlutil.make_key(self.dir)
        self.write_conf()
        self.proc = None
        self.start()

    def write_conf(self, managed=True, more_views=""):
        flags, proto, alg, key = self.anchor.split(" ", 3)
        keys = f'  managed-keys {{ . initial-key {flags} {proto} {alg} "{key}"; }};\n'
        self.conf.write_text(
            "options {\n"
            f'  directory "{self.dir}";\n'
            "  pid-file none;\n"
            f"  listen-on {{ {self.addr}; }};\n"
            "  listen-on-v6 { none; };\n"
            "  recursion yes;\n"
            "  allow-recursion { 127.0.0.0/24; };\n"
            "  dnssec-validation yes;\n"
            "};\n"
            + ctlutil.key_statement(self.keyname, self.secret)
            + f"controls {{ inet 127.0.0.1 port {CTL_PORT} allow {{ 127.0.0.1; }} "
            f'keys {{ "{self.keyname}"; }}; }};\n'
            f'view "{VIEW}" {{\n'
            "  match-clients { any; };\n"
            '  zone "." { type hint; file "root.hint"; };\n'
            + (keys if managed else "") + "};\n" + more_views)

    def start(self):
        self.proc = rec.Program([rec.binary("kestrel"), "-g", "-n", "2", "-T",
                                 f"mkeytimers={HOLD}", "-c", str(self.conf)], self.dir)
        self.proc.wait_for(lambda: re.search(r" running$", self.log(), re.M) is not None, 60,
                           "running")

    def log(self):
        return self.proc.stderr_path.read_text(errors="replace")

    def stop(self):
        self.proc.stop()
        rec.sanitizer_clean(self.log())

    def secroots(self):
        """The state of each key of the view's managed-keys zone, by key
        tag, as the secure-roots dump shows it."""
        r = ctlutil.kctl(["secroots"], keyfile=self.keyfile, port=CTL_PORT)
        assert r.returncode == 0, r.stderr
        text = (self.dir / "kestrel.secroots").read_text()
        zone = text.split(f"\n Managed keys of view {VIEW} (", 1)[1]
        return {int(tag): state for tag, state in
                re.findall(r"^\.?/ECDSAP256SHA256/(\d+) ; (\w+)$", zone, re.M)}

    def keys(self):
        return keydata(self.dir / (hashlib.sha256(VIEW.encode()).hexdigest() + ".mkeys"))


@pytest.fixture(scope="module")
def setup(netns, tmp_path_factory):
    base = tmp_path_factory.mktemp("managedkeys")
    root = Root(base / "root")
    root.serve([root.k1])
    k1 = root.key(root.k1)
    kestrel = Daemon(base / "kestrel", k1)
    udir = base / "unbound"
    udir.mkdir()
    (udir / "root.key").write_text(f". DNSKEY {k1}\n")
    (base / "root.hint").write_text(". 3600000 NS ns.root.\nns.root. 3600000 A 127.0.5.1\n")
    unbound = rec.Unbound(udir, base / "root.hint", extra=(
        '  module-config: "validator iterator"\n'
        f'  auto-trust-anchor-file: "{udir}/root.key"\n'
        f"  add-holddown: {HOLD}\n"
        f"  del-holddown: {HOLD}\n"
        "  permit-small-holddown: yes\n"
        "  aggressive-nsec: no\n"))
    yield root, kestrel, unbound, udir / "root.key"
    unbound.stop()
    kestrel.stop()
    root.stop()


def test_root_key_rollover(setup):
    root, kestrel, unbound, ufile = setup
    k1, k2 = root.key(root.k1), root.key(root.k2)
    for who in (kestrel, unbound):
        wait_for("a validated answer", lambda: ask(who.addr, "probe.", "TXT")[:2] == ("NOERROR", True))
    wait_for("the initial key in the managed-keys file",
             lambda: state_of(kestrel.keys(), k1) == "trusted")

    # A second KSK published, signed by the first: held down by both.
    published = time.monotonic()
    root.serve([root.k1, root.k2])
    wait_for("the new key held down", lambda: state_of(kestrel.keys(), k2) == "pending")
    wait_for("the new key held down by Unbound", lambda: unbound_state(ufile, k2) == "pending")
    held = [r for r in kestrel.keys() if state_of([r], k2) == "pending"]
    # The secure-roots dump shows the zone's states (the file, read after
    # the dump, still saying pending means the dump saw pending too).
    shown = kestrel.secroots()
    assert shown[tag(root.k1)] == "trusted", shown
    if state_of(kestrel.keys(), k2) == "pending":
        assert shown[tag(root.k2)] == "pending", shown

    # Restarted in the middle: the same state, the same end of the hold-down.
    kestrel.stop()
    kestrel.start()
    assert [r for r in kestrel.keys() if state_of([r], k2) == "pending"] == held

    # A reload that fails after the view's keys were configured (the view
    # no longer manages the root's keys; the next view's key is out of
    # range) leaves the state alone.
    kestrel.write_conf(managed=False, more_views=(
        'view "broken" {\n  match-clients { none; };\n'
        '  trusted-keys { . 65536 3 13 "AAAA"; };\n};\n'))
    kestrel.proc.signal(signal.SIGHUP)
    wait_for("the reload to fail", lambda: "reloading configuration failed" in kestrel.log())
    assert "key flags" in kestrel.log()
    kestrel.write_conf()
    assert state_of(kestrel.keys(), k1) == "trusted"
    assert state_of(kestrel.keys(), k2) in ("pending", "trusted")
    assert ask(kestrel.addr, "probe.", "TXT")[:2] == ("NOERROR", True)

    # Trusted once the hold-down has passed, by both, never before it.
    wait_for("the new key trusted", lambda: state_of(kestrel.keys(), k2) == "trusted")
    assert time.monotonic() - published >= HOLD
    wait_for("the new key trusted by Unbound", lambda: unbound_state(ufile, k2) == "trusted")
    assert time.monotonic() - published >= HOLD

    # The old key revokes itself: no anchor any more for either; answers
    # stay validated through the new key.
    root.serve([root.revoked(root.k1), root.k2])
    wait_for("the old key revoked", lambda: state_of(kestrel.keys(), k1) == "revoked")
    # Revoked (its tag now counts the REVOKE bit), unless already gone.
    shown = kestrel.secroots()
    if state_of(kestrel.keys(), k1) == "revoked":
        assert "revoked" in shown.values(), shown
    wait_for("the old key revoked by Unbound",
             lambda: unbound_state(ufile, k1) in ("revoked", "absent"))
    for who in (kestrel, unbound):
        wait_for("a validated answer after the revocation",
                 lambda: ask(who.addr, "probe.", "TXT")[:2] == ("NOERROR", True))

    # Gone from the zone after the remove hold-down.
    root.serve([root.k2])
    wait_for("the revoked key removed", lambda: state_of(kestrel.keys(), k1) == "absent")
    assert ask(kestrel.addr, "probe.", "TXT")[:2] == ("NOERROR", True)
