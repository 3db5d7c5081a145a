"""kestrel-checkzone and kestrel-compilezone against independent oracles.

The zones under zones/ are valid (every tool accepts them), warned (they
load, with a finding we must report) or invalid (they must be refused with
a message naming the file, and the line where the fault is on one).  Each
zone names the peers that judge it: kzonecheck (knot) and dnspython; a peer
that lacks a feature the zone uses ($GENERATE, old types) is left out.
Round trips text -> text and text -> raw -> text must give the same
records as dnspython reads from the source, and the two text outputs must
be identical.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import binary

HERE = Path(__file__).resolve().parent
ZONES = HERE / "zones"
KNOT = shutil.which("kzonecheck")

try:
    import dns.rdataclass
    import dns.zone
except ImportError:  # pragma: no cover
    dns = None

K, D = "knot", "dnspython"

# file, peers that must agree, expected text in our output (regex-free
# substrings), for invalid zones the option set that refuses them.
VALID = [
    ("valid/types.db", {K, D}),
    ("valid/legacy-types.db", {D}),
    ("valid/relative.db", {K, D}),
    ("valid/generate.db", {D}),
    ("valid/include.db", {K, D}),
    ("valid/delegation.db", {K, D}),
    ("valid/wildcard.db", {K, D}),
]

# Loads with a warning in check mode; `refuse` is an option that makes
# the same finding fatal (None: it never is).
WARNED = [
    ("warned/mx-cname.db", {K, D}, "example/MX 'mailalias.example' is a CNAME (illegal)",
     ["-M", "fail"]),
    ("warned/srv-cname.db", {K, D},
     "_ldap._tcp.example/SRV 'ldapalias.example' is a CNAME (illegal)", ["-S", "fail"]),
    ("warned/duplicate.db", {K, D},
     "duplicate.db:7: www.example/A: duplicate record www.example. 300 IN A 192.0.2.2",
     ["-r", "fail"]),
    ("warned/duplicate-next-line.db", {K, D},
     "duplicate-next-line.db:6: www.example/A: duplicate record www.example. 300 IN A "
     "192.0.2.2", ["-r", "fail"]),
    ("warned/out-of-zone.db", {K, D},
     "out-of-zone.db:5: ignoring out-of-zone data (www.other.test)", None),
    ("warned/spf-only.db", {K, D}, "'example' has an SPF record but no TXT record", None),
    ("warned/bad-owner.db", {K, D},
     "bad-owner.db:5: bad_name.example/A: bad owner name (check-names)", ["-k", "fail"]),
    ("warned/nonterminal-wildcard.db", {K, D},
     "nonterminal-wildcard.db:5: warning: ownername 'a.*.b.example' contains a "
     "non-terminal wildcard", None),
    # Knot treats any in-zone name server without an address as fatal;
    # here that is -n fail (the compiler's default).
    ("warned/apex-ns-noaddr.db", {D},
     "example/NS 'ns2.example' has no address records (A or AAAA)", ["-n", "fail"]),
]

# Refused.  Faults the reader sees carry file and line; the checks of the
# loaded zone name the zone and the record.
INVALID = [
    ("invalid/syntax.db", {K, D}, "syntax.db:5: bad.example/A: bad dotted quad"),
    ("invalid/bad-ttl.db", {K, D}, "bad-ttl.db:4: bad TTL '1x'"),
    ("invalid/unknown-type.db", {K, D}, "unknown-type.db:5: unknown RR type 'BOGUS'"),
    ("invalid/generate-bad.db", {D}, "generate-bad.db:5: $GENERATE: bad range '5-1'"),
    # (dnspython would try to make four billion names.)
    ("invalid/generate-range.db", set(),
     "generate-range.db:5: $GENERATE: bad range '0-4294967295'"),
    ("invalid/missing-include.db", {K, D},
     "missing-include.db:5: $INCLUDE no-such-file.inc: file not found"),
    ("invalid/soa-not-at-top.db", {D},
     "soa-not-at-top.db:5: SOA record not at top of zone (sub.example)"),
    ("invalid/cname-other.db", {K, D}, "cname-other.db:6: www.example: CNAME and other data"),
    ("invalid/two-cnames.db", {K}, "www.example: more than one CNAME record"),
    ("invalid/no-soa.db", {K, D}, "zone example/IN: has no SOA record"),
    ("invalid/no-ns.db", {K, D}, "zone example/IN: has no NS records"),
    ("invalid/ns-cname.db", {K}, "example/NS 'alias.example' is a CNAME (illegal)"),
    ("invalid/missing-glue.db", {K},
     "child.example/NS 'ns.child.example' is below a delegation and has no glue"),
]


def run(args, cwd, name="kestrel-checkzone"):
    return subprocess.run([binary(name)] + args, cwd=cwd, capture_output=True, text=True,
                          timeout=60)


def knot_accepts(path):
    r = subprocess.run([KNOT, "-o", "example.", path.name], cwd=path.parent,
                       capture_output=True, text=True, timeout=60)
    return r.returncode == 0


def dnspython_zone(path, origin="example."):
    cwd = os.getcwd()
    os.chdir(path.parent)
    try:
        return dns.zone.from_file(path.name, origin=origin, relativize=False,
                                  allow_include=True)
    finally:
        os.chdir(cwd)


def dnspython_accepts(path):
    try:
        dnspython_zone(path)
        return True
    except Exception:
        return False


def check_peers(path, peers, accepted):
    if K in peers and KNOT:
        assert knot_accepts(path) == accepted, f"kzonecheck disagrees on {path.name}"
    if D in peers and dns is not None:
        assert dnspython_accepts(path) == accepted, f"dnspython disagrees on {path.name}"


def records(zone):
    """The zone's records as a set of (owner, ttl, type, rdata text)."""
    out = set()
    for name, ttl, rdata in zone.iterate_rdatas():
        out.add((name.to_text().lower(), ttl, rdata.rdtype,
                 rdata.to_digestable(zone.origin)))
    return out


@pytest.mark.parametrize("zone,peers", VALID, ids=[v[0] for v in VALID])
def test_valid_zone_is_accepted(zone, peers):
    path = ZONES / zone
    r = run(["example", path.name], path.parent)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("OK\n")
    assert "zone example/IN: loaded serial" in r.stdout
    check_peers(path, peers, True)


@pytest.mark.parametrize("zone,peers,finding,refuse", WARNED, ids=[w[0] for w in WARNED])
def test_warned_zone_loads_with_its_finding(zone, peers, finding, refuse):
    path = ZONES / zone
    r = run(["example", path.name], path.parent)
    assert r.returncode == 0, r.stdout + r.stderr
    assert finding in r.stdout
    assert r.stdout.endswith("OK\n")
    check_peers(path, peers, True)
    if refuse is not None:
        r = run(refuse + ["example", path.name], path.parent)
        assert r.returncode == 1, r.stdout
        assert finding in r.stdout
        assert "not loaded due to errors." in r.stdout
        assert "OK" not in r.stdout


@pytest.mark.parametrize("zone,peers,message", INVALID, ids=[i[0] for i in INVALID])
def test_invalid_zone_is_refused(zone, peers, message):
    path = ZONES / zone
    r = run(["example", path.name], path.parent)
    assert r.returncode == 1, r.stdout
    assert message in r.stdout
    assert "zone example/IN: not loaded due to errors." in r.stdout
    assert "OK" not in r.stdout
    check_peers(path, peers, False)
    # Quiet: no output at all.
    r = run(["-q", "example", path.name], path.parent)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")


def test_an_oversized_rdataset_is_refused_with_file_and_line(tmp_path):
    # One rdataset holds at most 65535 records.
    zone = tmp_path / "many.db"
    lines = ["$TTL 300", "@ SOA ns admin 1 3600 900 604800 300", "@ NS ns", "ns A 192.0.2.1"]
    lines += [f'big TXT "{i}"' for i in range(70000)]
    zone.write_text("\n".join(lines) + "\n")
    r = run(["example", zone.name], tmp_path)
    assert r.returncode == 1
    found = re.search(r"many\.db:(\d+): big\.example/TXT: too many records", r.stdout)
    assert found, r.stdout
    assert 4 < int(found.group(1)) <= len(lines)
    assert "zone example/IN: not loaded due to errors." in r.stdout


@pytest.mark.skipif(dns is None, reason="dnspython missing")
@pytest.mark.parametrize("zone", [v[0] for v in VALID if D in v[1]] +
                         ["warned/duplicate.db"])
def test_round_trips_are_exact(zone, tmp_path):
    src = ZONES / zone
    want = records(dnspython_zone(src))
    text = tmp_path / "text.db"
    raw = tmp_path / "zone.raw"
    raw0 = tmp_path / "zone0.raw"
    back = tmp_path / "back.db"
    back0 = tmp_path / "back0.db"
    for args in (["-o", str(text), "example", src.name],
                 ["-F", "raw", "-o", str(raw), "example", src.name],
                 ["-F", "raw=0", "-o", str(raw0), "example", src.name]):
        r = run(args, src.parent, "kestrel-compilezone")
        assert r.returncode == 0, r.stdout + r.stderr
    for rawfile, out in ((raw, back), (raw0, back0)):
        r = run(["-f", "raw", "-o", str(out), "example", str(rawfile)], tmp_path,
                "kestrel-compilezone")
        assert r.returncode == 0, r.stdout + r.stderr
    assert text.read_bytes() == back.read_bytes()
    assert text.read_bytes() == back0.read_bytes()
    assert records(dnspython_zone(text)) == want
    # Text -> text again changes nothing.
    again = tmp_path / "again.db"
    r = run(["-o", str(again), "example", str(text)], tmp_path, "kestrel-compilezone")
    assert r.returncode == 0, r.stdout + r.stderr
    assert again.read_bytes() == text.read_bytes()
    # The relative style reads back to the same records too.
    rel = tmp_path / "rel.db"
    r = run(["-s", "relative", "-o", str(rel), "example", src.name], src.parent,
            "kestrel-compilezone")
    assert r.returncode == 0, r.stdout + r.stderr
    assert records(dnspython_zone(rel)) == want


def test_ldns_compare_zones_sees_no_difference(tmp_path):
    tool = shutil.which("ldns-compare-zones")
    if tool is None:
        pytest.skip("ldns-compare-zones missing")
    src = ZONES / "valid/types.db"
    # ldns reads the source itself, given its origin.
    source = tmp_path / "source.db"
    source.write_text("$ORIGIN example.\n" + src.read_text())
    for style in ("full", "relative"):
        out = tmp_path / f"out-{style}.db"
        r = run(["-s", style, "-o", str(out), "example", src.name], src.parent,
                "kestrel-compilezone")
        assert r.returncode == 0, r.stdout + r.stderr
        c = subprocess.run([tool, "-a", str(source), str(out)], capture_output=True,
                           text=True)
        assert c.returncode == 0, c.stdout + c.stderr
        assert "+0\t-0\t~0" in c.stdout, c.stdout + c.stderr
