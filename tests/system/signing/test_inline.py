"""Inline signing: the zone file and the updates go to the raw zone; what
is served and transferred out is its signed twin, made at the first start
from the raw data, then carried along change by change (signed where the
change touched) with its serial kept ahead of the raw one.  Every served
copy passes ldns-verify-zone and kzonecheck.
"""
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent


_t = _load("signed_update_tests", HERE / "test_update_signed.py")
master = _t.master  # the fixture
ORIGIN, STEPS = _t.ORIGIN, _t.STEPS
keygen, verify, update_ok, zone_text = _t.keygen, _t.verify, _t.update_ok, _t.zone_text
wait_until = _t.wait_until


def inline(master, d, zone):
    return master(zone=zone, zoneopts=(f'allow-update {{ 127.0.0.1; }}; key-directory "{d}"; '
                                       "inline-signing yes; auto-dnssec maintain;"))


@pytest.mark.parametrize("chain", ["nsec", "nsec3"])
def test_raw_changes_are_carried_into_the_signed_zone(master, tmp_path, chain):
    d = tmp_path / "keys"
    d.mkdir()
    keygen(d, "ECDSAP256SHA256", True)
    keygen(d, "ECDSAP256SHA256", False)
    zone = zone_text(serial=10) + ("@ 0 NSEC3PARAM 1 0 5 ab12\n" if chain == "nsec3" else "")
    m = inline(master, d, zone)
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the signed zone served")
    text = verify(m, d, "initial")
    assert "RRSIG" in text
    serial = m.serial()
    assert serial > 10  # ahead of the raw zone's
    for i, (name, script) in enumerate(STEPS):
        update_ok(m, script)
        # The change reaches the signed zone on its own task.
        wait_until(lambda: m.serial() != serial, timeout=60, what=f"{name} carried over")
        serial = m.serial()
        verify(m, d, f"{i}-{name or 'next'}")
    assert m.rrset("www.dyn.test.", "A") == ["600 192.0.2.81", "600 192.0.2.82"]
    # The raw file is left as its author wrote it; the signed copy has its own.
    assert "RRSIG" not in (m.dir / "dyn.db").read_text()
    # A restart serves the signed copy again, serial kept.
    m.stop()
    m.start()
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the signed zone served")
    assert m.serial() == serial
    verify(m, d, "restart")
