"""recursive-clients: with the limit reached by queries that wait on a
server that never answers, each new query gets SERVFAIL and the oldest
waiting one is cancelled with SERVFAIL too; every query is answered,
nothing leaks and the daemon stops cleanly."""
import time
from concurrent.futures import ThreadPoolExecutor

import dns.rcode

from conftest import Kestrel


def test_oldest_recursing_query_is_cancelled(hierarchy, tmp_path):
    kestrel = Kestrel(tmp_path / "quota", hierarchy.hint,
                      extra_options="  recursive-clients 10;\n")
    try:
        names = [f"q{i}.dead.lab." for i in range(100)]
        started = time.monotonic()
        with ThreadPoolExecutor(100) as pool:
            rcodes = list(pool.map(lambda n: kestrel.query(n, "A", timeout=40.0).rcode(), names))
        assert rcodes == [dns.rcode.SERVFAIL] * 100
        # The cancelled ones did not wait for the resolver's timeout: at
        # most the last ten can have.
        assert time.monotonic() - started < 40
        assert "no more recursive clients (10/0/10)" in kestrel.log()
        # The daemon still resolves.
        assert kestrel.query("www.example.lab.", "A").rcode() == dns.rcode.NOERROR
    finally:
        kestrel.stop()
