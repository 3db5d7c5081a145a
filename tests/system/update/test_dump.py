"""A dynamic zone writes its file a while after an update without being
asked (no freeze, sync or shutdown), and then keeps its journal within
max-journal-size; a restart after a kill still serves every update."""
import signal

import dns.rcode
import dns.update

from conftest import ORIGIN, wait_until


def add(m, i):
    u = dns.update.UpdateMessage(ORIGIN)
    u.add(f"bulk{i}", 300, "TXT", f'"update number {i} of the dump test"')
    assert m.send(u).rcode() == dns.rcode.NOERROR


def test_file_written_after_updates_and_journal_kept_small(master):
    m = master(zoneopts="allow-update { 127.0.0.1; }; max-journal-size 2048;")
    zone_file, journal = m.dir / "dyn.db", m.dir / "dyn.db.jnl"
    for i in range(40):
        add(m, i)
    big = journal.stat().st_size
    assert big > 4096
    assert "bulk39" not in zone_file.read_text()
    # The scheduled dump: the file gets the updates, the journal shrinks.
    wait_until(lambda: "bulk39" in zone_file.read_text(), 240, "the zone file written")
    wait_until(lambda: journal.stat().st_size <= 2048 + 1024, 60, "the journal compacted")
    assert m.serial() == 41
    # Nothing lost: after a kill (no flush at shutdown) the restart reads
    # the dumped file and what is left of the journal.
    m.k.proc.signal(signal.SIGKILL)
    m.k.proc.stop()
    m.start()
    assert m.serial() == 41
    assert m.rrset("bulk0." + ORIGIN, "TXT") and m.rrset("bulk39." + ORIGIN, "TXT")
    # The next update goes on from there.
    add(m, 40)
    assert m.serial() == 42
