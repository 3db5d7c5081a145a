"""Inline signing of raw zones that change as a whole: by transfer from a
primary (knotd, by IXFR after its NOTIFY), by a reload of the raw file,
and by a raw file edited while the daemon was down.  Only the difference
reaches the signed zone: the changed names are signed again, its serial
moves on, and every served copy passes ldns-verify-zone and kzonecheck.
"""
from pathlib import Path

import dns.message
import dns.query

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent


_t = _load("signed_update_tests", HERE / "test_update_signed.py")
_upd = _load("update_conftest", HERE.parent / "update" / "conftest.py")
_xfr = _load("xfr_conftest", HERE.parent / "xfr" / "conftest.py")
master = _t.master  # the fixture
ORIGIN = _t.ORIGIN
keygen, verify, zone_text, wait_until = _t.keygen, _t.verify, _t.zone_text, _t.wait_until
Master, Kestrel, free_port = _upd.Master, _upd.Kestrel, _upd.free_port
KnotPeer = _xfr.KnotPeer

INLINE = "inline-signing yes; auto-dnssec maintain;"


def keys(d):
    d.mkdir()
    keygen(d, "ECDSAP256SHA256", True)
    keygen(d, "ECDSAP256SHA256", False)


class InlineSlave(Master):
    """kestrel with dyn.test as an inline-signing slave of a primary."""

    def __init__(self, workdir, primary_port, keydir, port):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.body = (f'zone "{ORIGIN}" {{ type slave; file "dyn.db"; '
                     f"masters {{ 127.0.0.1 port {primary_port}; }}; "
                     f'key-directory "{keydir}"; {INLINE} }};\n')
        self.options = ""
        self.port = port
        self.start()


def signed_and_has(m, name, rdtype, want):
    """The signed zone answers name/rdtype with want (sorted texts) and an
    RRSIG on it."""
    q = dns.message.make_query(name, rdtype, want_dnssec=True)
    try:
        r = dns.query.tcp(q, _upd.MAIN, port=m.port, timeout=10)
    except Exception:
        return False
    got = sorted(rd.to_text() for rrset in r.answer if rrset.rdtype != 46 for rd in rrset)
    sigs = [rrset for rrset in r.answer if rrset.rdtype == 46]
    return got == sorted(want) and bool(sigs)


def serial_or_none(m):
    try:
        return m.serial()
    except Exception:
        return None


# (raw zone serial, lines added to the base zone, name, type, its records
# as served): an addition, a change of an rrset, a deletion with a new
# name that brings empty non-terminals.
CHANGES = [
    (2, ["new A 192.0.2.10"], "new.dyn.test.", "A", ["192.0.2.10"]),
    (3, ["new A 192.0.2.11"], "new.dyn.test.", "A", ["192.0.2.11"]),
    (4, ["x.y.deep TXT hi"], "x.y.deep.dyn.test.", "TXT", ['"hi"']),
]


def changed_zone(serial, lines):
    return zone_text(serial=serial) + "".join(line + "\n" for line in lines)


def test_slave_of_knotd_carries_each_transfer(tmp_path):
    d = tmp_path / "keys"
    keys(d)
    src = tmp_path / "src.db"
    src.write_text(zone_text(serial=1))
    port = free_port()
    knot = KnotPeer(tmp_path / "knot", zones={ORIGIN: src}, notify=[port])
    m = None
    try:
        m = InlineSlave(tmp_path / "k", knot.port, d, port)
        wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=90, what="the signed zone served")
        verify(m, d, "first")
        serial = m.serial()
        for raw_serial, lines, name, rdtype, want in CHANGES:
            knot.zonefile(ORIGIN).write_text(changed_zone(raw_serial, lines))
            knot.control("zone-reload", ORIGIN)
            wait_until(lambda: signed_and_has(m, name, rdtype, want), timeout=90,
                       what=f"serial {raw_serial} carried into the signed zone")
            wait_until(lambda: (serial_or_none(m) or 0) > serial, timeout=60,
                       what="the signed serial moved")
            serial = m.serial()
            text = verify(m, d, f"raw-{raw_serial}")
            if raw_serial == 4:
                assert "new.dyn.test." not in text  # gone with the third version
        # Only what changed was signed again, not the whole zone: each
        # IXFR's own changes, without comparing the zones whole.
        assert "(IXFR): completed" in m.log()
        assert "change(s) of the raw zone carried over" not in m.log()
        assert m.log().count("signed copy of the raw zone made") == 1
    finally:
        if m is not None:
            m.stop()
            _upd.sanitizer_clean(m.log())
        knot.stop()


def inline_master(master, tmp_path):
    """An inline-signing master of the raw file (serial 10), served signed."""
    d = tmp_path / "keys"
    keys(d)
    m = master(zone=zone_text(serial=10), zoneopts=f'key-directory "{d}"; {INLINE}')
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the signed zone served")
    return m, d


def test_reload_of_a_changed_raw_file_is_carried(master, tmp_path):
    m, d = inline_master(master, tmp_path)
    serial = m.serial()
    for raw_serial, lines, name, rdtype, want in CHANGES:
        (m.dir / "dyn.db").write_text(changed_zone(10 + raw_serial, lines))
        m.k.reload()
        wait_until(lambda: signed_and_has(m, name, rdtype, want), timeout=60,
                   what=f"raw serial {10 + raw_serial} carried over")
        wait_until(lambda: m.serial() > serial, timeout=60, what="the signed serial moved")
        serial = m.serial()
        verify(m, d, f"reload-{raw_serial}")
    # A reload without change leaves the signed zone as it is.
    m.k.reload()
    assert m.serial() == serial
    assert "RRSIG" not in (m.dir / "dyn.db").read_text()


def test_raw_file_edited_while_down_is_carried_at_start(master, tmp_path):
    m, d = inline_master(master, tmp_path)
    serial = m.serial()
    m.stop()
    # The signed copy on disk stays; the raw one moves on, and a record
    # of the old one goes.
    edited = zone_text(serial=11).replace("www A 192.0.2.81\n", "") + "late A 192.0.2.99\n"
    (m.dir / "dyn.db").write_text(edited)
    m.start()
    wait_until(lambda: signed_and_has(m, "late.dyn.test.", "A", ["192.0.2.99"]), timeout=60,
               what="the edit carried over at start")
    wait_until(lambda: signed_and_has(m, "www.dyn.test.", "A", ["192.0.2.80"]), timeout=60,
               what="the deletion carried over at start")
    assert m.serial() > serial
    verify(m, d, "restart")
