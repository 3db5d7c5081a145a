"""A master's journal stays within max-journal-size while reloads add to
it (ixfr-from-differences): the oldest differences go, an IXFR from a
serial still in the journal gives the sequences from there, and one from
a serial that went gets the whole zone AXFR-style."""
import os
import time

import dns.message
import dns.query
import dns.rdatatype
import dns.rrset

from conftest import (MAIN, ORIGIN, Kestrel, axfr_records, free_port, records_of_file,
                      sanitizer_clean, soa_serial, wait_until, zone_text)

# Room for the journal's header and about three differences.
LIMIT = 3072


def ixfr_records(port, serial):
    q = dns.message.make_query(ORIGIN, "IXFR")
    q.authority.append(dns.rrset.from_text(ORIGIN, 0, "IN", "SOA", f". . {serial} 0 0 0 0"))
    r = dns.query.tcp(q, MAIN, port=port, timeout=10, one_rr_per_rrset=True)
    return [(rrset.rdtype, rrset[0].serial if rrset.rdtype == dns.rdatatype.SOA else None)
            for rrset in r.answer]


def test_journal_kept_within_its_size(tmp_path):
    kdir = tmp_path / "kestrel"
    kdir.mkdir()
    zone = kdir / "example.test.db"
    zone.write_text(zone_text(1, bulk=30))
    k = Kestrel(kdir, f"""zone "example.test" {{
  type master;
  file "example.test.db";
  ixfr-from-differences yes;
  max-journal-size {LIMIT};
  notify no;
}};
""", port=free_port(), listen6=False)
    try:
        journal = kdir / "example.test.db.jnl"
        last = 14
        for serial in range(2, last + 1):
            zone.write_text(zone_text(serial, bulk=30,
                                      extra=[f"step{serial} TXT \"{'s' * 150}\""]))
            # A newer file time each step, whatever the clock's resolution.
            stamp = time.time() + serial
            os.utime(zone, (stamp, stamp))
            k.reload()
            wait_until(lambda: soa_serial(k.client) == serial, 30, f"serial {serial}")
            wait_until(lambda: journal.stat().st_size <= LIMIT, 30, f"the journal at {serial}")
        assert axfr_records(MAIN, k.port) == records_of_file(zone)

        # The last two differences are still there: 12 -> 13 -> 14.
        soa = dns.rdatatype.SOA
        recent = ixfr_records(k.port, last - 2)
        assert recent[0] == (soa, last) and recent[-1] == (soa, last)
        assert [s for t, s in recent if t == soa] == [last, 12, 13, 13, 14, last]
        # The first ones are gone: the whole zone, framed by the SOA.
        old = ixfr_records(k.port, 2)
        assert old[0] == (soa, last) and old[-1] == (soa, last)
        assert old[1][0] != soa
        assert len(old) == len(records_of_file(zone)) + 1
        log = k.log()
        assert "difference 13 -> 14 written to the journal" in log
        assert "AXFR-style IXFR started" in log
        assert "compaction failed" not in log
    finally:
        k.stop()
        sanitizer_clean(k.log())
