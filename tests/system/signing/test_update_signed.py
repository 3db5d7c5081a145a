"""Updates to a signed zone: kestrel serves a zone signed by ldns-signzone
with keys from ldns-keygen in its key directory, takes a sequence of
updates from knsupdate, and after each one the zone it transfers out must
pass ldns-verify-zone and kzonecheck with DNSSEC checks: new signatures
on what changed, the NSEC or NSEC3 chain mended around names that came or
went, delegations signed only for their DS, glue left unsigned.

Also the refusals an update to a signed zone can meet, and the requests
it leaves for the zone's own signing work.
"""
import io
import subprocess
from pathlib import Path

import dns.rdata
import dns.update
import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent


_upd = _load("update_conftest", HERE.parent / "update" / "conftest.py")
Master = _upd.Master
ORIGIN = _upd.ORIGIN
knsupdate = _upd.knsupdate
sanitizer_clean = _upd.sanitizer_clean
zone_text = _upd.zone_text
wait_until = _upd.wait_until
master = _upd.master  # the fixture

DS_DIGEST = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"
PRIVATE_TYPE = 65534


def run(argv, cwd, timeout=120):
    return subprocess.run([str(a) for a in argv], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


def keygen(d, alg, ksk):
    r = run(["ldns-keygen", "-a", alg] + (["-k"] if ksk else []) + [ORIGIN], d)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def signed_zone(d, alg, chain, keys=None):
    """The update tests' zone signed by ldns-signzone; the keys stay in d."""
    d.mkdir(parents=True, exist_ok=True)
    (d / "unsigned.db").write_text(zone_text())
    keys = keys or [keygen(d, alg, True), keygen(d, alg, False)]
    argv = ["ldns-signzone", "-o", ORIGIN, "-f", "signed.db"]
    if chain != "nsec":
        argv += ["-n", "-s", "ab12", "-t", "3"] + (["-p"] if chain == "optout" else [])
    r = run(argv + ["unsigned.db", *keys], d)
    assert r.returncode == 0, r.stderr
    return (d / "signed.db").read_text(), keys


def start(master, keydir, zone, extra=""):
    return master(zone=zone, zoneopts=f'allow-update {{ 127.0.0.1; }}; key-directory "{keydir}"; {extra}')


def verify(m, d, step):
    """The transferred zone passes both independent verifiers."""
    out = io.StringIO()
    m.axfr().to_file(out, relativize=False)
    path = d / f"axfr-{step}.db"
    path.write_text(out.getvalue())
    v = run(["ldns-verify-zone", path], d)
    k = run(["kzonecheck", "-d", "on", "-o", ORIGIN, path], d)
    assert v.returncode == 0, f"after {step}: ldns-verify-zone\n{v.stdout}{v.stderr}"
    assert k.returncode == 0, f"after {step}: kzonecheck\n{k.stdout}{k.stderr}"
    return path.read_text()


def update_ok(m, script):
    r = knsupdate(m.port, script)
    assert r.returncode == 0 and "NOERROR" in r.stdout, r.stdout + r.stderr + m.log()[-3000:]


# (step name, knsupdate lines): adds, deletes, names with new empty
# non-terminals, delegations with and without DS, a delegation removed
# (its glue becomes signed data) and a name turned into a delegation (what
# was below it becomes glue).
STEPS = [
    ("add name", "update add new.dyn.test. 300 A 192.0.2.10"),
    ("add below new empty non-terminals", "update add a.b.deep.dyn.test. 300 TXT hello"),
    ("add to an rrset", "update add www.dyn.test. 300 A 192.0.2.82"),
    ("delete one record", "update delete www.dyn.test. A 192.0.2.80"),
    ("delete a name", "update delete new.dyn.test."),
    ("insecure delegation with glue",
     "update add del1.dyn.test. 300 NS ns.del1.dyn.test.\n"
     "update add ns.del1.dyn.test. 300 A 192.0.2.60"),
    ("secure delegation",
     "update add del2.dyn.test. 300 NS ns.example.\n"
     f"update add del2.dyn.test. 300 DS 12345 13 2 {DS_DIGEST}"),
    ("DS removed from a delegation", "update delete del2.dyn.test. DS"),
    ("delegation removed", "update delete sub.dyn.test. NS"),
    ("empty non-terminals go", "update delete a.b.deep.dyn.test."),
    ("name with data below becomes a delegation",
     "update add cut.dyn.test. 300 A 192.0.2.70\n"
     "update add x.cut.dyn.test. 300 A 192.0.2.71"),
    ("", "update add cut.dyn.test. 300 NS ns.example."),
    ("SOA-only change of TTL", "update add www.dyn.test. 600 A 192.0.2.81"),
]


@pytest.mark.parametrize("alg", ["ECDSAP256SHA256", "RSASHA256"])
@pytest.mark.parametrize("chain", ["nsec", "nsec3", "optout"])
def test_zone_stays_valid_through_updates(master, tmp_path, alg, chain):
    d = tmp_path / "keys"
    zone, _ = signed_zone(d, alg, chain)
    m = start(master, d, zone)
    verify(m, d, "load")
    serial = m.serial()
    for i, (name, script) in enumerate(STEPS):
        update_ok(m, script)
        assert m.serial() != serial
        serial = m.serial()
        text = verify(m, d, f"{i}-{name or 'next'}")
    # Glue and occluded data carry no signatures, the DS-less cut only NS.
    rrsig_owners = {line.split()[0] for line in text.splitlines()
                    if line.split()[3:4] == ["RRSIG"]}
    assert "ns.del1.dyn.test." not in rrsig_owners
    assert "x.cut.dyn.test." not in rrsig_owners
    assert "host.sub.dyn.test." in rrsig_owners  # no longer below a cut
    sanitizer_clean(m.log())


def test_signatures_come_from_the_keys_in_the_directory(master, tmp_path):
    """An offline KSK (public half only) stays published and signs nothing;
    the ZSK signs the change.  Without any private key an update cannot be
    signed and fails, leaving the zone as it was."""
    d = tmp_path / "keys"
    zone, (ksk, zsk) = signed_zone(d, "ECDSAP256SHA256", "nsec")
    (d / f"{ksk}.private").unlink()
    m = start(master, d, zone)
    update_ok(m, "update add new.dyn.test. 300 A 192.0.2.10")
    text = verify(m, d, "offline-ksk")
    sigs = [line for line in text.splitlines()
            if line.split()[0] == "new.dyn.test." and line.split()[3] == "RRSIG"]
    zsk_tag = zsk.rsplit("+", 1)[1].lstrip("0")
    assert sigs and all(s.split()[10] == zsk_tag for s in sigs), sigs

    (d / f"{zsk}.private").unlink()
    serial = m.serial()
    r = knsupdate(m.port, "update add new2.dyn.test. 300 A 192.0.2.11")
    assert "SERVFAIL" in r.stdout + r.stderr, r.stdout + r.stderr
    assert m.serial() == serial
    assert "could not get zone keys for secure dynamic update" in m.log()
    assert "RRSIG/NSEC/NSEC3 update failed" in m.log()


def private_records(m):
    """The apex records of the zone's private type, as rdata bytes."""
    r = m.query(ORIGIN, f"TYPE{PRIVATE_TYPE}")
    return [rd.to_digestable() for rrset in r.answer for rd in rrset
            if rrset.rdtype == PRIVATE_TYPE]


def dnskey(flags, alg):
    return dns.rdata.from_text("IN", "DNSKEY", f"{flags} 3 {alg} AwEAAcFcGsaxxdgiuuGmCkVImy4h99CqT7jwY3pexPGcnUFtR2Fh36BponcwtkZ4cAgtvd4Qs8PkxUdp6p/DlUmObdk=")


def test_nsec_only_keys_and_nsec3_exclude_each_other(master, tmp_path):
    d = tmp_path / "keys"
    zone, _ = signed_zone(d, "ECDSAP256SHA256", "nsec3")
    m = start(master, d, zone)
    u = dns.update.UpdateMessage(ORIGIN)
    u.add(ORIGIN, 300, dnskey(256, 5))
    assert m.rcode(u) == "REFUSED"
    assert "NSEC only DNSKEYs and NSEC3 chains not allowed" in m.log()

    d1 = tmp_path / "sha1"
    zone1, _ = signed_zone(d1, "RSASHA1", "nsec")
    m1 = start(master, d1, zone1)
    u = dns.update.UpdateMessage(ORIGIN)
    u.add(ORIGIN, 0, dns.rdata.from_text("IN", "NSEC3PARAM", "1 0 5 ab12"))
    assert m1.rcode(u) == "REFUSED"
    assert "NSEC only DNSKEYs and NSEC3 chains not allowed" in m1.log()


def test_iteration_limit_of_the_weakest_key(master, tmp_path):
    d = tmp_path / "keys"
    zone, _ = signed_zone(d, "ECDSAP256SHA256", "nsec")
    m = start(master, d, zone)
    u = dns.update.UpdateMessage(ORIGIN)
    u.add(ORIGIN, 0, dns.rdata.from_text("IN", "NSEC3PARAM", "1 0 600 ab12"))
    assert m.rcode(u) == "REFUSED"
    assert "too many NSEC3 iterations (600) for weakest DNSKEY (500)" in m.log()


def first_change(m, serial):
    """The records the first transaction after serial deleted and added,
    as kdig shows them in an IXFR (owner, type, rdata text)."""
    r = run(["kdig", "@127.0.0.1", "-p", m.port, ORIGIN, f"IXFR={serial}", "+noall",
             "+answer", "+nottl", "+noclass"], m.dir)
    assert r.returncode == 0, r.stderr
    lines = [l.split(None, 2) for l in r.stdout.splitlines() if l.strip()]
    soas = [i for i, f in enumerate(lines) if f[1] == "SOA"]
    assert len(soas) >= 4, r.stdout
    # current SOA, old SOA, deletions, next SOA, additions, next SOA ...
    deleted = [tuple(f) for f in lines[soas[1] + 1:soas[2]]]
    added = [tuple(f) for f in lines[soas[2] + 1:soas[3]]]
    return deleted, added


def test_nsec3param_addition_becomes_a_chain_request(master, tmp_path):
    """The update itself leaves the NSEC3PARAM set as it is and adds a
    pending chain request (build, flags 0x80) at the apex; the zone's
    background work then builds the chain (test_nsec3_chain.py)."""
    d = tmp_path / "keys"
    zone, _ = signed_zone(d, "ECDSAP256SHA256", "nsec")
    m = start(master, d, zone)
    serial = m.serial()
    u = dns.update.UpdateMessage(ORIGIN)
    u.add(ORIGIN, 0, dns.rdata.from_text("IN", "NSEC3PARAM", "1 0 5 ab12"))
    assert m.rcode(u) == "NOERROR"
    deleted, added = first_change(m, serial)
    assert not [f for f in deleted + added if f[1] == "NSEC3PARAM"], (deleted, added)
    request = [f for f in added if f[1] == f"TYPE{PRIVATE_TYPE}"]
    assert request == [(ORIGIN, f"TYPE{PRIVATE_TYPE}", "\\# 8 000180000502AB12")], added


def test_all_keys_removed_needs_secure_to_insecure(master, tmp_path):
    d = tmp_path / "keys"
    zone, _ = signed_zone(d, "ECDSAP256SHA256", "nsec")
    m = start(master, d, zone)
    serial = m.serial()
    u = dns.update.UpdateMessage(ORIGIN)
    u.delete(ORIGIN, "DNSKEY")
    assert m.rcode(u) == "REFUSED"
    assert "all DNSKEY records removed and 'dnssec-secure-to-insecure' not set" in m.log()
    assert m.serial() == serial


def rrsig_tags(text, exclude=("DNSKEY",)):
    """The key tags of the zone's RRSIGs, by the type they cover."""
    tags = {}
    for line in text.splitlines():
        f = line.split()
        if f[3:4] == ["RRSIG"] and f[4] not in exclude:
            tags.setdefault(f[4], set()).add(int(f[10]))
    return tags


def test_key_added_by_update_signs_the_zone_in_the_background(master, tmp_path):
    """A new zone key: the DNSKEY set is signed again at once, and a
    signing request (algorithm, tag, added, pending) at the apex is worked
    off a few names per pass (sig-signing-nodes), each pass a new serial,
    until every RRset carries the key's signature and the request reads
    complete.  Deleting the key takes its signatures away the same way."""
    d = tmp_path / "keys"
    zone, _ = signed_zone(d, "ECDSAP256SHA256", "nsec")
    new = keygen(d, "ECDSAP256SHA256", False)
    key_text = (d / f"{new}.key").read_text().split()
    m = start(master, d, zone, extra="sig-signing-nodes 3;")
    tag = int(new.rsplit("+", 1)[1])
    serial = m.serial()
    update_ok(m, "update add " + " ".join([key_text[0], "300"] + key_text[2:]))
    done = bytes([13, tag >> 8, tag & 0xFF, 0, 1])
    wait_until(lambda: done in private_records(m), timeout=60, what="the signing request done")
    assert bytes([13, tag >> 8, tag & 0xFF, 0, 0]) not in private_records(m)
    assert m.serial() - serial >= 3  # the update, then passes of their own
    text = verify(m, d, "signed-with-new-key")
    assert all(tag in tags for tags in rrsig_tags(text).values()), rrsig_tags(text)

    update_ok(m, "update delete " + " ".join([key_text[0]] + key_text[2:]))
    gone = bytes([13, tag >> 8, tag & 0xFF, 1, 1])
    wait_until(lambda: gone in private_records(m), timeout=60, what="the unsigning request done")
    text = verify(m, d, "new-key-deleted")
    assert not any(tag in tags for tags in rrsig_tags(text, exclude=()).values())
    assert "signing with key 13/%d done" % tag in m.log()


def test_last_zsk_deleted_leaves_the_ksk_signing_every_set(master, tmp_path):
    """The zone's only ZSK deleted by update: its signatures are taken away
    in the background, and every set they leave unsigned is signed by the
    KSK, as a zone without a ZSK is signed."""
    d = tmp_path / "keys"
    zone, (ksk, zsk) = signed_zone(d, "ECDSAP256SHA256", "nsec")
    m = start(master, d, zone, extra="sig-signing-nodes 3;")
    key_text = (d / f"{zsk}.key").read_text().split()
    tag = int(zsk.rsplit("+", 1)[1])
    update_ok(m, "update delete " + " ".join([key_text[0]] + key_text[2:]))
    gone = bytes([13, tag >> 8, tag & 0xFF, 1, 1])
    wait_until(lambda: gone in private_records(m), timeout=60, what="the unsigning request done")
    text = verify(m, d, "zsk-deleted")
    assert set().union(*rrsig_tags(text).values()) == {int(ksk.rsplit("+", 1)[1])}

