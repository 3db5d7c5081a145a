"""egret, the zone verifier: its verdicts over zones signed by independent
signers (ldns-signzone, kzonesign) and over mutants of them, and its
command line."""
import base64
import re
import subprocess
from pathlib import Path

import dns.dnssec
import dns.name
import pytest

from conftest import binary

ORIGIN = "example.test"
# Delegations with and without DS, glue, an empty non-terminal chain
# (b.c and c above a.b.c), a wildcard and an empty non-terminal (w).
ZONE = """$ORIGIN example.test.
$TTL 300
@ IN SOA ns admin 1 3600 900 604800 300
  IN NS ns
  IN MX 10 mail
ns IN A 192.0.2.1
mail IN A 192.0.2.2
www IN A 192.0.2.80
www IN AAAA 2001:db8::80
a.b.c IN TXT "deep"
sub IN NS ns.sub
ns.sub IN A 192.0.2.53
sec IN NS ns.sec
sec IN DS 12345 13 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
ns.sec IN A 192.0.2.54
*.w IN A 192.0.2.99
"""


def run(argv, cwd, timeout=120):
    return subprocess.run([str(a) for a in argv], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


def egret(path, *args, cwd=None):
    return run([binary("egret"), *args, "-o", ORIGIN, path], cwd or Path(path).parent)


def keygen(d, alg, ksk):
    r = run(["ldns-keygen", "-a", alg] + (["-k"] if ksk else []) + [ORIGIN], d)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def ldns_sign(d, out, keys, nsec3=False, optout=False, extra=(), zone="example.test"):
    argv = ["ldns-signzone", "-o", ORIGIN, "-f", out, *extra]
    if nsec3:
        argv += ["-n", "-s", "ab12", "-t", "3"] + (["-p"] if optout else [])
    r = run(argv + [zone, *keys], d)
    assert r.returncode == 0, r.stderr
    return d / out


def kzonesign(d, out, nsec3, optout=False):
    kd = d / f"knot-{out}"
    kd.mkdir()
    (kd / "example.test.zone").write_text(ZONE)
    (kd / "knot.conf").write_text(
        f"server:\n  rundir: {kd}\ndatabase:\n  storage: {kd}\n"
        f"policy:\n  - id: p\n    algorithm: ecdsap256sha256\n    nsec3: {'on' if nsec3 else 'off'}\n"
        f"    nsec3-opt-out: {'on' if optout else 'off'}\n"
        f"template:\n  - id: default\n    storage: {kd}\n    file: \"%s.zone\"\n"
        f"zone:\n  - domain: {ORIGIN}\n    dnssec-signing: on\n    dnssec-policy: p\n")
    r = run(["kzonesign", "-c", kd / "knot.conf", "-o", kd / "out", ORIGIN], kd)
    assert r.returncode == 0, r.stderr + r.stdout
    # One record a line as ldns-signzone writes them (owner, TTL, class,
    # type, data), so that the mutants edit both alike.
    lines = []
    for line in (kd / "out" / "example.test.zone").read_text().splitlines():
        f = line.split()
        if not f or line.startswith(";"):
            continue
        if f[2] != "IN":
            f.insert(2, "IN")
        lines.append("\t".join(f[:4]) + "\t" + " ".join(f[4:]))
    target = d / out
    target.write_text("\n".join(lines) + "\n")
    return target


def peers_accept(path):
    v = run(["ldns-verify-zone", path], path.parent)
    k = run(["kzonecheck", "-d", "on", "-o", ORIGIN, path], path.parent)
    return v.returncode == 0 and k.returncode == 0, v.stdout + v.stderr + k.stdout + k.stderr


@pytest.fixture(scope="module")
def signed(tmp_path_factory):
    d = tmp_path_factory.mktemp("signed")
    (d / "example.test").write_text(ZONE)
    ecksk, eczsk = keygen(d, "ECDSAP256SHA256", True), keygen(d, "ECDSAP256SHA256", False)
    rsaksk, rsazsk = keygen(d, "RSASHA256", True), keygen(d, "RSASHA256", False)
    zones = {
        "ec-nsec": ldns_sign(d, "ec-nsec", [ecksk, eczsk]),
        "ec-nsec3": ldns_sign(d, "ec-nsec3", [ecksk, eczsk], nsec3=True),
        "ec-optout": ldns_sign(d, "ec-optout", [ecksk, eczsk], nsec3=True, optout=True),
        "rsa-nsec": ldns_sign(d, "rsa-nsec", [rsaksk, rsazsk]),
        "rsa-nsec3": ldns_sign(d, "rsa-nsec3", [rsaksk, rsazsk], nsec3=True),
        "combined-key": ldns_sign(d, "combined-key", [ecksk]),
        "kzonesign-nsec": kzonesign(d, "kzonesign-nsec", False),
        "kzonesign-nsec3": kzonesign(d, "kzonesign-nsec3", True),
        "kzonesign-optout": kzonesign(d, "kzonesign-optout", True, optout=True),
    }
    return d, zones, (ecksk, eczsk)


@pytest.mark.parametrize("name", ["ec-nsec", "ec-nsec3", "ec-optout", "rsa-nsec", "rsa-nsec3",
                                  "combined-key", "kzonesign-nsec", "kzonesign-nsec3",
                                  "kzonesign-optout"])
def test_accepts_what_the_peers_accept(signed, name):
    d, zones, _ = signed
    ok, why = peers_accept(zones[name])
    assert ok, why
    r = egret(zones[name])
    assert r.returncode == 0, r.stderr
    assert "Zone fully signed:\n" in r.stderr
    assert re.search(r"Algorithm: (ECDSAP256SHA256|RSASHA256): KSKs: 1 active", r.stderr)


# --- mutants -------------------------------------------------------------

def lines_of(path):
    return path.read_text().splitlines()


def fields(line):
    return line.split()


def nsec3_owner(path, name):
    """The hashed owner of name under the zone's NSEC3PARAM."""
    for line in lines_of(path):
        f = fields(line)
        if len(f) > 3 and f[3] == "NSEC3PARAM":
            salt = "" if f[7] == "-" else f[7]
            h = dns.dnssec.nsec3_hash(name, salt, int(f[6]), int(f[4]))
            return f"{h.lower()}.{ORIGIN}."
    raise AssertionError("no NSEC3PARAM")


def drop(lines, owner, rtype, covered=None):
    out = []
    for line in lines:
        f = fields(line)
        if (len(f) > 4 and f[0].lower() == owner.lower() and f[3] == rtype and
                (covered is None or f[4] == covered)):
            continue
        out.append(line)
    assert len(out) < len(lines), (owner, rtype, covered)
    return out


def replace(lines, owner, rtype, change):
    out, hit = [], False
    for line in lines:
        f = fields(line)
        if len(f) > 3 and f[0].lower() == owner.lower() and f[3] == rtype and not hit:
            line = change(line)
            hit = True
        out.append(line)
    assert hit, (owner, rtype)
    return out


def mutate(path, target, edit):
    target.write_text("\n".join(edit(lines_of(path))) + "\n")
    return target


W = f"www.{ORIGIN}."


def sig_moved(lines, owner, to):
    """owner's RRSIG over its A set, as if it were to's."""
    for line in lines:
        f = fields(line)
        if len(f) > 4 and f[0].lower() == owner and f[3] == "RRSIG" and f[4] == "A":
            return [to + line[len(f[0]):]]
    raise AssertionError(owner)

MUTANTS = {
    # name: (base zone, edit)
    "rrsig-dropped": ("ec-nsec", lambda ls: drop(ls, W, "RRSIG", "A")),
    "original-ttl": ("ec-nsec", lambda ls: replace(ls, W, "A", lambda l: l.replace("\t300\t", "\t301\t", 1))),
    "nsec-next-name": ("ec-nsec", lambda ls: replace(ls, W, "NSEC", lambda l: l.replace(
        "\tNSEC\t", "\tNSEC\tzzz.", 1))),
    "nsec-bitmap": ("ec-nsec", lambda ls: replace(ls, W, "NSEC", lambda l: l.replace(" AAAA", "", 1))),
    "nsec-on-glue": ("ec-nsec", lambda ls: ls + [f"ns.sub.{ORIGIN}.\t300\tIN\tNSEC\t{W} A RRSIG NSEC"]),
    # The apex server's A signature copied onto glue below a delegation.
    "rrsig-on-glue": ("ec-nsec", lambda ls: ls + sig_moved(ls, f"ns.{ORIGIN}.", f"ns.sub.{ORIGIN}.")),
    "rrsig-on-glue-nsec3": ("kzonesign-nsec3",
                            lambda ls: ls + sig_moved(ls, f"ns.{ORIGIN}.", f"ns.sec.{ORIGIN}.")),
    # The NSEC3 edits need the zone's hashes: None means nsec3_edit.
    "nsec3-removed": ("ec-nsec3", None),
    "ent-nsec3-removed": ("ec-nsec3", None),
    "nsec3-other-params": ("ec-nsec3", None),
    "insecure-delegation-without-optout": ("ec-nsec3", None),
    "secure-delegation-in-optout": ("ec-optout", None),
    "optout-flag-cleared": ("kzonesign-optout", None),
}


def nsec3_edit(kind, base):
    if kind == "nsec3-removed":
        o = nsec3_owner(base, W)
        return lambda ls: drop(drop(ls, o, "NSEC3"), o, "RRSIG", "NSEC3")
    if kind == "ent-nsec3-removed":
        o = nsec3_owner(base, f"b.c.{ORIGIN}.")
        return lambda ls: drop(drop(ls, o, "NSEC3"), o, "RRSIG", "NSEC3")
    if kind == "nsec3-other-params":
        o = nsec3_owner(base, W)
        return lambda ls: replace(ls, o, "NSEC3", lambda l: l.replace(" ab12 ", " ab13 ", 1))
    if kind == "insecure-delegation-without-optout":
        o = nsec3_owner(base, f"sub.{ORIGIN}.")
        return lambda ls: drop(drop(ls, o, "NSEC3"), o, "RRSIG", "NSEC3")
    if kind == "secure-delegation-in-optout":
        o = nsec3_owner(base, f"sec.{ORIGIN}.")
        return lambda ls: drop(drop(ls, o, "NSEC3"), o, "RRSIG", "NSEC3")
    if kind == "optout-flag-cleared":
        # The span over the left-out delegation loses its opt-out flag.
        def clear(ls):
            out = []
            for l in ls:
                f = fields(l)
                if len(f) > 5 and f[3] == "NSEC3" and f[5] == "1":
                    l = re.sub(r"(\tNSEC3\t\d+ )1 ", r"\g<1>0 ", l)
                out.append(l)
            return out
        return clear
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", sorted(MUTANTS))
def test_rejects_every_mutant(signed, kind):
    d, zones, _ = signed
    basename, edit = MUTANTS[kind]
    base = zones[basename]
    if edit is None:
        edit = nsec3_edit(kind, base)
    mutant = mutate(base, d / f"mutant-{kind}", edit)
    r = egret(mutant)
    assert r.returncode == 1, r.stderr
    assert "egret: fatal:" in r.stderr
    if kind.startswith("rrsig-on-glue"):
        assert "Signatures below a delegation or outside the zone for ns.s" in r.stderr
        assert peers_accept(mutant)[0] is False


def test_expired_signatures_fail(signed):
    d, _, (ksk, zsk) = signed
    old = ldns_sign(d, "expired", [ksk, zsk], extra=["-i", "20200101000000", "-e", "20200201000000"])
    r = egret(old)
    assert r.returncode == 1
    assert "No self-signed KSK DNSKEY found." in r.stderr


def test_insecure_delegation_under_optout_may_lack_its_nsec3(signed):
    _, zones, _ = signed
    base = zones["kzonesign-optout"]
    ok, why = peers_accept(base)
    assert ok, why
    # Signed with opt-out, the insecure delegation is left out of the chain.
    o = nsec3_owner(base, f"sub.{ORIGIN}.")
    assert not any(fields(l)[0].lower() == o.lower() for l in lines_of(base) if l.strip())
    r = egret(base)
    assert r.returncode == 0, r.stderr


def test_an_undecodable_key_does_not_hide_the_good_ones(tmp_path):
    # A DNSKEY of an algorithm no library knows (253, private), signed over
    # with the real keys: the zone is good.
    zone = ZONE + "@ IN DNSKEY 256 3 253 AQIDBAUGBwgJCgsMDQ4PEA==\n"
    (tmp_path / "example.test").write_text(zone)
    ksk, zsk = keygen(tmp_path, "ECDSAP256SHA256", True), keygen(tmp_path, "ECDSAP256SHA256", False)
    signed_zone = ldns_sign(tmp_path, "odd-key", [ksk, zsk])
    r = egret(signed_zone)
    assert r.returncode == 0, r.stderr


def test_kskonly_and_ignore_ksk_flag(signed):
    d, zones, (ksk, zsk) = signed
    r = egret(zones["ec-nsec"], "-x")
    assert r.returncode == 0, r.stderr
    assert "ZSKs: 1 active, 0 present, 0 revoked" in r.stderr
    # Signed by a ZSK alone: no self-signed KSK, unless every key counts.
    only_zsk = ldns_sign(d, "zsk-only", [zsk])
    r = egret(only_zsk)
    assert r.returncode == 1
    assert ("No self-signed KSK DNSKEY found.  Supply an active\n"
            "key with the KSK flag set, or use '-P'.") in r.stderr
    assert egret(only_zsk, "-z").returncode == 0


def test_command_line(signed, tmp_path):
    d, zones, _ = signed
    e = binary("egret")
    r = run([e], tmp_path)
    assert r.returncode == 1 and r.stderr.startswith("Usage:\n")
    r = run([e, "-h"], tmp_path)
    assert r.returncode == 0 and "egret: invalid argument -h" in r.stderr and "Usage:" in r.stderr
    r = run([e, "-q", "zone"], tmp_path)
    assert r.returncode == 1 and "egret: invalid argument -q" in r.stderr
    r = run([e, "-I", "xml", "zone"], tmp_path)
    assert r.returncode == 1 and "unknown file format: xml" in r.stderr
    # A file named as its zone needs no -o.
    named = tmp_path / ORIGIN
    named.write_text(zones["ec-nsec"].read_text())
    r = run([e, ORIGIN], tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith(f"Loading zone '{ORIGIN}' from file '{ORIGIN}'\n")
