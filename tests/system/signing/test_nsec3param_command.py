"""kctl signing -nsec3param: the operator asks for an NSEC3 chain (or for
none, so NSEC) in place of the zone's chains.  The command leaves the
same chain requests an NSEC3PARAM update leaves, in one change of its
own, and the zone's background work builds and removes the chains; after
each the zone passes ldns-verify-zone and kzonecheck.  Bad arguments and
chains the zone cannot take are refused with the command's error."""
import io
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent

_t = _load("signed_update_tests", HERE / "test_update_signed.py")
_c = _load("nsec3_chain_tests", HERE / "test_nsec3_chain.py")
_ctl = _load("ctlutil", HERE.parent / "control" / "ctlutil.py")
master = _t.master  # the fixture
ORIGIN, PRIVATE_TYPE = _t.ORIGIN, _t.PRIVATE_TYPE
chain_state, wait_work_done = _c.chain_state, _c.wait_work_done


def start(master, tmp_path, chain, alg="ECDSAP256SHA256", nodes=3, zone=None):
    d = tmp_path / "keys"
    if zone is None:
        zone, _ = _t.signed_zone(d, alg, chain)
    keyfile, _, _, port, controls = _ctl.inet_channel(tmp_path)
    m = master(zone=zone, extra=controls,
               zoneopts=f'allow-update {{ 127.0.0.1; }}; key-directory "{d}"; '
                        f"sig-signing-nodes {nodes};")
    m.keydir = d

    def ctl(*args):
        return _ctl.kctl(list(args), keyfile=keyfile, port=port)
    m.ctl = ctl
    return m


def queued(m, *words, zone=ORIGIN):
    r = m.ctl("signing", "-nsec3param", *words, zone)
    assert (r.returncode, r.stdout, r.stderr) == (0, "request queued\n", ""), m.log()[-3000:]


def test_chain_added_replaced_and_removed(master, tmp_path):
    m = start(master, tmp_path, "nsec")
    serial = m.serial()
    queued(m, "1", "0", "5", "ab12")
    wait_work_done(m, {"1 0 5 AB12"})
    # The command's own change is the request, no NSEC3PARAM yet.
    deleted, added = _t.first_change(m, serial)
    assert not [f for f in deleted + added if f[1] == "NSEC3PARAM"], (deleted, added)
    assert [f for f in added if f[1] == f"TYPE{PRIVATE_TYPE}"] == [
        (ORIGIN, f"TYPE{PRIVATE_TYPE}", "\\# 8 000180000502AB12")], added
    state = chain_state(_t.verify(m, m.keydir, "added"))
    assert state == ({"1 0 5 AB12"}, 0, {"1 0 5 AB12"})

    # Another chain (opt-out, no salt) in place of the first.
    queued(m, "1", "1", "7", "-")
    wait_work_done(m, {"1 0 7 -"})
    state = chain_state(_t.verify(m, m.keydir, "replaced"))
    assert state == ({"1 0 7 -"}, 0, {"1 1 7 -"})
    assert "removing NSEC3 chain 1 0 5 AB12 done" in m.log()

    # Asking for the chain the zone has changes nothing.
    before = m.serial()
    queued(m, "1", "1", "7", "-")
    _t.update_ok(m, _t.STEPS[0][1])  # behind the command on the zone's task
    assert m.serial() == before + 1
    assert _t.private_records(m) == []

    queued(m, "none")
    wait_work_done(m, set())
    params, nsec, nsec3 = chain_state(_t.verify(m, m.keydir, "none"))
    assert (params, nsec3) == (set(), set()) and nsec > 0
    # NSEC again: the zone is signed as before.
    _t.update_ok(m, _t.STEPS[1][1])
    _t.verify(m, m.keydir, "update-after")
    assert "failed" not in m.log()


def big_signed_zone(tmp_path, names, chain):
    """A zone of names signed by ldns-signzone with NSEC (chain "nsec") or
    the chain 1 0 3 ab12, its keys where start() looks for them."""
    d = tmp_path / "keys"
    d.mkdir()
    (d / "unsigned.db").write_text(_c.big_zone(names))
    keys = [_t.keygen(d, "ECDSAP256SHA256", True), _t.keygen(d, "ECDSAP256SHA256", False)]
    nsec3 = ["-n", "-s", "ab12", "-t", "3"] if chain == "nsec3" else []
    r = _t.run(["ldns-signzone", "-o", ORIGIN, "-f", "signed.db", *nsec3, "unsigned.db", *keys],
               d)
    assert r.returncode == 0, r.stderr
    return (d / "signed.db").read_text()


def ask_by_command(m):
    queued(m, "1", "0", "3", "ab12")


def ask_by_update(m):
    _t.update_ok(m, "update add dyn.test. 0 NSEC3PARAM 1 0 3 ab12")


# (how the chain is asked for again, the removal's phase by then, its log line)
AGAIN = [
    # The NSEC chain is being made for the chain's place: it is taken back.
    (ask_by_command, lambda m, serial: m.serial() - serial >= 4,
     "removing NSEC3 chain 1 0 3 AB12 gives way to a build of it"),
    # The NSEC3PARAM is gone already and the chain's records are being
    # swept: the build makes them again.
    (ask_by_update, lambda m, serial: m.rrset(ORIGIN, "NSEC3PARAM") == [], None),
]


@pytest.mark.parametrize("ask,phase,logline", AGAIN, ids=["command-early", "update-late"])
def test_chain_asked_again_while_its_removal_runs(master, tmp_path, ask, phase, logline):
    """The operator asks for "none", then (while the removal runs, one
    name per pass over 3,000 names) for the chain again: the removal
    gives way, and the zone ends with the chain whole and no NSEC."""
    m = start(master, tmp_path, "nsec3", nodes=1, zone=big_signed_zone(tmp_path, 3000, "nsec3"))
    serial = m.serial()
    queued(m, "none")
    _t.wait_until(lambda: phase(m, serial), timeout=300, what="the removal under way")
    ask(m)
    wait_work_done(m, {"1 0 3 AB12"}, timeout=600)
    assert "removing NSEC3 chain 1 0 3 AB12 done" not in m.log(), \
        "the removal ended before the chain was asked again"
    if logline:
        assert logline in m.log()
    state = chain_state(_t.verify(m, m.keydir, "asked-again"))
    assert state == ({"1 0 3 AB12"}, 0, {"1 0 3 AB12"})
    assert "failed" not in m.log()


def test_chain_replaced_while_the_nsec_records_are_swept(master, tmp_path):
    """A chain is built on an NSEC zone of 3,000 names and served, and
    while its build sweeps the NSEC records (one name per pass) another
    chain is asked for in its place: the sweep still ends, and the zone
    ends with the new chain whole and no NSEC left."""
    m = start(master, tmp_path, "nsec", nodes=1, zone=big_signed_zone(tmp_path, 3000, "nsec"))
    queued(m, "1", "0", "3", "ab12")
    _t.wait_until(lambda: m.rrset(ORIGIN, "NSEC3PARAM") != [], timeout=300,
                  what="the first chain served")
    queued(m, "1", "0", "7", "-")
    wait_work_done(m, {"1 0 7 -"}, timeout=600)
    assert "building NSEC3 chain 1 0 3 AB12 done" not in m.log(), \
        "the sweep ended before the other chain was asked for"
    state = chain_state(_t.verify(m, m.keydir, "replaced-in-sweep"))
    assert state == ({"1 0 7 -"}, 0, {"1 0 7 -"})
    assert "failed" not in m.log()


# (how the chain is asked for again, the chains served at the end): the
# command asks for it in place of the other, an update beside it.
OVERTAKEN = [(ask_by_command, {"1 0 3 AB12"}), (ask_by_update, {"1 0 3 AB12", "1 0 7 -"})]


@pytest.mark.parametrize("ask,chains", OVERTAKEN, ids=["command", "update"])
def test_chain_asked_again_after_another_overtook_its_build(master, tmp_path, ask, chains):
    """A chain being built is replaced by another before it is served, and
    then asked for again: its build starts over and the chain is served."""
    m = start(master, tmp_path, "nsec", nodes=1, zone=big_signed_zone(tmp_path, 1000, "nsec"))
    serial = m.serial()
    queued(m, "1", "0", "3", "ab12")
    _t.wait_until(lambda: m.serial() - serial >= 4, timeout=120, what="the build under way")
    queued(m, "1", "0", "7", "-")
    ask(m)
    wait_work_done(m, chains, timeout=300)
    if len(chains) == 1:
        text = _t.verify(m, m.keydir, "asked-again")
    else:
        # Neither verifier takes more than one NSEC3 chain.
        out = io.StringIO()
        m.axfr().to_file(out, relativize=False)
        text = out.getvalue()
    assert chain_state(text) == (chains, 0, chains)
    assert "failed" not in m.log()


@pytest.mark.parametrize("names", [60, 600])
def test_chains_asked_in_quick_turn_end_as_the_last_asked(master, tmp_path, names):
    """Chains asked for one after the other, each in place of the last,
    before the work of any is done, and then none: chains being built are
    removed again, two removals of one chain run at once, and the zone
    ends with a whole NSEC chain and no NSEC3."""
    m = start(master, tmp_path, "nsec3", zone=big_signed_zone(tmp_path, names, "nsec3"))
    for words in (["1", "1", "5", "-"], ["1", "1", "2", "ef01"], ["1", "1", "5", "-"], ["none"]):
        queued(m, *words)
    wait_work_done(m, set(), timeout=300)
    params, nsec, nsec3 = chain_state(_t.verify(m, m.keydir, "asked-in-turn"))
    assert (params, nsec3) == (set(), set()) and nsec > names
    assert "failed" not in m.log()


def test_none_on_an_nsec_zone_changes_nothing(master, tmp_path):
    m = start(master, tmp_path, "nsec")
    serial = m.serial()
    queued(m, "NONE")
    _t.update_ok(m, _t.STEPS[0][1])
    assert m.serial() == serial + 1
    assert _t.private_records(m) == []


@pytest.mark.parametrize("args,err", [
    (["-nsec3param"], "unexpected end of input"),
    (["-nsec3param", "1", "0"], "unexpected end of input"),
    (["-nsec3param", "1", "0", "5"], "unexpected end of input"),
    (["-nsec3param", "none"], "unexpected end of input"),
    (["-nsec3param", "x", "0", "5", "-", ORIGIN], "not a valid number"),
    (["-nsec3param", "1", "0", "70000", "-", ORIGIN], "not a valid number"),
    (["-nsec3param", "256", "0", "5", "-", ORIGIN], "out of range"),
    (["-nsec3param", "1", "256", "5", "-", ORIGIN], "out of range"),
    (["-nsec3param", "1", "0", "5", "zz", ORIGIN], "bad hex encoding"),
    (["-nsec3param", "1", "0", "5", "ab" * 256, ORIGIN], "ran out of space"),
    (["-nsec3param", "1" * 600, "0", "5", "-", ORIGIN], "ran out of space"),
    (["-nsec3param", "1", "0", "5", "-", "nosuch.test"], "not found"),
    # What the zone cannot take: bookkeeping flags, an unknown hash, more
    # iterations than its keys allow, a zone without keys.
    (["-nsec3param", "1", "64", "5", "-", ORIGIN], "out of range"),
    (["-nsec3param", "2", "0", "5", "-", ORIGIN], "algorithm is unsupported"),
    (["-nsec3param", "1", "0", "600", "-", ORIGIN], "REFUSED"),
    (["-nsec3param", "1", "0", "5", "-", "static.test"], "no valid KEY"),
    (["-nsec3parm", "none", ORIGIN], "syntax error"),
], ids=["no-args", "no-iterations", "no-salt", "none-no-zone", "bad-number", "number-too-big",
        "hash-above-255", "flags-above-255", "bad-salt", "salt-too-long", "words-too-long",
        "no-zone",
        "bookkeeping-flags", "unknown-hash", "iterations", "unsigned-zone", "bad-action"])
def test_refusals(master, tmp_path, args, err):
    m = start(master, tmp_path, "nsec")
    serial = m.serial()
    r = m.ctl("signing", *args)
    assert (r.returncode, r.stderr) == (1, f"kctl: 'signing' failed: {err}\n"), r.stdout
    assert m.serial() == serial and _t.private_records(m) == []
    if args[-2:] == ["-", ORIGIN] and args[3] == "600":
        assert "too many NSEC3 iterations (600) for weakest DNSKEY (500)" in m.log()
