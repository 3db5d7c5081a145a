"""Inline signing and NSEC3PARAM: the raw zone's NSEC3PARAM records are
its author's data; a change of them (by update, or by an incremental
transfer from the primary) asks the signed zone for that chain, which its
background work builds or removes as for an update of a signed zone.
Each served copy passes ldns-verify-zone and kzonecheck.  An incremental
transfer reaches the signed zone as its own changes, without comparing
the zones whole."""
import io
from pathlib import Path

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent

_t = _load("signed_update_tests", HERE / "test_update_signed.py")
_c = _load("nsec3_chain_tests", HERE / "test_nsec3_chain.py")
_s = _load("inline_source_tests", HERE / "test_inline_sources.py")
_upd = _load("update_conftest", HERE.parent / "update" / "conftest.py")
_ctl = _load("ctlutil", HERE.parent / "control" / "ctlutil.py")
master = _t.master  # the fixture
ORIGIN = _t.ORIGIN
verify, update_ok, zone_text, wait_until = _t.verify, _t.update_ok, _t.zone_text, _t.wait_until
chain_state, wait_work_done = _c.chain_state, _c.wait_work_done

WHOLE = "change(s) of the raw zone carried over"


def axfr_text(m):
    out = io.StringIO()
    m.axfr().to_file(out, relativize=False)
    return out.getvalue()


def test_raw_nsec3param_update_builds_and_removes_the_chain(master, tmp_path):
    d = tmp_path / "keys"
    _s.keys(d)
    m = master(zone=zone_text(serial=10),
               zoneopts=(f'allow-update {{ 127.0.0.1; }}; key-directory "{d}"; '
                         f"{_s.INLINE} sig-signing-nodes 3;"))
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the signed zone served")
    assert chain_state(verify(m, d, "initial"))[1] > 0  # NSEC

    update_ok(m, "update add dyn.test. 0 NSEC3PARAM 1 0 5 ab12")
    update_ok(m, _t.STEPS[0][1])  # while the chain is built
    wait_work_done(m, {"1 0 5 AB12"})
    assert chain_state(verify(m, d, "nsec3")) == ({"1 0 5 AB12"}, 0, {"1 0 5 AB12"})
    assert "building NSEC3 chain 1 0 5 AB12 done" in m.log()

    # To opt-out: the same chain, its records made again.
    update_ok(m, "update delete dyn.test. NSEC3PARAM 1 0 5 ab12\n"
                 "update add dyn.test. 0 NSEC3PARAM 1 1 5 ab12")
    wait_until(lambda: chain_state(axfr_text(m))[2] == {"1 1 5 AB12"}
               and _t.private_records(m) == [], timeout=120, what="the opt-out chain")
    assert chain_state(verify(m, d, "optout")) == ({"1 0 5 AB12"}, 0, {"1 1 5 AB12"})

    update_ok(m, "update delete dyn.test. NSEC3PARAM")
    update_ok(m, _t.STEPS[1][1])
    wait_work_done(m, set())
    params, nsec, nsec3 = chain_state(verify(m, d, "back-to-nsec"))
    assert (params, nsec3) == (set(), set()) and nsec > 0
    assert "failed" not in m.log()


def test_nsec3param_from_the_primary_by_ixfr(tmp_path):
    d = tmp_path / "keys"
    _s.keys(d)
    src = tmp_path / "src.db"
    src.write_text(zone_text(serial=1))
    port = _upd.free_port()
    knot = _s.KnotPeer(tmp_path / "knot", zones={ORIGIN: src}, notify=[port])
    m = None
    try:
        m = _s.InlineSlave(tmp_path / "k", knot.port, d, port)
        wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=90, what="the signed zone served")
        verify(m, d, "first")
        steps = [
            (2, ["@ 0 NSEC3PARAM 1 0 5 ab12", "new A 192.0.2.10"], {"1 0 5 AB12"}),
            (3, ["new A 192.0.2.10"], set()),
        ]
        for raw_serial, lines, params in steps:
            knot.zonefile(ORIGIN).write_text(_s.changed_zone(raw_serial, lines))
            knot.control("zone-reload", ORIGIN)
            wait_until(lambda: _s.signed_and_has(m, "new.dyn.test.", "A", ["192.0.2.10"]),
                       timeout=90, what=f"serial {raw_serial} carried into the signed zone")
            wait_work_done(m, params)
            got_params, nsec, nsec3 = chain_state(verify(m, d, f"raw-{raw_serial}"))
            assert (got_params, nsec3 == params, nsec > 0) == (params, True, not params)
        # The transfers were incremental and carried as they came.
        assert "(IXFR): completed" in m.log()
        assert WHOLE not in m.log()
    finally:
        if m is not None:
            m.stop()
            _upd.sanitizer_clean(m.log())
        knot.stop()


def test_raw_file_reloaded_with_and_without_nsec3param(master, tmp_path):
    """A reload replaces the raw zone whole: the NSEC3PARAM its author
    added or took away since the last carry asks for the chain work.  A
    restart changes nothing: what the file says then is taken as it is."""
    d = tmp_path / "keys"
    _s.keys(d)
    m = master(zone=zone_text(serial=10),
               zoneopts=f'key-directory "{d}"; {_s.INLINE} sig-signing-nodes 3;')
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the signed zone served")
    steps = [
        (11, ["@ 0 NSEC3PARAM 1 0 5 ab12", "new A 192.0.2.10"], {"1 0 5 AB12"}),
        (12, ["new A 192.0.2.10"], set()),
    ]
    for i, (raw_serial, lines, params) in enumerate(steps):
        (m.dir / "dyn.db").write_text(_s.changed_zone(raw_serial, lines))
        m.k.reload()
        wait_until(lambda: _s.signed_and_has(m, "new.dyn.test.", "A", ["192.0.2.10"]),
                   timeout=60, what=f"raw serial {raw_serial} carried over")
        wait_work_done(m, params)
        got_params, nsec, nsec3 = chain_state(verify(m, d, f"reload-{raw_serial}"))
        assert (got_params, nsec3 == params, nsec > 0) == (params, True, not params)
        if i == 0:
            serial = m.serial()
            m.stop()
            m.start()
            wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60,
                       what="the signed zone served again")
            assert m.serial() == serial
            assert chain_state(verify(m, d, "restart"))[0] == params
    assert "failed" not in m.log()


def test_raw_file_edited_while_the_daemon_is_down(master, tmp_path):
    """The raw zone's NSEC3PARAM set as last carried is kept on disk, so an
    NSEC3PARAM its author added to (or took from) the raw file while the
    daemon was down asks for the chain work at the next start.  A chain
    the operator asked of the signed zone itself (kctl) is not undone by
    a restart whose raw file never had it."""
    d = tmp_path / "keys"
    _s.keys(d)
    keyfile, _, _, port, controls = _ctl.inet_channel(tmp_path)
    m = master(zone=zone_text(serial=10), extra=controls,
               zoneopts=f'key-directory "{d}"; {_s.INLINE} sig-signing-nodes 3;')
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the signed zone served")
    # (raw serial, lines of the raw file written while down, set after)
    steps = [
        (11, ["@ 0 NSEC3PARAM 1 0 5 ab12", "new A 192.0.2.11"], {"1 0 5 AB12"}),
        (12, ["@ 0 NSEC3PARAM 1 0 7 cd34", "new A 192.0.2.12"], {"1 0 7 CD34"}),
        (13, ["new A 192.0.2.13"], set()),
    ]
    for raw_serial, lines, params in steps:
        m.stop()
        (m.dir / "dyn.db").write_text(_s.changed_zone(raw_serial, lines))
        m.start()
        address = lines[-1].split()[-1]
        wait_until(lambda: _s.signed_and_has(m, "new.dyn.test.", "A", [address]),
                   timeout=60, what=f"raw serial {raw_serial} carried over")
        wait_work_done(m, params)
        got_params, nsec, nsec3 = chain_state(verify(m, d, f"down-{raw_serial}"))
        assert (got_params, nsec3 == params, nsec > 0) == (params, True, not params)

    # The operator's own chain, the raw file unchanged across the restart.
    r = _ctl.kctl(["signing", "-nsec3param", "1", "0", "3", "-", ORIGIN], keyfile=keyfile,
                  port=port)
    assert (r.returncode, r.stdout) == (0, "request queued\n"), (r, m.log()[-3000:])
    wait_work_done(m, {"1 0 3 -"})
    serial = m.serial()
    m.stop()
    m.start()
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the signed zone served again")
    assert m.serial() == serial
    wait_work_done(m, {"1 0 3 -"})
    assert chain_state(verify(m, d, "operator-chain"))[0] == {"1 0 3 -"}
    assert "failed" not in m.log()


def test_damaged_carried_set_file_is_written_again(master, tmp_path):
    """A .rawparams file that cannot be read is logged and left aside: the
    raw set then counts as unknown (recorded by the first comparison, as
    with no file at all) and the file is written again, so the next edit
    made while the daemon is down is carried."""
    d = tmp_path / "keys"
    _s.keys(d)
    m = master(zone=zone_text(serial=10),
               zoneopts=f'key-directory "{d}"; {_s.INLINE} sig-signing-nodes 3;')
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the signed zone served")
    kept = m.dir / "dyn.db.signed.rawparams"
    assert kept.exists()
    m.stop()
    kept.write_text("not hex\n")
    (m.dir / "dyn.db").write_text(_s.changed_zone(11, ["new A 192.0.2.11"]))
    m.start()
    wait_until(lambda: _s.signed_and_has(m, "new.dyn.test.", "A", ["192.0.2.11"]),
               timeout=60, what="raw serial 11 carried over")
    wait_until(lambda: "is damaged; ignored" in m.log(), timeout=60, what="the damage logged")
    wait_until(lambda: kept.read_text().startswith("; "), timeout=60, what="the file written again")
    m.stop()
    (m.dir / "dyn.db").write_text(
        _s.changed_zone(12, ["@ 0 NSEC3PARAM 1 0 5 ab12", "new A 192.0.2.12"]))
    m.start()
    wait_until(lambda: _s.signed_and_has(m, "new.dyn.test.", "A", ["192.0.2.12"]),
               timeout=60, what="raw serial 12 carried over")
    wait_work_done(m, {"1 0 5 AB12"})
    assert chain_state(verify(m, d, "after-damage"))[0] == {"1 0 5 AB12"}
