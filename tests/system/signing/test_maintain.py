"""Zones whose keys the daemon maintains (auto-dnssec maintain): an
unsigned zone with keys in its key directory is signed when it loads, the
DNSKEY set follows the keys' timing metadata, updates keep it signed, and
a restart neither loses the signatures nor signs again while they are
fresh.  Every served copy passes ldns-verify-zone and kzonecheck.
"""
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent


_t = _load("signed_update_tests", HERE / "test_update_signed.py")
master = _t.master  # the fixture
ORIGIN, STEPS = _t.ORIGIN, _t.STEPS
keygen, verify, update_ok = _t.keygen, _t.verify, _t.update_ok
zone_text, wait_until = _t.zone_text, _t.wait_until


def stamp(delta):
    return (datetime.now(timezone.utc) + delta).strftime("%Y%m%d%H%M%S")


def set_timing(d, key, **times):
    """Timing metadata in a key's private file (the format that carries it)."""
    path = d / f"{key}.private"
    lines = path.read_text().splitlines()
    lines[0] = "Private-key-format: v1.3"
    lines += [f"{name.capitalize()}: {stamp(delta)}" for name, delta in times.items()]
    path.write_text("\n".join(lines) + "\n")


def maintained(master, d, zone, extra=""):
    return master(zone=zone, zoneopts=(f'allow-update {{ 127.0.0.1; }}; key-directory "{d}"; '
                                       f"auto-dnssec maintain; {extra}"))


def dnskey_tags(text):
    tags = set()
    import dns.dnssec
    import dns.rdata
    for line in text.splitlines():
        f = line.split()
        if len(f) > 4 and f[3] == "DNSKEY":
            tags.add(dns.dnssec.key_id(dns.rdata.from_text("IN", "DNSKEY", " ".join(f[4:]))))
    return tags


def signer_tags(text, covered):
    return {int(line.split()[10]) for line in text.splitlines()
            if line.split()[3:5] == ["RRSIG", covered]}


def tag(key):
    return int(key.rsplit("+", 1)[1])


@pytest.mark.parametrize("alg", ["ECDSAP256SHA256", "RSASHA256"])
@pytest.mark.parametrize("chain", ["nsec", "nsec3"])
def test_unsigned_zone_is_signed_at_load_and_kept_signed(master, tmp_path, alg, chain):
    d = tmp_path / "keys"
    d.mkdir()
    ksk, zsk = keygen(d, alg, True), keygen(d, alg, False)
    zone = zone_text() + ("@ 0 NSEC3PARAM 1 0 5 ab12\n" if chain == "nsec3" else "")
    m = maintained(master, d, zone)
    text = verify(m, d, "initial signing")
    assert dnskey_tags(text) == {tag(ksk), tag(zsk)}
    assert ("NSEC3" if chain == "nsec3" else "NSEC") in {l.split()[3] for l in text.splitlines()}
    for i, (name, script) in enumerate(STEPS[:7]):
        update_ok(m, script)
        verify(m, d, f"{i}-{name or 'next'}")
    # Restart: the journal brings the signatures back, fresh ones are kept.
    serial = m.serial()
    m.stop()
    m.start()
    assert m.serial() == serial
    verify(m, d, "restart")


def test_keys_follow_their_timing(master, tmp_path):
    """A ZSK published but not yet active is in the DNSKEY set and signs
    nothing; one past its Delete time is left out; the active one signs."""
    d = tmp_path / "keys"
    d.mkdir()
    ksk = keygen(d, "ECDSAP256SHA256", True)
    active = keygen(d, "ECDSAP256SHA256", False)
    future = keygen(d, "ECDSAP256SHA256", False)
    gone = keygen(d, "ECDSAP256SHA256", False)
    past = timedelta(days=-10)
    set_timing(d, ksk, publish=past, activate=past)
    set_timing(d, active, publish=past, activate=past)
    set_timing(d, future, publish=past, activate=timedelta(days=10))
    set_timing(d, gone, publish=timedelta(days=-30), activate=timedelta(days=-30),
               inactive=timedelta(days=-20), delete=timedelta(days=-15))
    m = maintained(master, d, zone_text())
    text = verify(m, d, "timing")
    assert dnskey_tags(text) == {tag(ksk), tag(active), tag(future)}
    assert signer_tags(text, "A") == {tag(active)}
    assert signer_tags(text, "DNSKEY") == {tag(ksk), tag(active)}


def test_dnskey_set_signed_by_the_ksk_only(master, tmp_path):
    d = tmp_path / "keys"
    d.mkdir()
    ksk, zsk = keygen(d, "ECDSAP256SHA256", True), keygen(d, "ECDSAP256SHA256", False)
    m = maintained(master, d, zone_text(), "dnssec-dnskey-kskonly yes;")
    text = verify(m, d, "kskonly")
    assert signer_tags(text, "DNSKEY") == {tag(ksk)}
    assert signer_tags(text, "SOA") == {tag(zsk)}


def test_zone_without_keys_is_served_unsigned(master, tmp_path):
    d = tmp_path / "keys"
    d.mkdir()
    m = maintained(master, d, zone_text())
    assert m.rrset(ORIGIN, "DNSKEY") == []
    update_ok(m, "update add new.dyn.test. 300 A 192.0.2.10")
    assert m.rrset("new.dyn.test.", "A") == ["300 192.0.2.10"]


def rollover_keys(d):
    """A KSK and two ZSKs in d: the old one signs and retires (and goes) in
    twenty seconds, when the new one, published ahead, takes over."""
    ksk = keygen(d, "ECDSAP256SHA256", True)
    old, new = keygen(d, "ECDSAP256SHA256", False), keygen(d, "ECDSAP256SHA256", False)
    past, soon = timedelta(days=-10), timedelta(seconds=20)
    set_timing(d, ksk, publish=past, activate=past)
    set_timing(d, old, publish=past, activate=past, inactive=soon, delete=soon)
    set_timing(d, new, publish=past, activate=soon)
    return ksk, old, new


def test_rollover_by_timing_on_the_zone_timer(master, tmp_path):
    """Keys looked at every dnssec-loadkeys-interval (one minute here): the
    old ZSK retires and goes, the new one (published ahead) takes over,
    and the zone verifies before and after."""
    d = tmp_path / "keys"
    d.mkdir()
    ksk, old, new = rollover_keys(d)
    m = maintained(master, d, zone_text(), "dnssec-loadkeys-interval 1;")
    text = verify(m, d, "before")
    assert dnskey_tags(text) == {tag(ksk), tag(old), tag(new)}
    assert signer_tags(text, "A") == {tag(old)}
    serial = m.serial()

    def rolled():
        return m.rrset("www.dyn.test.", "A") and m.serial() != serial
    wait_until(rolled, timeout=300, what="the zone re-signed by its timer")
    text = verify(m, d, "after")
    assert dnskey_tags(text) == {tag(ksk), tag(new)}
    assert signer_tags(text, "A") == {tag(new)}


@pytest.mark.parametrize("chain", ["nsec", "nsec3"])
def test_a_zone_signed_on_several_threads_verifies(master, tmp_path, chain):
    """Enough RRsets for the signatures to be made on the daemon's two
    worker threads (in chunks, out of order), then put in the zone by one:
    every one must still sit on its own RRset."""
    d = tmp_path / "keys"
    d.mkdir()
    keygen(d, "ECDSAP256SHA256", True)
    keygen(d, "ECDSAP256SHA256", False)
    bulk = "".join(f"h{i} A 192.0.2.{i % 250 + 1}\nh{i} TXT \"{i}\"\n" for i in range(600))
    cuts = "".join(f"d{i} NS ns.d{i}\nns.d{i} A 192.0.2.9\n" for i in range(40))
    zone = zone_text() + bulk + cuts + ("@ 0 NSEC3PARAM 1 0 5 ab12\n" if chain == "nsec3" else "")
    m = maintained(master, d, zone)
    text = verify(m, d, "initial signing")
    signed = {(l.split()[0], l.split()[4]) for l in text.splitlines()
              if l.split()[3:4] == ["RRSIG"]}
    assert ("h599.dyn.test.", "TXT") in signed and ("ns.d3.dyn.test.", "A") not in signed
    update_ok(m, "update add h600.dyn.test. 300 A 192.0.2.1")
    verify(m, d, "after an update")


# Names the NSEC chain must leave out or take in: glue below a cut (two
# levels down) under empty non-terminals, a DNAME, a wildcard, a
# delegation with DS next to one without.
AWKWARD_NAMES = "\n".join([
    "alias-tree DNAME elsewhere.example.",
    "a.b.cutpoint NS ns.x.y.a.b.cutpoint",
    "ns.x.y.a.b.cutpoint A 192.0.2.31",
    "secure NS ns.example.",
    "secure DS 12345 13 2 " + "0123456789ABCDEF" * 4,
    "*.wild TXT any",
    "z.y.x.ent A 192.0.2.32",
]) + "\n"


@pytest.mark.parametrize("chain", ["nsec", "nsec3"])
def test_awkward_names_are_signed_at_load(master, tmp_path, chain):
    d = tmp_path / "keys"
    d.mkdir()
    keygen(d, "ECDSAP256SHA256", True)
    keygen(d, "ECDSAP256SHA256", False)
    zone = zone_text() + AWKWARD_NAMES + ("@ 0 NSEC3PARAM 1 0 5 ab12\n" if chain == "nsec3" else "")
    m = maintained(master, d, zone)
    text = verify(m, d, "initial signing")
    owners = {l.split()[0] for l in text.splitlines() if l.split()[3:4] == ["NSEC"]}
    if chain == "nsec":
        assert "ns.x.y.a.b.cutpoint.dyn.test." not in owners
        assert {"alias-tree.dyn.test.", "a.b.cutpoint.dyn.test.", "*.wild.dyn.test."} <= owners
    update_ok(m, "update add q.y.x.ent.dyn.test. 300 A 192.0.2.33")
    verify(m, d, "after an update")
