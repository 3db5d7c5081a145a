"""Idle clients let go of a reloaded zone: every client that answered from
a large zone keeps its database for the next request; when no request
comes after a reload, the old database must still be given back, whether
all zones were loaded again or the zone alone (kctl reload ZONE, which is
no loading pass).  Here no query at all is asked between the reload and
the memory falling back to about where it was before.  The bound in time
is generous (a busy machine)."""
import time
from pathlib import Path

import pytest

from conftest import free_port, sanitizer_clean
from loadmodule import load
from test_reload_memory import big_zone_server, next_serial, pss_kib, serial

ctlutil = load("serve_ctlutil", Path(__file__).resolve().parents[1] / "control" / "ctlutil.py")


@pytest.mark.parametrize("how", ["all zones", "the zone alone"])
def test_memory_falls_back_after_a_reload_without_requests(tmp_path, monkeypatch, how):
    keyfile, keyname, secret = ctlutil.make_key(tmp_path)
    ctl_port = free_port()
    controls = (ctlutil.key_statement(keyname, secret) +
                f'controls {{ inet 127.0.0.1 port {ctl_port} allow {{ 127.0.0.1; }} '
                f'keys {{ "{keyname}"; }}; }};\n')
    k, _, zone = big_zone_server(tmp_path, monkeypatch, 10, controls)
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
        if how == "all zones":
            k.reload()  # waits on the log, asks nothing
        else:
            r = ctlutil.kctl(["reload", "big.bench"], keyfile=keyfile, port=ctl_port)
            assert r.returncode == 0, r.stdout + r.stderr
        k.proc.wait_for(lambda: "loaded serial 2026122602" in k.log(), 120.0,
                        what="the new serial loaded")

        k.proc.wait_for(lambda: pss_kib(k.proc.pid) <= before * 1.10, 120.0,
                        what=f"back within a tenth of its {before} KiB of memory")
        assert serial(k) == 2026122602
    finally:
        k.stop()
    sanitizer_clean(k.log())
