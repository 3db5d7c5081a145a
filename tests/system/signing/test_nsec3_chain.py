"""NSEC3 chains built and removed in the background.  An update that adds
an NSEC3PARAM leaves a request at the apex; the zone builds the chain a
few names per pass (sig-signing-nodes), then serves it and takes the NSEC
chain away.  An update that deletes the NSEC3PARAM goes back to NSEC (or
to the other chain the same update asked for).  When the work is done the
request is gone and the zone passes ldns-verify-zone and kzonecheck;
updates made while it runs keep every chain right, and a restart in the
middle takes the work up again.
"""
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent

_t = _load("signed_update_tests", HERE / "test_update_signed.py")
master = _t.master  # the fixture
ORIGIN, STEPS = _t.ORIGIN, _t.STEPS
signed_zone, start, verify, update_ok = _t.signed_zone, _t.start, _t.verify, _t.update_ok
private_records, wait_until, zone_text = _t.private_records, _t.wait_until, _t.zone_text


def chain_state(text):
    """(NSEC3PARAM rdata texts, NSEC count, NSEC3 rdata (hash flags iterations salt) set)."""
    params, nsec, nsec3 = set(), 0, set()
    for line in text.splitlines():
        f = line.split()
        if len(f) < 4:
            continue
        if f[3] == "NSEC3PARAM":
            params.add(" ".join(f[4:8]).upper())
        elif f[3] == "NSEC":
            nsec += 1
        elif f[3] == "NSEC3":
            nsec3.add(" ".join(f[4:8]).upper())
    return params, nsec, nsec3


def wait_work_done(m, params, timeout=120):
    """Until no request is left and the NSEC3PARAM set is as expected."""
    want = sorted(params)

    def done():
        got = sorted(" ".join(p.split()[1:]).upper() for p in m.rrset(ORIGIN, "NSEC3PARAM"))
        return private_records(m) == [] and got == want
    wait_until(done, timeout=timeout, what=f"the chain work done ({want})")


# (start chain, update lines, NSEC3PARAM set after, NSEC3 records after, NSEC left)
CASES = [
    ("nsec", "update add dyn.test. 0 NSEC3PARAM 1 0 5 ab12",
     {"1 0 5 AB12"}, {"1 0 5 AB12"}, False),
    ("nsec", "update add dyn.test. 0 NSEC3PARAM 1 1 5 ab12",  # opt-out asked by its flag
     {"1 0 5 AB12"}, {"1 1 5 AB12"}, False),
    ("nsec3", "update delete dyn.test. NSEC3PARAM 1 0 3 ab12",
     set(), set(), True),
    ("optout", "update delete dyn.test. NSEC3PARAM 1 0 3 ab12",
     set(), set(), True),
    ("nsec3", "update delete dyn.test. NSEC3PARAM 1 0 3 ab12\n"
              "update add dyn.test. 0 NSEC3PARAM 1 0 7 -",
     {"1 0 7 -"}, {"1 0 7 -"}, False),
]


@pytest.mark.parametrize("chain,script,params,nsec3,nsec", CASES,
                         ids=["nsec-to-nsec3", "nsec-to-optout", "nsec3-to-nsec",
                              "optout-to-nsec", "nsec3-to-other-nsec3"])
def test_chain_change_in_the_background(master, tmp_path, chain, script, params, nsec3, nsec):
    """Updates sent while the work runs (sig-signing-nodes 2) are kept in
    the chain being built as well as in the one served."""
    d = tmp_path / "keys"
    zone, _ = signed_zone(d, "ECDSAP256SHA256", chain)
    m = start(master, d, zone, extra="sig-signing-nodes 2;")
    serial = m.serial()
    update_ok(m, script)
    for _, lines in STEPS[:6]:
        update_ok(m, lines)
    wait_work_done(m, {" ".join(p.split()[:4]) for p in params})
    assert m.serial() - serial > 7  # the updates, then passes of their own
    text = verify(m, d, "done")
    got_params, got_nsec, got_nsec3 = chain_state(text)
    assert got_params == params
    assert got_nsec3 == nsec3
    assert (got_nsec > 0) == nsec
    assert "failed" not in m.log()


@pytest.mark.parametrize("alg", ["ECDSAP256SHA256", "RSASHA256"])
def test_nsec_to_nsec3_and_back(master, tmp_path, alg):
    d = tmp_path / "keys"
    zone, _ = signed_zone(d, alg, "nsec")
    m = start(master, d, zone, extra="sig-signing-nodes 3;")
    update_ok(m, "update add dyn.test. 0 NSEC3PARAM 1 0 5 ab12")
    wait_work_done(m, {"1 0 5 AB12"})
    params, nsec, nsec3 = chain_state(verify(m, d, "to-nsec3"))
    assert (params, nsec, nsec3) == ({"1 0 5 AB12"}, 0, {"1 0 5 AB12"})
    assert "building NSEC3 chain 1 0 5 AB12 done" in m.log()

    update_ok(m, "update delete dyn.test. NSEC3PARAM 1 0 5 ab12")
    wait_work_done(m, set())
    params, nsec, nsec3 = chain_state(verify(m, d, "back-to-nsec"))
    assert params == set() and nsec3 == set() and nsec > 0
    assert "removing NSEC3 chain 1 0 5 AB12 done" in m.log()
    # The zone is signed as before: the next update is signed with NSEC.
    update_ok(m, STEPS[0][1])
    verify(m, d, "update-after")


def big_zone(names):
    return zone_text() + "".join(f"h{i} A 192.0.2.{i % 250 + 1}\n" for i in range(names))


@pytest.mark.parametrize("chain,script,params,logline", [
    ("nsec", "update add dyn.test. 0 NSEC3PARAM 1 0 5 ab12", {"1 0 5 AB12"},
     "building NSEC3 chain 1 0 5 AB12 done"),
    ("nsec3", "update delete dyn.test. NSEC3PARAM 1 0 3 ab12", set(),
     "removing NSEC3 chain 1 0 3 AB12 done"),
], ids=["build", "remove"])
def test_restart_in_the_middle_resumes_the_work(master, tmp_path, chain, script, params, logline):
    """One name per pass over 1,500 names: the daemon is stopped a few
    passes in, and the restarted one finishes from the request record
    its journal brought back."""
    d = tmp_path / "keys"
    d.mkdir()
    (d / "unsigned.db").write_text(big_zone(1500))
    keys = [_t.keygen(d, "ECDSAP256SHA256", True), _t.keygen(d, "ECDSAP256SHA256", False)]
    argv = ["ldns-signzone", "-o", ORIGIN, "-f", "signed.db"]
    if chain == "nsec3":
        argv += ["-n", "-s", "ab12", "-t", "3"]
    r = _t.run(argv + ["unsigned.db", *keys], d)
    assert r.returncode == 0, r.stderr
    m = start(master, d, (d / "signed.db").read_text(), extra="sig-signing-nodes 1;")
    serial = m.serial()
    update_ok(m, script)
    wait_until(lambda: m.serial() - serial >= 4, timeout=120, what="a few passes")
    m.stop()
    first = m.log()
    assert logline not in first, "the work ended before the stop"
    m.start()
    assert private_records(m) != []  # still pending after the restart
    wait_work_done(m, params, timeout=600)
    wait_until(lambda: logline in m.log(), timeout=60, what="the resumed work's log line")
    got_params, nsec, nsec3 = chain_state(verify(m, d, "resumed"))
    assert got_params == params and nsec3 == params and (nsec > 0) == (not params)


def test_pending_requests_in_the_zone_file_at_load(master, tmp_path):
    """At load a pending request for a key the zone publishes is worked
    off (and reads done), one for a key it does not have is left as it
    is: there is nothing it could be signed with."""
    d = tmp_path / "keys"
    d.mkdir()
    keys = [_t.keygen(d, "ECDSAP256SHA256", True), _t.keygen(d, "ECDSAP256SHA256", False)]
    zsk = int(keys[1].rsplit("+", 1)[1])
    known = bytes([13, zsk >> 8, zsk & 0xFF, 0, 0])
    unknown = bytes([13, 0x56, 0x78, 0, 0])
    lines = "".join(f"dyn.test. 0 TYPE65534 \\# 5 {b.hex()}\n" for b in (known, unknown))
    (d / "unsigned.db").write_text(zone_text() + lines)
    r = _t.run(["ldns-signzone", "-o", ORIGIN, "-f", "signed.db", "unsigned.db", *keys], d)
    assert r.returncode == 0, r.stderr
    m = start(master, d, (d / "signed.db").read_text())
    done = known[:4] + b"\x01"
    wait_until(lambda: done in private_records(m), timeout=60, what="the known key's request done")
    assert unknown in private_records(m) and known not in private_records(m)
    verify(m, d, "after-the-request")
