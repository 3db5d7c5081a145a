"""kestrel as a slave of knotd and of nsd: the zone by AXFR at start,
NOTIFY followed by IXFR (AXFR where the master keeps no journal), master
restarts, expiry without a master, the saved copy served after a restart
with the master down, and the NOTIFY edge cases answered as they should."""
import shutil
from pathlib import Path

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from conftest import (MAIN, ORIGIN, Kestrel, KnotPeer, NsdPeer, axfr_records, free_port,
                      records_of_file, sanitizer_clean, soa_rcode, soa_serial, wait_until, zone_text)
from loadmodule import load

HERE = Path(__file__).resolve().parent
# The control tests' key and kctl helpers (they import this folder's conftest).
ctlutil = load("ctlutil", HERE.parent / "control" / "ctlutil.py")


KEY = ("xfr-key", "hmac-sha256", "c2VjcmV0IG9mIHRoZSB0cmFuc2ZlciB0ZXN0cyEh")


def slave_conf(master_port, extra="", key=None):
    keystmt = (f'key "{key[0]}" {{ algorithm {key[1]}; secret "{key[2]}"; }};\n'
               if key else "")
    keyclause = f' key "{key[0]}"' if key else ""
    return keystmt + f"""zone "example.test" {{
  type slave;
  masters {{ {MAIN} port {master_port}{keyclause}; }};
  file "example.test.bk";
  {extra}
}};
zone "other.test" {{ type master; file "other.test.db"; }};
"""


class Pair:
    """A master peer and kestrel as its slave, kestrel's port chosen first
    so the master can send it NOTIFY."""

    def __init__(self, base, peer, master_text, journal=True, extra="", options="",
                 notify=True, key=None, body=""):
        self.base = base
        base.mkdir(parents=True, exist_ok=True)
        self.src = base / "src.db"
        self.src.write_text(master_text)
        self.kport = free_port()
        self.peer_cls = KnotPeer if peer == "knotd" else NsdPeer
        kw = {"journal": journal} if peer == "knotd" else {}
        self.key = key
        if key:
            kw["key"] = key
        self.master = self.peer_cls(base / peer, zones={ORIGIN: self.src},
                                    notify=[self.kport] if notify else [], **kw)
        self.kdir = base / "kestrel"
        self.kdir.mkdir()
        (self.kdir / "other.test.db").write_text(
            zone_text(1).replace("example.test.", "other.test."))
        self.extra = extra
        self.options = options
        self.body = body
        self.k = None
        self.start_kestrel()

    def start_kestrel(self):
        self.k = Kestrel(self.kdir, slave_conf(self.master.port, self.extra, self.key) + self.body,
                         port=self.kport,
                         listen6=False, options=self.options)

    def change(self, text):
        """New data at the master, which reloads and notifies."""
        self.src.write_text(text)
        shutil.copy(self.src, self.master.zonefile(ORIGIN))
        if isinstance(self.master, KnotPeer):
            self.master.control("zone-reload", ORIGIN)
        else:
            self.master.stop()
            self.master.start()

    def same_zone(self):
        return axfr_records(MAIN, self.k.port) == records_of_file(self.src)

    def close(self):
        try:
            if self.k is not None:
                self.k.stop()
                sanitizer_clean(self.k.log())
        finally:
            self.master.stop()


@pytest.fixture
def pairs(tmp_path):
    made = []

    def make(peer, text, **kw):
        p = Pair(tmp_path / f"pair{len(made)}", peer, text, **kw)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


@pytest.mark.parametrize("peer", ["knotd", "nsd"])
def test_axfr_at_start_then_notify_and_new_serial(pairs, peer):
    p = pairs(peer, zone_text(1, bulk=200))
    wait_until(lambda: soa_serial(p.k.client) == 1, 60, "the first transfer")
    assert p.same_zone()
    assert "(AXFR): completed" in p.k.log()
    p.change(zone_text(2, bulk=200, extra=["new A 192.0.2.99"]).replace("bulk00007 ",
                                                                         "gone00007 "))
    wait_until(lambda: soa_serial(p.k.client) == 2, 90, "the NOTIFY and the transfer")
    assert p.same_zone()
    assert "received notify for zone 'example.test'" in p.k.log()
    # The saved copy is written (raw by default for slaves).
    wait_until(lambda: (p.kdir / "example.test.bk").exists(), 30, "the saved copy")


@pytest.mark.parametrize("signed", [False, True])
def test_notify_brings_an_ixfr_from_knotd(pairs, signed):
    p = pairs("knotd", zone_text(1, bulk=50), key=KEY if signed else None)
    wait_until(lambda: soa_serial(p.k.client) == 1, 60, "the first transfer")
    for serial in (2, 3):
        p.change(zone_text(serial, bulk=50, extra=[f"s{serial} TXT \"step {serial}\""]))
        wait_until(lambda: soa_serial(p.k.client) == serial, 90, f"serial {serial}")
        assert p.same_zone()
    assert p.k.log().count("(IXFR): completed") >= 2
    # The differences went to the journal.
    assert (p.kdir / "example.test.bk.jnl").exists()


def ixfr_serials(port, serial):
    """The SOA serials of an IXFR answer from `serial`, in order (an
    AXFR-style answer has only the two that frame it)."""
    q = dns.message.make_query(ORIGIN, "IXFR")
    q.authority.append(dns.rrset.from_text(ORIGIN, 0, "IN", "SOA", f". . {serial} 0 0 0 0"))
    r = dns.query.tcp(q, MAIN, port=port, timeout=10, one_rr_per_rrset=True)
    return [rrset[0].serial for rrset in r.answer if rrset.rdtype == dns.rdatatype.SOA]


def test_retransfer_of_unchanged_data_keeps_the_ixfr_history(pairs, tmp_path):
    """With ixfr-from-differences, a whole-zone transfer of the data
    already served has nothing to journal: the journal still continues
    the zone, and the secondaries' IXFR from an older serial is served
    from it."""
    keyfile, name, secret, ctl_port, controls = ctlutil.inet_channel(tmp_path)
    p = pairs("knotd", zone_text(1, bulk=20), extra="ixfr-from-differences yes;",
              body=controls)
    wait_until(lambda: soa_serial(p.k.client) == 1, 60, "the first transfer")
    p.change(zone_text(2, bulk=20, extra=["s2 TXT \"step 2\""]))
    wait_until(lambda: soa_serial(p.k.client) == 2, 90, "serial 2")
    assert ixfr_serials(p.k.port, 1) == [2, 1, 2, 2]

    r = ctlutil.kctl(["retransfer", ORIGIN], keyfile=keyfile, port=ctl_port)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    wait_until(lambda: p.k.log().count("(AXFR): completed") >= 2, 90, "the retransfer")
    assert p.same_zone()
    assert (p.kdir / "example.test.bk.jnl").exists()
    assert ixfr_serials(p.k.port, 1) == [2, 1, 2, 2]

    # The journal goes on from there.
    p.change(zone_text(3, bulk=20, extra=["s2 TXT \"step 2\"", "s3 TXT \"step 3\""]))
    wait_until(lambda: soa_serial(p.k.client) == 3, 90, "serial 3")
    assert ixfr_serials(p.k.port, 1) == [3, 1, 2, 2, 3, 3]


def test_master_without_journal_gets_an_axfr_after_the_ixfr_request(pairs):
    p = pairs("knotd", zone_text(1, bulk=50), journal=False)
    wait_until(lambda: soa_serial(p.k.client) == 1, 60, "the first transfer")
    p.change(zone_text(5, bulk=60))
    wait_until(lambda: soa_serial(p.k.client) == 5, 90, "serial 5")
    assert p.same_zone()


def test_master_restart_and_the_saved_copy_with_the_master_down(pairs):
    p = pairs("knotd", zone_text(1, bulk=20))
    wait_until(lambda: soa_serial(p.k.client) == 1, 60, "the first transfer")
    wait_until(lambda: (p.kdir / "example.test.bk").exists(), 30, "the saved copy")
    p.master.stop()
    shutil.copy(p.src, p.master.zonefile(ORIGIN))
    p.src.write_text(zone_text(4, bulk=20))
    shutil.copy(p.src, p.master.zonefile(ORIGIN))
    p.master.start()
    wait_until(lambda: soa_serial(p.k.client) == 4, 90, "serial 4 after the restart")
    # kestrel restarts while the master is down: the saved copy is served.
    p.master.stop()
    status = p.k.stop()
    sanitizer_clean(p.k.log())
    assert status == 0
    p.start_kestrel()
    wait_until(lambda: soa_serial(p.k.client) == 4, 30, "the saved copy served")
    assert p.same_zone()


def test_expiry_without_a_master_answers_servfail(pairs):
    p = pairs("knotd", zone_text(1, timers="1 1 6 300"),
              options="  min-refresh-time 1;\n  min-retry-time 1;\n")
    wait_until(lambda: soa_serial(p.k.client) == 1, 60, "the first transfer")
    p.master.stop()
    wait_until(lambda: soa_rcode(p.k.client) == dns.rcode.SERVFAIL, 60,
               "expiry")
    assert "expired" in p.k.log()
    # The other zone is still served.
    assert p.k.client.ask("other.test.", "SOA").rcode() == dns.rcode.NOERROR


def notify(port, qname, rdtype="SOA", source=MAIN, serial=None, flags=dns.flags.AA):
    q = dns.message.make_query(qname, rdtype)
    q.flags = flags  # before the opcode, which dnspython keeps in the flags
    q.set_opcode(dns.opcode.NOTIFY)
    if serial is not None:
        q.answer.append(dns.rrset.from_text(qname, 300, "IN", "SOA",
                                            f"ns1.{qname} h.{qname} {serial} 1 1 1 1"))
    return dns.query.udp(q, MAIN, port=port, timeout=5, source=source)


def test_notify_edge_cases(pairs):
    p = pairs("knotd", zone_text(1))
    wait_until(lambda: soa_serial(p.k.client) == 1, 60, "the first transfer")
    port = p.k.port
    cases = [
        # (qname, type, source, serial, rcode)
        ("elsewhere.test.", "SOA", MAIN, None, dns.rcode.NOTAUTH),
        (ORIGIN, "A", MAIN, None, dns.rcode.FORMERR),
        (ORIGIN, "SOA", "127.0.0.7", None, dns.rcode.REFUSED),
        (ORIGIN, "SOA", MAIN, 1, dns.rcode.NOERROR),      # not newer: nothing to do
        ("other.test.", "SOA", MAIN, None, dns.rcode.NOERROR),  # a master zone
    ]
    for qname, rdtype, source, serial, want in cases:
        r = notify(port, qname, rdtype, source, serial)
        assert r.rcode() == want, (qname, rdtype, source)
        assert r.opcode() == dns.opcode.NOTIFY
        assert bool(r.flags & dns.flags.AA) == (want == dns.rcode.NOERROR), (qname, source)
    log = p.k.log()
    assert "notify question section contains no SOA" in log
    assert "received notify for zone 'elsewhere.test': not authoritative" in log
    assert "refused notify from non-master: 127.0.0.7" in log
    assert "zone is up to date" in log


def master_serial(port):
    try:
        r = dns.query.udp(dns.message.make_query(ORIGIN, "SOA"), MAIN, port=port, timeout=2)
    except Exception:
        return None
    return r.answer[0][0].serial if r.rcode() == dns.rcode.NOERROR and r.answer else None


def test_ldns_notify_brings_a_refresh(pairs):
    p = pairs("knotd", zone_text(1), notify=False)
    wait_until(lambda: soa_serial(p.k.client) == 1, 60, "the first transfer")
    # The master changes without telling: ldns-notify tells instead.
    p.src.write_text(zone_text(9))
    shutil.copy(p.src, p.master.zonefile(ORIGIN))
    p.master.control("zone-reload", ORIGIN)
    # The reload ends in the background: a NOTIFY before it finds the
    # master still at serial 1, and rightly refreshes nothing.
    wait_until(lambda: master_serial(p.master.port) == 9, 60, "the master's reload")
    import subprocess
    r = subprocess.run(["ldns-notify", "-z", ORIGIN, "-p", str(p.k.port), "-s", "9", MAIN],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    wait_until(lambda: soa_serial(p.k.client) == 9, 60, "serial 9")
