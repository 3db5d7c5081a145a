"""Idle clients let go of a reloaded zone: every client that answered from
a large zone keeps its database for the next request; when no request
comes after a reload, the old database must still be given back.  Here
no query at all is asked between the reload and the memory falling back
to about where it was before.  The bound in time is generous (a busy
machine)."""
import time

from conftest import sanitizer_clean
from test_reload_memory import big_zone_server, next_serial, pss_kib, serial


def test_memory_falls_back_after_a_reload_without_requests(tmp_path, monkeypatch):
    k, _, zone = big_zone_server(tmp_path, monkeypatch, 10)
    try:
        k.proc.wait_for(lambda: serial(k) == 2026122601, 120.0, what="big zone answering")
        # From many source ports, so that each worker's UDP client, and a
        # TCP one, answered from the zone and keeps its database.
        for _ in range(32):
            k.client.ask("h1.big.bench", "A")
        k.client.ask("h2.big.bench", "A", tcp=True)
        time.sleep(1)
        before = pss_kib(k.proc.pid)

        next_serial(zone)
        k.reload()  # waits on the log, asks nothing
        assert "loaded serial 2026122602" in k.log()

        k.proc.wait_for(lambda: pss_kib(k.proc.pid) <= before * 1.10, 120.0,
                        what=f"back within a tenth of its {before} KiB of memory")
        assert serial(k) == 2026122602
    finally:
        k.stop()
    sanitizer_clean(k.log())
