"""Fixtures of the validation tests: a signed DNS hierarchy of its own on
port 53 inside a network namespace (the recursion tests' namespace and
resolver classes), signed at start-up with ldns-keygen and ldns-signzone:
a root and the TLD "lab." signed with NSEC and DS in every parent, leaf
zones signed with NSEC and NSEC3 (one with opt-out over an unsigned
child; the others each with an unsigned child on their own server), an
unsigned delegation, and leaves broken on purpose.  Every
resolver gets the same root key."""
import datetime
import re
import subprocess
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent

rec = _load("recursion_conftest", HERE.parent / "recursion" / "conftest.py")
trapzones = _load("trapzones", HERE / "trapzones.py")
Program = rec.Program
udp_answers = rec.udp_answers

ROOT = "127.0.1.1"
TLD = "127.0.2.1"
LEAF = "127.0.3.1"
CHILD = "127.0.4.1"   # the unsigned child below the opt-out zone

KESTREL = rec.KESTREL
UNBOUND = rec.UNBOUND
KRESD = rec.KRESD
CLIENT = rec.CLIENT


def stamp(days):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return t.strftime("%Y%m%d%H%M%S")


def leaf_body(origin):
    return (f"$TTL 3600\n@ SOA ns.leaf.lab. hostmaster.{origin} 1 3600 600 86400 600\n"
            "@ NS ns.leaf.lab.\n"
            "www A 192.0.2.1\n"
            "www AAAA 2001:db8::1\n"
            "mail MX 10 www\n"
            "cname CNAME www\n"
            "out CNAME www.unsigned.lab.\n"
            "*.wild TXT \"from the wildcard\"\n"
            "deep.a.b A 192.0.2.9\n"
            # two addresses, one of which the DNS64 tests exclude
            "pair AAAA 2001:db8::2\n"
            "pair AAAA 2001:db8::3\n"
            # every name below has a signed answer (the benchmark's unique names)
            "*.bench A 192.0.2.8\n")


# Leaf zones: (origin label, how it is signed, what breaks it).
LEAVES = {
    "sec": "nsec",
    "n3": "nsec3",
    "n3out": "optout",
    "n3iter": "iterations",
    "unsigned": "unsigned",
    "expired": "expired",
    "future": "future",
    "badds": "badds",
    "nokey": "nokey",
    "holes": "holes",
    "forged": "forged",
    "stripped": "stripped",
}


# Signed zones without a DS in "lab.", for lookaside.
ISLANDS = ("isle", "badisle", "lone")


def generic_dlv(text):
    """The DLV records, their signatures' and the NSEC bitmaps' mention of
    the type in the generic form, which every server here loads."""
    def rdata(m):
        tag, alg, digtype, digest = m.group(2).split()
        wire = (int(tag).to_bytes(2, "big") + bytes([int(alg), int(digtype)])
                + bytes.fromhex(digest))
        return f"{m.group(1)}TYPE32769\t\\# {len(wire)} {wire.hex()}"
    text = re.sub(r"^(\S+\s+\d+\s+IN\s+)DLV\s+(.*)$", rdata, text, flags=re.M)
    text = re.sub(r"(\sRRSIG\s+)DLV\s", r"\1TYPE32769 ", text)
    return re.sub(r"^(\S+\s+\d+\s+IN\s+NSEC\s+.*)\bDLV\b", r"\1TYPE32769", text, flags=re.M)


class Signer:
    def __init__(self, workdir):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)

    def run(self, *args):
        return subprocess.run(list(args), cwd=self.dir, check=True, capture_output=True,
                              text=True, timeout=120).stdout.strip()

    def keys(self, origin):
        ksk = self.run("ldns-keygen", "-a", "ECDSAP256SHA256", "-k", origin)
        zsk = self.run("ldns-keygen", "-a", "ECDSAP256SHA256", origin)
        return ksk, zsk

    def ds(self, ksk):
        return self.run("ldns-key2ds", "-n", "-2", ksk + ".key")

    def dnskey(self, ksk):
        text = (self.dir / (ksk + ".key")).read_text()
        return re.search(r"DNSKEY\s+(\d+ \d+ \d+ \S+)", text).group(1)

    def sign(self, origin, body, keys, *, nsec3=None, inception=-1, expiration=30):
        src = self.dir / f"{origin}zone"
        src.write_text(body)
        args = ["ldns-signzone", "-o", origin, "-i", stamp(inception), "-e", stamp(expiration),
                "-f", str(src) + ".signed"]
        if nsec3 is not None:
            args += ["-n", "-t", str(nsec3.get("iterations", 0))]
            if nsec3.get("salt"):
                args += ["-s", nsec3["salt"]]
            if nsec3.get("optout"):
                args.append("-p")
        self.run(*args, str(src), *keys)
        return Path(str(src) + ".signed")


def build_hierarchy(workdir, lab_more=()):
    """Signs every zone (lab_more: more lines of "lab."); returns (zone files by origin, root KSK DNSKEY text,
    the lookaside zone's KSK DNSKEY text)."""
    s = Signer(workdir / "keys")
    files = {}
    lab_extra = []
    for label, kind in LEAVES.items():
        origin = f"{label}.lab."
        body = leaf_body(origin)
        if kind == "optout":
            body += "child NS ns.child\nns.child A 127.0.4.1\n"
        if kind == "stripped":
            body += "self A 192.0.2.7\n"
        if kind in ("nsec", "nsec3"):
            # An unsigned child the same server serves: only the parent's
            # denial of its DS shows that it is unsigned.
            body += "kid NS ns.leaf.lab.\n"
        if kind == "unsigned":
            path = s.dir / f"{origin}zone"
            path.write_text(body)
            files[origin] = path
            lab_extra.append(f"{label} NS ns.leaf.lab.")
            continue
        ksk, zsk = s.keys(origin)
        nsec3 = None
        if kind in ("nsec3", "forged"):
            nsec3 = {"iterations": 0}
        elif kind == "optout":
            nsec3 = {"iterations": 0, "optout": True}
        elif kind == "iterations":
            # More than any validator here accepts for a P-256 key.
            nsec3 = {"iterations": 600, "salt": "ab"}
        times = {"expired": (-40, -10), "future": (10, 40)}.get(kind, (-1, 30))
        signed = s.sign(origin, body, [ksk, zsk], nsec3=nsec3, inception=times[0],
                        expiration=times[1])
        text = signed.read_text()
        if kind == "nokey":
            # Served without its keys and signatures: the DS stands alone.
            text = body
        elif kind == "holes":
            text = "\n".join(line for line in text.splitlines()
                             if not re.search(r"\sIN\s+(NSEC|RRSIG\s+NSEC)\s", line))
        elif kind == "stripped":
            # Two answers of the signed zone itself served without their
            # signatures (one below an empty non-terminal), and one whose
            # signature names a zone that does not exist: its own name.
            text = "\n".join(line for line in text.splitlines()
                             if not re.match(r"(www|deep\.a\.b|self)\.stripped\.lab\.\s.*"
                                             r"\sRRSIG\s+A\s", line))
            self_origin = "self." + origin
            own = s.sign(self_origin,
                         f"$TTL 3600\n@ SOA ns.leaf.lab. hostmaster 1 3600 600 86400 600\n"
                         "@ A 192.0.2.7\n", list(s.keys(self_origin)))
            text += "\n" + "\n".join(line for line in own.read_text().splitlines()
                                      if re.search(r"\sRRSIG\s+A\s", line))
        elif kind == "forged":
            # One NSEC3 record's next owner changed after signing.
            lines = text.splitlines()
            for i, line in enumerate(lines):
                m = re.search(r"(\sNSEC3\s+1\s+\d+\s+\d+\s+\S+\s+)([0-9a-v])", line)
                if m:
                    c = m.group(2)
                    repl = "0" if c != "0" else "1"
                    lines[i] = line[:m.end(1)] + repl + line[m.end(2):]
                    break
            text = "\n".join(lines)
        signed.write_text(text + "\n")
        files[origin] = signed
        if kind == "badds":
            other, _ = s.keys(origin)
            ds = s.ds(other)      # a key the zone never had
        else:
            ds = s.ds(ksk)
        lab_extra.append(f"{label} NS ns.leaf.lab.")
        lab_extra.append(ds)
    # Islands of trust: signed zones whose parent holds no DS for them,
    # vouched for by DLV records in the lookaside zone "dlv.lab." instead
    # (for "badisle." a DLV of a key it never had; "lone." has none).
    dlv_records = []
    for label in ISLANDS:
        origin = f"{label}.lab."
        ksk, zsk = s.keys(origin)
        files[origin] = s.sign(origin, leaf_body(origin), [ksk, zsk])
        lab_extra.append(f"{label} NS ns.leaf.lab.")
        if label == "lone":
            continue
        ds = s.ds(s.keys(origin)[0] if label == "badisle" else ksk)
        rdata = re.search(r"\sDS\s+(.*)$", ds).group(1)
        dlv_records.append(f"{label}.lab.dlv.lab. DLV {rdata}")
    ksk, zsk = s.keys("dlv.lab.")
    signed = s.sign("dlv.lab.", "$TTL 3600\n@ SOA ns.leaf.lab. hostmaster.dlv.lab. 1 "
                    "3600 600 86400 600\n@ NS ns.leaf.lab.\n" + "\n".join(dlv_records) + "\n",
                    [ksk, zsk])
    signed.write_text(generic_dlv(signed.read_text()))
    files["dlv.lab."] = signed
    lab_extra.append("dlv NS ns.leaf.lab.")
    lab_extra.append(s.ds(ksk))
    dlv_key = s.dnskey(ksk)

    child = s.dir / "child.n3out.lab.zone"
    child.write_text("$TTL 3600\n@ SOA ns hostmaster 1 3600 600 86400 600\n@ NS ns\n"
                     "ns A 127.0.4.1\nwww A 192.0.2.4\n")
    files["child.n3out.lab."] = child
    for parent in ("sec", "n3"):
        kid = s.dir / f"kid.{parent}.lab.zone"
        kid.write_text(f"$TTL 3600\n@ SOA ns.leaf.lab. hostmaster.kid.{parent}.lab. 1 3600 600 "
                       "86400 600\n@ NS ns.leaf.lab.\nwww A 192.0.2.5\n"
                       "alias CNAME www.sec.lab.\n")
        files[f"kid.{parent}.lab."] = kid

    lab = ("$TTL 3600\n@ SOA ns.nic.lab. hostmaster.nic.lab. 1 3600 600 86400 600\n"
           "@ NS ns.nic.lab.\nns.nic A 127.0.2.1\nns.leaf A 127.0.3.1\n"
           + "\n".join(lab_extra + list(lab_more)) + "\n")
    ksk, zsk = s.keys("lab.")
    files["lab."] = s.sign("lab.", lab, [ksk, zsk])
    lab_ds = s.ds(ksk)

    root = ("$TTL 3600\n. SOA ns.root. hostmaster.root. 1 3600 600 86400 600\n"
            ". NS ns.root.\nns.root. A 127.0.1.1\nlab. NS ns.nic.lab.\n"
            "ns.nic.lab. A 127.0.2.1\n" + lab_ds + "\n")
    ksk, zsk = s.keys(".")
    files["."] = s.sign(".", root, [ksk, zsk])
    return files, s.dnskey(ksk), dlv_key


class Hierarchy:
    def __init__(self, workdir):
        workdir = Path(workdir)
        # Zones signed and served by the test (trapzones.py), delegated from "lab.".
        self.traps = trapzones.trap_zones()
        lab_more = [f"ns.trap A {trapzones.ADDR}"]
        for label, zone in self.traps.items():
            lab_more += [f"{label} NS ns.trap.lab.", zone.ds()]
        self.files, self.root_key, self.dlv_key = build_hierarchy(workdir, lab_more)
        (workdir / "root.hint").write_text(". 3600000 NS ns.root.\n"
                                           "ns.root. 3600000 A 127.0.1.1\n")
        self.hint = workdir / "root.hint"
        f = self.files
        self.servers = [
            rec.Knotd(workdir / "root", [ROOT], {".": f["."]}),
            rec.Knotd(workdir / "tld", [TLD], {"lab.": f["lab."]}, probe="ns.nic.lab."),
            rec.Knotd(workdir / "leaf", [LEAF],
                      {o: p for o, p in f.items()
                       if o.endswith(".lab.") and (o.count(".") == 2 or o.startswith("kid."))},
                      probe="www.sec.lab."),
            rec.Knotd(workdir / "child", [CHILD], {"child.n3out.lab.": f["child.n3out.lab."]}),
        ]

    def stop(self):
        for s in reversed(self.servers):
            if s.proc.alive():
                s.stop()


def Kresd(workdir, root_key, addr=KRESD, processes=1):
    """knot-resolver validating with the given root key."""
    return rec.Kresd(workdir, addr=addr, processes=processes, cache_mb=100,
                     extra=f"trust_anchors.add('. 3600 IN DNSKEY {root_key}')\n")


def unbound_extra(root_key):
    return ('  module-config: "validator iterator"\n'
            f'  trust-anchor: ". DNSKEY {root_key}"\n'
            "  aggressive-nsec: no\n")


def kestrel_anchor(root_key, owner="."):
    flags, proto, alg, key = root_key.split(" ", 3)
    return f'trusted-keys {{ {owner} {flags} {proto} {alg} "{key}"; }};\n'


netns = rec.netns


@pytest.fixture(scope="module")
def hierarchy(netns, tmp_path_factory):
    h = Hierarchy(tmp_path_factory.mktemp("signed"))
    yield h
    h.stop()


@pytest.fixture(scope="module")
def trap_server(hierarchy):
    """The server of the zones trapzones.py signs."""
    server = rec.FakeServer(trapzones.handler(hierarchy.traps), addr=trapzones.ADDR)
    yield server
    server.close()
