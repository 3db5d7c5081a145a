"""Zones across a reload: one whose file did not change is kept as it was
(not loaded again), one whose file changed is loaded again, a new zone is
loaded and a zone taken out of the configuration is no longer served."""
import os
import re
import time

import dns.rcode
import pytest

from conftest import Kestrel, compile_raw, sanitizer_clean, texts


def zone_text(origin, serial, address):
    return (f"$ORIGIN {origin}.\n$TTL 300\n"
            f"@\tIN SOA\tns admin {serial} 3600 600 86400 300\n"
            "\tNS\tns\nns\tA\t192.0.2.1\n"
            f"www\tA\t{address}\n")


def zones_conf(names):
    body = ""
    for n in names:
        if n == "raw.test":
            body += f'zone "{n}" {{ type master; file "{n}.raw"; masterfile-format raw; }};\n'
        else:
            body += f'zone "{n}" {{ type master; file "{n}.db"; }};\n'
    return body


def loads(log, origin):
    return len(re.findall(rf"zone {re.escape(origin)}/IN\S*: loaded serial ", log))


@pytest.fixture
def reloading(tmp_path):
    for name, serial, addr in [("keep.test", 1, "192.0.2.10"), ("change.test", 1, "192.0.2.20"),
                               ("drop.test", 1, "192.0.2.30"), ("new.test", 1, "192.0.2.40"),
                               ("raw.test", 1, "192.0.2.50")]:
        (tmp_path / f"{name}.db").write_text(zone_text(name, serial, addr))
    compile_raw(tmp_path, "raw.test", "raw.test.db", "raw.test.raw")
    k = Kestrel(tmp_path / "run", zones_conf(["keep.test", "change.test", "drop.test",
                                              "raw.test"]).replace('file "', f'file "{tmp_path}/'))
    yield k, tmp_path
    k.stop()


def change_and_reload(k, d):
    """A new serial and address for change.test (its file clearly newer),
    drop.test out and new.test in; then the reload."""
    changed = d / "change.test.db"
    changed.write_text(zone_text("change.test", 2, "192.0.2.21"))
    later = time.time() + 5
    os.utime(changed, (later, later))
    k.write_conf(zones_conf(["keep.test", "change.test", "new.test", "raw.test"])
                 .replace('file "', f'file "{d}/'))
    k.reload()


def test_zones_are_reused_or_reloaded_by_their_files(reloading):
    k, d = reloading
    log = k.log()
    for origin in ("keep.test", "change.test", "drop.test", "raw.test"):
        assert loads(log, origin) == 1, log[-3000:]
    change_and_reload(k, d)
    log = k.log()
    assert loads(log, "change.test") == 2
    assert loads(log, "new.test") == 1
    # Unchanged files: the zones of the last load were kept as they were.
    assert loads(log, "keep.test") == 1
    assert loads(log, "raw.test") == 1
    assert k.stop() == 0
    sanitizer_clean(k.log())


def test_answers_follow_the_reload(reloading):
    k, d = reloading
    ask = k.client.ask
    assert texts(ask("www.change.test", "A").answer[0]) == {"192.0.2.20"}
    assert texts(ask("www.drop.test", "A").answer[0]) == {"192.0.2.30"}
    change_and_reload(k, d)
    assert texts(ask("www.change.test", "A").answer[0]) == {"192.0.2.21"}
    assert ask("change.test", "SOA").answer[0][0].serial == 2
    assert texts(ask("www.new.test", "A").answer[0]) == {"192.0.2.40"}
    assert texts(ask("www.keep.test", "A").answer[0]) == {"192.0.2.10"}
    assert texts(ask("www.raw.test", "A").answer[0]) == {"192.0.2.50"}
    r = ask("www.drop.test", "A")
    assert r.rcode() == dns.rcode.REFUSED and r.answer == []
