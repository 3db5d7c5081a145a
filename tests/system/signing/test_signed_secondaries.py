"""Secondaries of a zone the daemon signs: knotd and nsd take the signed
zone by AXFR, then each signed change (updates re-signed in their own
transaction, background signing passes with a new key) by IXFR after a
NOTIFY, and their copies pass ldns-verify-zone and kzonecheck.
"""
import io
from pathlib import Path

import dns.query
import dns.zone
import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent


_t = _load("signed_update_tests", HERE / "test_update_signed.py")
_xfr = _load("xfr_conftest", HERE.parent / "xfr" / "conftest.py")
master = _t.master  # the fixture
ORIGIN, STEPS = _t.ORIGIN, _t.STEPS
keygen, update_ok, zone_text, run = _t.keygen, _t.update_ok, _t.zone_text, _t.run
wait_until = _t.wait_until
KnotPeer, NsdPeer, soa_serial, axfr_records = (_xfr.KnotPeer, _xfr.NsdPeer, _xfr.soa_serial,
                                               _xfr.axfr_records)


def verify_copy(peer, d, step):
    """The secondary's copy, transferred from it, passes both verifiers."""
    z = dns.zone.from_xfr(dns.query.xfr(_xfr.MAIN, ORIGIN, port=peer.port, timeout=20))
    out = io.StringIO()
    z.to_file(out, relativize=False)
    path = d / f"{peer.program}-{step}.db"
    path.write_text(out.getvalue())
    v = run(["ldns-verify-zone", path], d)
    k = run(["kzonecheck", "-d", "on", "-o", ORIGIN, path], d)
    assert v.returncode == 0, f"{peer.program} after {step}: {v.stdout}{v.stderr}"
    assert k.returncode == 0, f"{peer.program} after {step}: {k.stdout}{k.stderr}"


@pytest.mark.parametrize("chain", ["nsec", "nsec3"])
def test_secondaries_take_the_signed_changes_by_ixfr(master, tmp_path, chain):
    d = tmp_path / "keys"
    d.mkdir()
    keygen(d, "ECDSAP256SHA256", True)
    keygen(d, "ECDSAP256SHA256", False)
    zone = zone_text() + ("@ 0 NSEC3PARAM 1 0 5 ab12\n" if chain == "nsec3" else "")
    m = master(zone=zone, zoneopts=(f'allow-update {{ 127.0.0.1; }}; key-directory "{d}"; '
                                    "auto-dnssec maintain; notify explicit;"))
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the zone signed")
    peers = []
    try:
        peers.append(KnotPeer(tmp_path / "knot", slave_of={ORIGIN: m.port}))
        peers.append(NsdPeer(tmp_path / "nsd", slave_of={ORIGIN: m.port}))
        for p in peers:
            wait_until(lambda: soa_serial(p.client, ORIGIN) == m.serial(), 90,
                       f"{p.program} loading the signed zone")
            verify_copy(p, d, "axfr")
        # Now that their ports are known, the master tells them of changes.
        notify = "".join(f"127.0.0.1 port {p.port}; " for p in peers)
        m.body = m.body.replace("notify explicit;", f"notify explicit; also-notify {{ {notify}}};")
        m.k.write_conf(m.body, m.options)
        m.k.reload()
        for i, (name, script) in enumerate(STEPS[:8]):
            update_ok(m, script)
            serial = m.serial()
            for p in peers:
                wait_until(lambda: soa_serial(p.client, ORIGIN) == serial, 90,
                           f"{p.program} at serial {serial} after {name or 'the next step'}")
                verify_copy(p, d, f"{i}")
        assert "IXFR started" in m.log()
        assert "AXFR-style IXFR" not in m.log()
    finally:
        for p in peers:
            p.stop()
