"""Memory comes back after a reload: a daemon serving a large zone under
a steady load of queries (from many source ports, so every worker's
clients answer) reloads the changed zone; once the new data is answered,
its memory falls back to about where it was before, instead of keeping
the old database's share.  The bound in time is generous (a busy
machine); how fast it happens is the serving benchmark's to measure."""
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import dns.rcode
import pytest

from conftest import Kestrel, sanitizer_clean

GEN = Path(__file__).resolve().parents[3] / "bench" / "serve" / "gen.py"
RECORDS = 300000


def pss_kib(pid):
    text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    return int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))


def serial(k):
    try:
        r = k.client.ask("big.bench", "SOA")
    except Exception:
        return None
    if r.rcode() != dns.rcode.NOERROR or not r.answer:
        return None
    return r.answer[0][0].serial


def big_zone_server(tmp_path, monkeypatch, queries, statements=""):
    """A daemon on the bench's big zone of RECORDS records (and a file of
    `queries` queries beside it), with more top-level statements if given:
    (daemon, zones directory, zone file)."""
    zones = tmp_path / "zones"
    zones.mkdir()
    subprocess.run(["/usr/bin/python3", str(GEN), str(zones), str(RECORDS), str(queries)],
                   check=True, timeout=300, stdout=subprocess.DEVNULL)
    # Under the address sanitizer, freed memory is held back on purpose
    # unless told otherwise.
    monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=0:"
                                       "allocator_release_to_os_interval_ms=100")
    zone = zones / "big.bench.zone"
    k = Kestrel(tmp_path / "run",
                f'zone "big.bench" {{ type master; file "{zone}"; }};\n' + statements,
                listen6=False,
                threads=2)
    return k, zones, zone


def next_serial(zone):
    """The zone file with the next serial, newer than the loaded one."""
    zone.write_text(zone.read_text().replace("2026122601", "2026122602", 1))
    later = time.time() + 5
    os.utime(zone, (later, later))


def test_memory_falls_back_after_a_reload_under_load(tmp_path, monkeypatch):
    if shutil.which("dnsperf") is None:
        pytest.fail("dnsperf is not installed (scripts/setup.sh installs it)")
    k, zones, zone = big_zone_server(tmp_path, monkeypatch, 20000)
    load = None
    try:
        k.proc.wait_for(lambda: serial(k) == 2026122601, 120.0, what="big zone answering")
        load = subprocess.Popen(["dnsperf", "-s", "127.0.0.1", "-p", str(k.port), "-d",
                                 str(zones / "queries"), "-l", "600", "-c", "16", "-T", "1",
                                 "-q", "20", "-Q", "2000"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)
        before = pss_kib(k.proc.pid)

        next_serial(zone)
        k.proc.signal(signal.SIGHUP)
        k.proc.wait_for(lambda: serial(k) == 2026122602, 180.0, what="reloaded zone answering")

        k.proc.wait_for(lambda: pss_kib(k.proc.pid) <= before * 1.10, 120.0,
                        what=f"back within a tenth of its {before} KiB of memory")
    finally:
        if load is not None:
            load.kill()
            load.wait()
        k.stop()
    sanitizer_clean(k.log())
