"""kestrel as a master whose secondaries follow it: after the zone file
changes and a reload, ixfr-from-differences journals the difference,
NOTIFY goes to knotd and nsd, and they take it by IXFR; dnspython reads
the difference sequences of an IXFR from the journal."""
import subprocess

import dns.message
import dns.query
import dns.rdatatype
import dns.rrset
import pytest

from conftest import (MAIN, ORIGIN, Kestrel, KnotPeer, NsdPeer, axfr_records, free_port,
                      records_of_file, sanitizer_clean, soa_serial, wait_until, zone_text)


def address_of(client, qname):
    """The first address a server answers for qname, or None."""
    try:
        r = client.ask(qname, "A")
    except Exception:
        return None
    return r.answer[0][0].address if r.answer else None


def master_conf(notify_ports):
    also = " ".join(f"{MAIN} port {p};" for p in notify_ports)
    return f"""zone "example.test" {{
  type master;
  file "example.test.db";
  ixfr-from-differences yes;
  notify explicit;
  also-notify {{ {also} }};
}};
"""


@pytest.fixture
def master_and_secondaries(tmp_path):
    kdir = tmp_path / "kestrel"
    kdir.mkdir()
    zone = kdir / "example.test.db"
    zone.write_text(zone_text(1, bulk=100))
    kport = free_port()
    knot = KnotPeer(tmp_path / "knotd", slave_of={ORIGIN: kport})
    nsd = NsdPeer(tmp_path / "nsd", slave_of={ORIGIN: kport})
    k = Kestrel(kdir, master_conf([knot.port, nsd.port]), port=kport, listen6=False)
    yield k, zone, knot, nsd
    try:
        k.stop()
        sanitizer_clean(k.log())
    finally:
        knot.stop()
        nsd.stop()


def ixfr_messages(port, serial):
    q = dns.message.make_query(ORIGIN, "IXFR")
    q.authority.append(dns.rrset.from_text(ORIGIN, 0, "IN", "SOA", f". . {serial} 0 0 0 0"))
    # One record a rrset: the SOAs of the sequences stay apart, in order.
    return dns.query.tcp(q, MAIN, port=port, timeout=10, one_rr_per_rrset=True)


def test_secondaries_follow_notify_with_ixfr(master_and_secondaries):
    k, zone, knot, nsd = master_and_secondaries
    for s in (knot, nsd):
        wait_until(lambda: soa_serial(s.client) == 1, 90, "the first transfer")
    for serial in (2, 3):
        zone.write_text(zone_text(serial, bulk=100, extra=[f"added{serial} A 192.0.2.{serial}"])
                        .replace(f"bulk0000{serial} ", f"renamed{serial} "))
        k.reload()
        for s in (knot, nsd):
            wait_until(lambda: soa_serial(s.client) == serial, 90, f"serial {serial}")
            assert axfr_records(MAIN, s.port) == records_of_file(zone)
    log = k.log()
    assert "difference 1 -> 2 written to the journal" in log
    assert "difference 2 -> 3 written to the journal" in log
    assert "sending notify to 127.0.0.1" in log
    # The secondaries took the changes by IXFR from the journal.
    assert "IXFR started" in log


def test_ixfr_from_the_journal_gives_the_difference_sequences(master_and_secondaries):
    k, zone, _, _ = master_and_secondaries
    zone.write_text(zone_text(2, bulk=100, extra=["added A 192.0.2.2"])
                    .replace("bulk00001 ", "renamed "))
    k.reload()
    wait_until(lambda: soa_serial(k.client) == 2, 30, "the reload")
    zone.write_text(zone_text(3, bulk=100, extra=["added A 192.0.2.3"])
                    .replace("bulk00001 ", "renamed "))
    k.reload()
    wait_until(lambda: soa_serial(k.client) == 3, 30, "the reload")
    r = ixfr_messages(k.port, 1)
    recs = [(x.name.to_text(), x.rdtype, x[0].to_text()) for x in r.answer for _ in x]
    soas = [i for i, rec in enumerate(recs) if rec[1] == dns.rdatatype.SOA]
    serials = [int(recs[i][2].split()[2]) for i in soas]
    # SOA 3, then (SOA 1, deletions, SOA 2, additions), (SOA 2, ..., SOA 3, ...), SOA 3.
    assert serials == [3, 1, 2, 2, 3, 3]
    body = recs[soas[1]:soas[-1]]
    assert ("bulk00001.example.test.", dns.rdatatype.TXT) in {(n, t) for n, t, _ in body}
    assert any(n == "added.example.test." and d == "192.0.2.2" for n, _, d in body)
    assert any(n == "added.example.test." and d == "192.0.2.3" for n, _, d in body)
    # From serial 2 only the second sequence.
    r = ixfr_messages(k.port, 2)
    serials = [x[0].serial for x in r.answer if x.rdtype == dns.rdatatype.SOA for _ in x]
    assert serials == [3, 2, 3, 3]
    # kdig reads the same sequences.
    out = subprocess.run(["kdig", f"@{MAIN}", "-p", str(k.port), ORIGIN, "IXFR=1", "+noall",
                          "+answer"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    soa_lines = [ln.split() for ln in out.stdout.splitlines() if "\tSOA\t" in ln]
    assert [int(f[6]) for f in soa_lines] == [3, 1, 2, 2, 3, 3]


def test_concurrent_ixfrs_from_the_journal(master_and_secondaries):
    """IXFRs on several workers at once read the zone's journal name
    together (it once changed under them)."""
    import threading
    k, zone, _, _ = master_and_secondaries
    zone.write_text(zone_text(2, bulk=100, extra=["added A 192.0.2.2"]))
    k.reload()
    wait_until(lambda: soa_serial(k.client) == 2, 30, "the reload")
    results = []

    def one():
        r = ixfr_messages(k.port, 1)
        results.append([x[0].serial for x in r.answer if x.rdtype == dns.rdatatype.SOA])
    threads = [threading.Thread(target=one) for _ in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [[2, 1, 2, 2]] * 24


@pytest.mark.parametrize("peer", ["knotd", "nsd"])
def test_updates_are_followed_by_notify_and_ixfr(tmp_path, peer):
    import dns.rcode
    import dns.update
    kdir = tmp_path / "kestrel"
    kdir.mkdir()
    (kdir / "example.test.db").write_text(zone_text(1, bulk=20))
    kport = free_port()
    cls = KnotPeer if peer == "knotd" else NsdPeer
    sec = cls(tmp_path / peer, slave_of={ORIGIN: kport})
    body = (f'zone "example.test" {{ type master; file "example.test.db"; '
            f'allow-update {{ {MAIN}; }}; notify explicit; '
            f'also-notify {{ {MAIN} port {sec.port}; }}; }};')
    k = Kestrel(kdir, body, port=kport, listen6=False)
    try:
        wait_until(lambda: soa_serial(sec.client) == 1, 90, "the first transfer")
        for serial, name in ((2, "fresh"), (3, "fresher")):
            u = dns.update.UpdateMessage(ORIGIN)
            u.add(name, 300, "A", f"192.0.2.{200 + serial}")
            assert dns.query.tcp(u, MAIN, port=k.port, timeout=10).rcode() == dns.rcode.NOERROR
            wait_until(lambda: soa_serial(sec.client) == serial, 90,
                       f"the NOTIFY after update {serial}")
            # A secondary that reloads by starting new server processes may
            # answer from the old one for a moment after the new serial is
            # first seen: wait for the record rather than ask once.
            wait_until(lambda: address_of(sec.client, f"{name}.{ORIGIN}")
                       == f"192.0.2.{200 + serial}", 30, f"{name} at the secondary")
        # Each update went by IXFR from the journal, not by a whole zone.
        assert k.log().count("IXFR started") >= 2, k.log()[-3000:]
        assert axfr_records(MAIN, sec.port) == axfr_records(MAIN, k.port)
    finally:
        try:
            k.stop()
            sanitizer_clean(k.log())
        finally:
            sec.stop()
