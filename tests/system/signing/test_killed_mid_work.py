"""Background signing work survives the daemon being killed (SIGKILL, by
its pid) in the middle of it: an NSEC3 chain being built (also in the
signed zone of an inline pair, and while the NSEC records are swept
after it, another chain asked for in its place or not), or being removed (killed while the NSEC
chain is built in its place, and while its own records are swept), a new
key's signatures being added a name per pass (or an old one's taken
away), a new key taken by `kctl loadkeys` while the zone is signed again
whole.  The restarted daemon takes the work up from what its zone file
and journal brought back and finishes it; then the zone passes
ldns-verify-zone and kzonecheck, no request is left pending, and the
journal holds exactly the way from the zone before the work to the zone
served (an IXFR from the serial before, applied to the zone as it was
then, gives the zone as it is).
"""
import signal
import subprocess
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent

_t = _load("signed_update_tests", HERE / "test_update_signed.py")
_c = _load("nsec3_chain_tests", HERE / "test_nsec3_chain.py")
_ctl = _load("ctlutil", HERE.parent / "control" / "ctlutil.py")
_s = _load("inline_source_tests", HERE / "test_inline_sources.py")
master = _t.master  # the fixture
ORIGIN = _t.ORIGIN
wait_until, private_records = _t.wait_until, _t.private_records
NAMES = 1500


def kdig_records(m, *query):
    """The answer records of a transfer, in the order sent, as
    (owner, ttl, class, type, rdata) texts."""
    r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(m.port), ORIGIN, *query, "+noall",
                        "+answer", "+time=30"], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    out = []
    for line in r.stdout.splitlines():
        f = line.split(None, 4)
        if len(f) == 5:
            out.append(tuple(f))
    return out


def apply_ixfr(before, rrs, serial):
    """The zone `before` (a set of records) with an IXFR's differences
    applied; every record deleted must be there and every one added new."""
    assert len(rrs) > 2 and rrs[0][3] == "SOA", rrs[:3]
    assert rrs[1][3] == "SOA" and int(rrs[1][4].split()[2]) == serial, \
        f"not an incremental answer from {serial}: {rrs[:3]}"
    assert rrs[-1] == rrs[0]
    zone = set(before)
    adding = True
    for rr in rrs[1:-1]:
        if rr[3] == "SOA":
            adding = not adding
        if adding:
            assert rr not in zone, f"added twice: {rr}"
            zone.add(rr)
        else:
            assert rr in zone, f"deleted but not in the zone: {rr}"
            zone.remove(rr)
    return zone


def pending(records):
    """Requests not finished: a chain request (it goes when done) or a
    key request whose last byte does not read complete."""
    return [b for b in records if b[:1] == b"\x00" or (len(b) == 5 and b[4] == 0)]


def signers(text):
    """Key tags signing each RRset but the DNSKEY set, by (owner, type)."""
    out = {}
    for line in text.splitlines():
        f = line.split()
        if f[3:4] == ["RRSIG"] and f[4] != "DNSKEY":
            out.setdefault((f[0], f[4]), set()).add(int(f[10]))
    return out


def tag(key):
    return int(key.rsplit("+", 1)[1])


class Work:
    """One zone with its work: `begin` asks for it, `passes` says it has
    gone far enough for the kill to fall in its middle, `check` what the
    zone holds once it is done."""

    maintain = False
    inline = False  # an inline pair: the daemon signs the raw zone itself
    chain = "nsec"  # the chain the zone is signed with at the start
    extra_zsk = False  # the zone signed with a second ZSK as well

    def __init__(self, m):
        self.m = m


class Nsec3Chain(Work):
    """kctl signing -nsec3param on an NSEC zone, one name per pass."""

    logline = "building NSEC3 chain 1 0 3 AB12 done"

    def begin(self):
        r = self.m.ctl("signing", "-nsec3param", "1", "0", "3", "ab12", ORIGIN)
        assert (r.returncode, r.stdout) == (0, "request queued\n"), r.stderr

    def passes(self, serial):
        return self.m.serial() - serial >= 4

    def done(self):
        return (private_records(self.m) == [] and
                [" ".join(p.split()[1:]).upper() for p in self.m.rrset(ORIGIN, "NSEC3PARAM")]
                == ["1 0 3 AB12"])

    def check(self, text):
        assert _c.chain_state(text) == ({"1 0 3 AB12"}, 0, {"1 0 3 AB12"})


class Nsec3ChainSweep(Nsec3Chain):
    """The same, killed once the chain is served and the NSEC records
    are being taken away."""

    def passes(self, serial):
        return self.m.rrset(ORIGIN, "NSEC3PARAM") != []


class Nsec3ChainReplacedInSweep(Nsec3Chain):
    """The same, and once the chain is served another is asked for in its
    place; killed while the NSEC records are still being swept."""

    logline = "removing NSEC3 chain 1 0 3 AB12 done"

    asked = False
    request = b"\x00\x01\x80\x00\x07\x00"  # the new chain's, as a private record

    def passes(self, serial):
        if not self.asked:
            if self.m.rrset(ORIGIN, "NSEC3PARAM") == []:
                return False
            r = self.m.ctl("signing", "-nsec3param", "1", "0", "7", "-", ORIGIN)
            assert (r.returncode, r.stdout) == (0, "request queued\n"), r.stderr
            self.asked = True
        # Killed once the request is in the zone.
        return self.request in private_records(self.m)

    def done(self):
        return (private_records(self.m) == [] and
                [" ".join(p.split()[1:]).upper() for p in self.m.rrset(ORIGIN, "NSEC3PARAM")]
                == ["1 0 7 -"])

    def check(self, text):
        assert _c.chain_state(text) == ({"1 0 7 -"}, 0, {"1 0 7 -"})


class Nsec3ChainInline(Nsec3Chain):
    """The same on the signed zone of an inline pair."""

    inline = True


class Nsec3Removal(Work):
    """kctl signing -nsec3param none on an NSEC3 zone: the NSEC chain is
    built a name per pass, then the NSEC3 chain goes."""

    chain = "nsec3"
    logline = "removing NSEC3 chain 1 0 3 AB12 done"

    def begin(self):
        r = self.m.ctl("signing", "-nsec3param", "none", ORIGIN)
        assert (r.returncode, r.stdout) == (0, "request queued\n"), r.stderr

    def passes(self, serial):
        return self.m.serial() - serial >= 4

    def done(self):
        return private_records(self.m) == [] and self.m.rrset(ORIGIN, "NSEC3PARAM") == []

    def check(self, text):
        params, nsec, nsec3 = _c.chain_state(text)
        assert (params, nsec3) == (set(), set()) and nsec > 0


class Nsec3RemovalSweep(Nsec3Removal):
    """The same, killed once NSEC is served and the NSEC3 records are
    being taken away."""

    def passes(self, serial):
        return self.m.rrset(ORIGIN, "NSEC3PARAM") == []


class Nsec3RemovalReplaced(Nsec3Removal):
    """The same, and while the NSEC chain is built in its place another
    NSEC3 chain is asked for instead; killed before the NSEC records made
    so far are taken back."""

    logline = "building NSEC3 chain 1 0 7 - done"
    asked = False
    request = Nsec3ChainReplacedInSweep.request

    def passes(self, serial):
        if not self.asked:
            if self.m.serial() - serial < 4:
                return False
            r = self.m.ctl("signing", "-nsec3param", "1", "0", "7", "-", ORIGIN)
            assert (r.returncode, r.stdout) == (0, "request queued\n"), r.stderr
            self.asked = True
        return self.request in private_records(self.m)

    done = Nsec3ChainReplacedInSweep.done
    check = Nsec3ChainReplacedInSweep.check


class KeyByUpdate(Work):
    """A new ZSK added by update: its signatures are added a name per pass."""

    def begin(self):
        self.new = _t.keygen(self.m.keydir, "ECDSAP256SHA256", False)
        self.logline = f"signing with key 13/{tag(self.new)} done"
        f = (self.m.keydir / f"{self.new}.key").read_text().split()
        _t.update_ok(self.m, "update add " + " ".join([f[0], "300"] + f[2:]))

    def passes(self, serial):
        return self.m.serial() - serial >= 4

    def done(self):
        t = tag(self.new)
        return bytes([13, t >> 8, t & 0xFF, 0, 1]) in private_records(self.m)

    def check(self, text):
        sets = signers(text)
        assert sets and all(tag(self.new) in tags for tags in sets.values()), sets


class KeyRemovedByUpdate(Work):
    """The second ZSK deleted by update: its signatures are taken away a
    name per pass."""

    extra_zsk = True

    def begin(self):
        self.old = self.m.keys[-1]
        self.logline = f"unsigning with key 13/{tag(self.old)} done"
        f = (self.m.keydir / f"{self.old}.key").read_text().split()
        _t.update_ok(self.m, "update delete " + " ".join([f[0]] + f[2:]))

    def passes(self, serial):
        return self.m.serial() - serial >= 4

    def done(self):
        t = tag(self.old)
        return bytes([13, t >> 8, t & 0xFF, 1, 1]) in private_records(self.m)

    def check(self, text):
        sets = signers(text)
        assert sets and not any(tag(self.old) in tags for tags in sets.values()), sets


class KeyByLoadkeys(KeyByUpdate):
    """A new ZSK in the key directory of a zone whose keys the daemon
    maintains, taken by kctl loadkeys: the zone is signed again whole in
    one change, so the kill falls in it (or before it) at once."""

    maintain = True

    def begin(self):
        self.new = _t.keygen(self.m.keydir, "ECDSAP256SHA256", False)
        self.logline = "signed with 3 key(s)"
        r = self.m.ctl("loadkeys", ORIGIN)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")

    def passes(self, serial):
        return True

    def done(self):
        return self.logline in self.m.log()


def start(master, tmp_path, work):
    """A zone of names signed by ldns-signzone (NSEC or NSEC3), its keys in
    its key directory, a control channel, one name per pass."""
    d = tmp_path / "keys"
    d.mkdir()
    (d / "unsigned.db").write_text(_c.big_zone(NAMES))
    keys = [_t.keygen(d, "ECDSAP256SHA256", True), _t.keygen(d, "ECDSAP256SHA256", False)]
    if work.extra_zsk:
        keys.append(_t.keygen(d, "ECDSAP256SHA256", False))
    chain = ["-n", "-s", "ab12", "-t", "3"] if work.chain == "nsec3" else []
    r = _t.run(["ldns-signzone", "-o", ORIGIN, "-f", "signed.db", *chain, "unsigned.db", *keys],
               d)
    assert r.returncode == 0, r.stderr
    keyfile, _, _, port, controls = _ctl.inet_channel(tmp_path)
    opts = (f'allow-update {{ 127.0.0.1; }}; key-directory "{d}"; sig-signing-nodes 1; '
            + ("auto-dnssec maintain; " if work.maintain else "")
            + (_s.INLINE if work.inline else ""))
    zone = (d / ("unsigned.db" if work.inline else "signed.db")).read_text()
    m = master(zone=zone, extra=controls, zoneopts=opts)
    if work.inline:
        wait_until(lambda: m.rrset(ORIGIN, "DNSKEY") and "signed with 2 key(s)" in m.log(),
                   timeout=120, what="the signed zone served")
    m.keydir, m.keys = d, keys
    m.ctl = lambda *args: _ctl.kctl(list(args), keyfile=keyfile, port=port)
    return m


@pytest.mark.parametrize("kind", [Nsec3Chain, Nsec3ChainSweep, Nsec3ChainReplacedInSweep,
                                  Nsec3ChainInline, Nsec3Removal, Nsec3RemovalReplaced,
                                  Nsec3RemovalSweep, KeyByUpdate, KeyRemovedByUpdate,
                                  KeyByLoadkeys],
                         ids=["nsec3-chain", "nsec3-chain-sweep",
                              "nsec3-chain-replaced-in-sweep", "nsec3-chain-inline",
                              "nsec3-removal", "nsec3-removal-replaced", "nsec3-removal-sweep", "key-by-update",
                              "key-removed-by-update",
                              "key-by-loadkeys"])
def test_killed_in_the_middle_the_work_resumes(master, tmp_path, kind):
    work = kind(None)
    m = start(master, tmp_path, work)
    work.m = m
    serial = m.serial()
    before = set(kdig_records(m, "AXFR"))
    work.begin()
    wait_until(lambda: work.passes(serial), timeout=120, what="the work under way")
    m.k.proc.stop(signal.SIGKILL)
    first = m.k.log()
    assert work.logline not in first, "the work ended before the kill"
    m.start()
    wait_until(work.done, timeout=600, what="the resumed work done")
    wait_until(lambda: work.logline in m.log(), timeout=60, what="the resumed work's log line")
    assert pending(private_records(m)) == [], private_records(m)

    text = _t.verify(m, m.keydir, "resumed")
    work.check(text)
    now = kdig_records(m, "AXFR")
    assert apply_ixfr(before, kdig_records(m, f"IXFR={serial}"), serial) == set(now)
    assert "failed" not in m.log()
