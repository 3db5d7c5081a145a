"""heron, the zone signer: what it signs passes independent verifiers
(ldns-verify-zone, kzonecheck) and our own egret over a matrix of chains,
workers, algorithms and key roles; the unsigned data stay; re-signing,
chain changes, the set files and the faults that would publish a bad zone
or a DS for keys that never signed."""
import re
import shutil
import subprocess
import time
from pathlib import Path

import dns.dnssec
import dns.name
import dns.rdatatype
import dns.zone
import pytest

from conftest import binary

ORIGIN = "example.test"
ZONE = """$ORIGIN example.test.
$TTL 300
@ IN SOA ns admin 2024010101 3600 900 604800 300
  IN NS ns
  IN MX 10 mail
ns IN A 192.0.2.1
mail IN A 192.0.2.2
www IN A 192.0.2.80
www IN A 192.0.2.80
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


def run(argv, cwd, timeout=300):
    return subprocess.run([str(a) for a in argv], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


def keygen(d, alg, ksk=False, extra=()):
    r = run(["ldns-keygen", "-a", alg, *extra] + (["-k"] if ksk else []) + [ORIGIN], d)
    assert r.returncode == 0, r.stderr
    for suffix in (".ds",):
        p = d / (r.stdout.strip() + suffix)
        if p.exists():
            p.unlink()
    return r.stdout.strip()


def heron(d, *args, zone="example.test"):
    return run([binary("heron"), *args, "-o", ORIGIN, zone], d)


def accepted(d, path):
    v = run(["ldns-verify-zone", path], d)
    k = run(["kzonecheck", "-d", "on", "-o", ORIGIN, path], d)
    e = run([binary("egret"), "-o", ORIGIN, path], d)
    assert v.returncode == 0, v.stdout + v.stderr
    assert k.returncode == 0, k.stdout + k.stderr
    assert e.returncode == 0, e.stderr


def records(path, dnssec=False):
    """The zone's records as a set of text lines, optionally without the
    DNSSEC records the signer adds."""
    z = dns.zone.from_file(str(path), ORIGIN, relativize=False, check_origin=False)
    out = set()
    skip = {dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3,
            dns.rdatatype.NSEC3PARAM, dns.rdatatype.DNSKEY}
    for name, node in z.nodes.items():
        for rds in node.rdatasets:
            if not dnssec and rds.rdtype in skip:
                continue
            for rd in rds:
                out.add(f"{name} {rds.ttl} {dns.rdatatype.to_text(rds.rdtype)} {rd.to_text()}")
    return out


def without_signatures(lines):
    """The record lines of `records` but the RRSIGs (ECDSA signatures
    differ by nature); judged by the type field, since the type bit maps
    of NSEC and NSEC3 records name RRSIG too."""
    return {l for l in lines if l.split()[2] != "RRSIG"}


@pytest.fixture
def zdir(tmp_path):
    (tmp_path / "example.test").write_text(ZONE)
    return tmp_path


@pytest.mark.parametrize("alg", ["ECDSAP256SHA256", "RSASHA256"])
@pytest.mark.parametrize("chain", [[], ["-3", "ab12"], ["-3", "-", "-A"]], ids=["nsec", "nsec3", "optout"])
@pytest.mark.parametrize("workers", ["1", "8"])
@pytest.mark.parametrize("role", [[], ["-x"], ["-z"]], ids=["split", "kskonly", "allksk"])
def test_signed_zones_pass_every_verifier(zdir, alg, chain, workers, role):
    keygen(zdir, alg, ksk=True, extra=["-b", "1024"] if alg.startswith("RSA") else [])
    keygen(zdir, alg, extra=["-b", "1024"] if alg.startswith("RSA") else [])
    r = heron(zdir, "-S", "-n", workers, *chain, *role)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "example.test.signed\n"
    signed = zdir / "example.test.signed"
    accepted(zdir, signed)
    # The unsigned data are kept, duplicates folded.
    assert records(signed) == records(zdir / "example.test")


def test_single_combined_key_and_offline_ksk(zdir):
    ksk = keygen(zdir, "ECDSAP256SHA256", ksk=True)
    r = heron(zdir, "-S", "-z")
    assert r.returncode == 0, r.stderr
    accepted(zdir, zdir / "example.test.signed")

    # A ZSK joins; then the KSK goes offline: its published half stays,
    # its signature over the key set is kept, and the run does not die.
    zsk = keygen(zdir, "ECDSAP256SHA256")
    r = heron(zdir, "-S", "-f", "both.signed")
    assert r.returncode == 0, r.stderr
    (zdir / (ksk + ".private")).unlink()
    shutil.copy(zdir / "both.signed", zdir / "input.zone")
    r = heron(zdir, "-S", "-t", "-f", "offline.signed", zone="input.zone")
    assert r.returncode == 0, r.stderr
    accepted(zdir, zdir / "offline.signed")
    assert zsk


def test_hashes_ds_set_and_workers_agree_with_independent_tools(zdir):
    ksk = keygen(zdir, "ECDSAP256SHA256", ksk=True)
    keygen(zdir, "ECDSAP256SHA256")
    r = heron(zdir, "-S", "-3", "ab12", "-H", "3", "-n", "1", "-f", "one.signed")
    assert r.returncode == 0, r.stderr
    r = heron(zdir, "-S", "-3", "ab12", "-H", "3", "-n", "8", "-f", "eight.signed")
    assert r.returncode == 0, r.stderr
    one, eight = records(zdir / "one.signed", True), records(zdir / "eight.signed", True)
    assert without_signatures(one) == without_signatures(eight)

    # Owner hashes equal dnspython's for every NSEC3 record.
    z = dns.zone.from_file(str(zdir / "one.signed"), ORIGIN, relativize=False)
    owners = {str(n).split(".")[0].upper() for n, node in z.nodes.items()
              if node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3)}
    for name in ["example.test.", "www.example.test.", "b.c.example.test.", "c.example.test.",
                 "sec.example.test.", "sub.example.test.", "w.example.test."]:
        assert dns.dnssec.nsec3_hash(name, "ab12", 3, 1) in owners, name

    # The dsset file lists the KSK only, as ldns-key2ds makes it.
    ds = run(["ldns-key2ds", "-n", "-2", zdir / (ksk + ".key")], zdir).stdout.split()
    dsset = (zdir / "dsset-example.test.").read_text()
    assert ds[-1].upper() in dsset.upper().replace(" ", "")
    assert dsset.count(" DS ") == 2

    # Raw output reads back with the same records.
    r = heron(zdir, "-S", "-O", "raw", "-f", "raw.signed")
    assert r.returncode == 0, r.stderr
    back = run([binary("kestrel-compilezone"), "-f", "raw", "-o", "back.zone", ORIGIN, "raw.signed"], zdir)
    assert back.returncode == 0, back.stdout + back.stderr
    assert records(zdir / "back.zone") == records(zdir / "example.test")


def test_large_nsec3_chain_is_the_same_on_one_and_eight_workers(zdir):
    # Enough names that the hashing is shared out in several parts, with
    # empty non-terminals and wildcards among them: a part hashed twice
    # or left out breaks the chain or loses a name.
    lines = [ZONE]
    for i in range(6000):
        lines.append(f"h{i} IN A 198.51.100.{i % 250}")
        if i % 10 == 0:
            lines.append(f"x.e{i}.t{i % 7} IN TXT \"under an empty non-terminal\"")
        if i % 500 == 0:
            lines.append(f"*.h{i} IN A 192.0.2.7")
    (zdir / "large.zone").write_text("\n".join(lines) + "\n")
    keygen(zdir, "ECDSAP256SHA256", ksk=True)
    keygen(zdir, "ECDSAP256SHA256")
    for workers in ("1", "8"):
        r = heron(zdir, "-S", "-3", "beef", "-H", "2", "-n", workers, "-f", f"large-{workers}.signed",
                  zone="large.zone")
        assert r.returncode == 0, r.stderr
    one = without_signatures(records(zdir / "large-1.signed", True))
    assert one == without_signatures(records(zdir / "large-8.signed", True))
    # One NSEC3 per name and empty non-terminal above the zone cuts.
    origin = dns.name.from_text(ORIGIN)
    cuts = [dns.name.from_text(c, origin) for c in ("sub", "sec")]
    owners = set()
    for name in dns.zone.from_file(str(zdir / "large.zone"), ORIGIN, relativize=False).nodes:
        if any(name != c and name.is_subdomain(c) for c in cuts):
            continue
        while name != origin:
            owners.add(name)
            name = name.parent()
    assert sum(l.split()[2] == "NSEC3" for l in one) == len(owners) + 1
    accepted(zdir, zdir / "large-8.signed")


def stats(out):
    return {k: int(v) for k, v in re.findall(r"Signatures (\w+)[^:]*:\s+(\d+)", out)}


def test_resigning_keeps_good_signatures_and_changes_chains(zdir):
    keygen(zdir, "ECDSAP256SHA256", ksk=True)
    keygen(zdir, "ECDSAP256SHA256")
    r = heron(zdir, "-S", "-3", "ab12", "-f", "first.signed")
    assert r.returncode == 0, r.stderr
    shutil.copy(zdir / "first.signed", zdir / "again.zone")
    # Far from expiry (the default cycle is a quarter of 30 days): kept,
    # but for the delegation's DS, whose signatures the chain's rebuild
    # always takes away and signing makes again.
    r = heron(zdir, "-S", "-t", "-f", "again.signed", zone="again.zone")
    assert r.returncode == 0, r.stderr
    s = stats(r.stdout)
    assert s["generated"] == 1 and s["retained"] > 10, r.stdout
    # The salt and iterations stay without NSEC3 options.
    assert " ab12 " in (zdir / "again.signed").read_text().lower()
    # Within the cycle of their end: made again.
    r = heron(zdir, "-S", "-t", "-i", "2592000", "-f", "renew.signed", zone="again.zone")
    assert r.returncode == 0, r.stderr
    assert stats(r.stdout)["retained"] == 0

    # Another salt needs -u; NSEC3 to NSEC with -u alone and back.
    r = heron(zdir, "-S", "-3", "cafe", zone="again.zone")
    assert r.returncode == 1 and "An NSEC3 chain exists with a different salt" in r.stderr
    r = heron(zdir, "-S", "-u", "-f", "nsec.signed", zone="again.zone")
    assert r.returncode == 0, r.stderr
    accepted(zdir, zdir / "nsec.signed")
    assert " NSEC3 " not in (zdir / "nsec.signed").read_text()
    shutil.copy(zdir / "nsec.signed", zdir / "nsec.zone")
    r = heron(zdir, "-S", "-3", "beef", zone="nsec.zone")
    assert r.returncode == 1 and "Zone contains NSEC records.  Use -u to update to NSEC3." in r.stderr
    r = heron(zdir, "-S", "-u", "-3", "beef", "-f", "back.signed", zone="nsec.zone")
    assert r.returncode == 0, r.stderr
    accepted(zdir, zdir / "back.signed")


def test_jitter_spreads_expiry(zdir):
    keygen(zdir, "ECDSAP256SHA256", ksk=True)
    keygen(zdir, "ECDSAP256SHA256")
    r = heron(zdir, "-S", "-e", "+864000", "-j", "86400")
    assert r.returncode == 0, r.stderr
    ends = set(re.findall(r"RRSIG\s+\w+ \d+ \d+ \d+ \(?\s*(\d{14})", (zdir / "example.test.signed").read_text()))
    assert len(ends) > 3


def test_a_failed_run_publishes_nothing(zdir):
    # A KSK of one algorithm and a ZSK of another: the check after signing
    # fails, so neither the signed zone nor a DS set for it may appear.
    keygen(zdir, "ECDSAP256SHA256", ksk=True)
    keygen(zdir, "ECDSAP384SHA384")
    r = heron(zdir, "-S")
    assert r.returncode == 1
    assert "DNSSEC completeness test failed" in r.stderr
    assert not (zdir / "example.test.signed").exists()
    assert not list(zdir.glob("dsset-*"))
    assert not [p for p in zdir.iterdir() if p.name.startswith(("example.test.signed", "dsset-"))]


def test_a_fault_met_by_a_worker_ends_the_run_cleanly(tmp_path):
    # A DS without NS is fatal on the worker that signs it while the
    # others are still at work: the run must end with the message alone,
    # no crash or hang, and leave no output behind.
    zone = ["$ORIGIN example.test.", "$TTL 300", "@ IN SOA ns admin 1 3600 900 604800 300",
            "@ IN NS ns", "ns IN A 192.0.2.1",
            "a000 IN DS 12345 13 2 " + "0123456789ABCDEF" * 4]
    zone += [f"n{i:05d} IN A 192.0.2.{i % 250}" for i in range(2000)]
    (tmp_path / "example.test").write_text("\n".join(zone) + "\n")
    keygen(tmp_path, "ECDSAP256SHA256", ksk=True)
    keygen(tmp_path, "ECDSAP256SHA256")
    for _ in range(5):
        r = run([binary("heron"), "-S", "-n", "8", "-o", ORIGIN, "example.test"], tmp_path,
                timeout=120)
        assert r.returncode == 1
        assert "heron: fatal: 'a000.example.test': found DS RRset without NS RRset\n" in r.stderr
        assert r.stderr.count("fatal:") == 1 and "Sanitizer" not in r.stderr, r.stderr
        assert sorted(p.name for p in tmp_path.iterdir()
                      if not p.name.startswith("K")) == ["example.test"]


def test_times_and_command_line(zdir):
    keygen(zdir, "ECDSAP256SHA256", ksk=True)
    keygen(zdir, "ECDSAP256SHA256")
    r = heron(zdir, "-S", "-s", "+86400", "-e", "+172800")
    assert r.returncode == 0, r.stderr  # signed for tomorrow, checked at tomorrow
    for args, text in [(["-e", "-3600"], "signature end time must be after the start time"),
                       (["-j", "99999999"], "jitter must be shorter"),
                       (["-n", "-1"], "number of cpus must be numeric"),
                       # Past 32 bits, not wrapped to a small number.
                       (["-j", "4294967396"], "jitter must be numeric and positive"),
                       (["-i", "4294967295"], "cycle period must be numeric and positive"),
                       (["-n", "4294967297"], "number of cpus must be numeric"),
                       (["-H", "4294967297"], "iterations too big"),
                       (["-L", "4294967296"], "source serial number must be numeric"),
                       (["-L", "-1"], "source serial number must be numeric"),
                       (["-H", "x"], "iterations must be numeric"),
                       (["-D", "-O", "raw"], 'option -D can only be used with "-O text"'),
                       (["-N", "sometimes"], "unknown soa serial format: sometimes")]:
        r = heron(zdir, "-S", *args)
        assert r.returncode == 1 and text in r.stderr, (args, r.stderr)
    r = run([binary("heron"), "-F"], zdir)
    assert r.returncode == 0 and "heron: invalid argument -F" in r.stderr and "Usage:" in r.stderr
    r = run([binary("heron"), "-O", "raw=2", "example.test"], zdir)
    assert r.returncode == 1 and "unknown raw format version" in r.stderr
    r = heron(zdir, "-S", "-N", "increment", "-f", "incr.signed")
    assert r.returncode == 0, r.stderr
    assert "2024010102" in (zdir / "incr.signed").read_text()


def soa_serial(path):
    m = re.search(r"\sSOA\s+\S+\s+\S+\s+\(?\s*(\d+)", path.read_text())
    assert m, path.read_text()[:400]
    return int(m.group(1))


def test_unixtime_serial_never_goes_back(zdir):
    keygen(zdir, "ECDSAP256SHA256", ksk=True)
    keygen(zdir, "ECDSAP256SHA256")
    # Behind the clock: the time is taken.
    (zdir / "behind.test").write_text(ZONE.replace("2024010101", "1000"))
    before = int(time.time())
    r = heron(zdir, "-S", "-N", "unixtime", "-f", "time.signed", zone="behind.test")
    assert r.returncode == 0, r.stderr
    assert before <= soa_serial(zdir / "time.signed") <= int(time.time()) + 1
    assert "warning: Serial" not in r.stderr
    # Ahead of the clock (a date-style serial, 2036, and almost 2^31 ahead):
    # one step up, never back.
    for ahead in (2024010101, 2100000000, (before + 2**31 - 10) % 2**32):
        (zdir / "ahead.test").write_text(ZONE.replace("2024010101", str(ahead)))
        r = heron(zdir, "-S", "-N", "unixtime", "-f", "ahead.signed", zone="ahead.test")
        assert r.returncode == 0, r.stderr
        assert soa_serial(zdir / "ahead.signed") == (ahead + 1) % 2**32, ahead
        assert "is not below the current time" in r.stderr, r.stderr
        accepted(zdir, zdir / "ahead.signed")


def test_child_ds_from_files(zdir):
    keygen(zdir, "ECDSAP256SHA256", ksk=True)
    keygen(zdir, "ECDSAP256SHA256")
    # No file for the child: the zone's own DS stays.
    r = heron(zdir, "-S", "-g", "-f", "nofile.signed")
    assert r.returncode == 0, r.stderr
    assert "0123456789ABCDEF" in (zdir / "nofile.signed").read_text().upper()
    # A keyset- file gives the DS of its keys.
    kids = zdir / "kids"
    kids.mkdir()
    r = run(["ldns-keygen", "-a", "ECDSAP256SHA256", "-k", "sec.example.test"], kids)
    assert r.returncode == 0, r.stderr
    (zdir / "keyset-sec.example.test.").write_text(
        "$TTL 300\n" + (kids / (r.stdout.strip() + ".key")).read_text())
    r = heron(zdir, "-S", "-g", "-f", "child.signed")
    assert r.returncode == 0, r.stderr
    text = (zdir / "child.signed").read_text().upper()
    assert "0123456789ABCDEF" not in text and text.count("SEC.EXAMPLE.TEST.") > 0
    accepted(zdir, zdir / "child.signed")
    # The child's dsset- file as heron writes it (without TTLs) gives the
    # delegation exactly those DS records, with the delegation's TTL.
    child = kids / "sec.example.test"
    child.write_text("$TTL 600\n@ IN SOA ns admin 1 3600 900 604800 300\n  IN NS ns\n"
                     "ns IN A 192.0.2.54\n")
    r = run(["ldns-keygen", "-a", "ECDSAP256SHA256", "sec.example.test"], kids)
    assert r.returncode == 0, r.stderr
    r = run([binary("heron"), "-S", "-o", "sec.example.test", child], kids)
    assert r.returncode == 0, r.stderr
    dsset = (kids / "dsset-sec.example.test.").read_text()
    (zdir / "dsset-sec.example.test.").write_text(dsset)
    r = heron(zdir, "-S", "-g", "-f", "dsset.signed")
    assert r.returncode == 0, r.stderr
    want = {" ".join(line.split()[-4:]).upper() for line in dsset.splitlines() if " DS " in line}
    assert len(want) == 2
    got = {line.split(" DS ", 1)[1].upper() for line in records(zdir / "dsset.signed")
           if line.startswith("sec.example.test. 300 DS ")}
    assert got == want
    accepted(zdir, zdir / "dsset.signed")
    (zdir / "dsset-sec.example.test.").unlink()
    # A file that is there but does not load stops the run.
    (zdir / "keyset-sec.example.test.").write_text("this is not a zone file\n")
    r = heron(zdir, "-S", "-g", "-f", "broken.signed")
    assert r.returncode == 1
