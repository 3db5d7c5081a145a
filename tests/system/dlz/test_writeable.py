"""Updates to a zone the SQLite module declares writeable: signed by the
key its table lists, the change lands in the table, is served at once and
is there after a restart; anything else is refused and changes nothing."""
import sqlite3
import subprocess

import dns.rcode
import pytest

from conftest import (MAIN, RECORDS, ZONE, Kestrel, dlz_conf, make_db, rows,
                      sanitizer_clean)

SECRET = "a2VzdHJlbC1kbHotdXBkYXRlLWtleS1mb3ItdGVzdHM="
KEY = f'key "upd-key" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n'
OTHER = 'key "other-key" { algorithm hmac-sha256; secret "b3RoZXIta2V5LW5vdC1saXN0ZWQ="; };\n'


def knsupdate(port, script, key=None, wait=None):
    args = ["knsupdate"] + (["-y", key] if key else [])
    if wait is not None:
        # One try for that long: a resent update would be a second one.
        args += ["-r", "0", "-t", str(wait)]
    text = f"server {MAIN} {port}\nzone {ZONE}.\n{script}\nsend\nanswer\n"
    return subprocess.run(args, input=text, capture_output=True, text=True, timeout=60)


def start(tmp_path):
    return Kestrel(tmp_path, KEY + OTHER + dlz_conf(tmp_path / "records.db"), listen6=False)


def serial(k):
    return k.client.ask(ZONE, "SOA").answer[0][0].serial


@pytest.fixture
def served(tmp_path):
    make_db(tmp_path / "records.db", {ZONE: RECORDS}, writeable=[(ZONE, "upd-key")])
    k = start(tmp_path)
    yield k, tmp_path / "records.db"
    k.stop()
    sanitizer_clean(k.log())


def test_signed_update_lands_in_the_table_and_is_served_at_once(served, tmp_path):
    k, db = served
    before = serial(k)
    r = knsupdate(k.port, "update add new.dlz.test. 300 A 192.0.2.200\n"
                          "update delete www.dlz.test. AAAA", key=f"hmac-sha256:upd-key:{SECRET}")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "NOERROR" in r.stdout
    assert rows(db, ZONE, "new") == {("new", 300, "A", "192.0.2.200")}
    assert {row[2] for row in rows(db, ZONE, "www")} == {"A"}
    a = k.client.ask("new.dlz.test", "A")
    assert [rd.to_text() for rrs in a.answer for rd in rrs] == ["192.0.2.200"]
    assert not k.client.ask("www.dlz.test", "AAAA").answer
    assert serial(k) > before

    # A restart reads the same table.
    k.stop()
    k2 = start(tmp_path)
    try:
        a = k2.client.ask("new.dlz.test", "A")
        assert [rd.to_text() for rrs in a.answer for rd in rrs] == ["192.0.2.200"]
    finally:
        k2.stop()
    sanitizer_clean(k2.log())


@pytest.mark.parametrize("key", [None, f"hmac-sha256:other-key:b3RoZXIta2V5LW5vdC1saXN0ZWQ="],
                         ids=["unsigned", "unlisted-key"])
def test_updates_the_table_does_not_allow_are_refused(served, key):
    k, db = served
    before = rows(db, ZONE)
    r = knsupdate(k.port, "update add evil.dlz.test. 300 A 192.0.2.66", key=key)
    assert "REFUSED" in r.stdout + r.stderr
    assert rows(db, ZONE) == before
    assert k.client.ask("evil.dlz.test", "A").rcode() == dns.rcode.NXDOMAIN


def test_a_parent_zones_key_may_not_update_a_zone_below_it(tmp_path):
    child = f"child.{ZONE}"
    records = [("@", 3600, "SOA", f"ns1.{child} hostmaster.{child} 1 7200 3600 1209600 3600"),
               ("@", 3600, "NS", f"ns1.{child}"),
               ("ns1", 3600, "A", "127.0.0.1")]
    db = make_db(tmp_path / "records.db", {ZONE: RECORDS, child: records},
                 writeable=[(ZONE, "upd-key"), (child, "other-key")])
    k = start(tmp_path)
    try:
        def send(key):
            text = f"server {MAIN} {k.port}\nzone {child}.\nupdate add x.{child}. 300 A 192.0.2.5\n"
            return subprocess.run(["knsupdate", "-y", key], input=text + "send\nanswer\n",
                                  capture_output=True, text=True, timeout=60)
        r = send(f"hmac-sha256:upd-key:{SECRET}")
        assert "REFUSED" in r.stdout + r.stderr
        assert rows(db, child, "x") == set()
        # The child's own key.
        r = send("hmac-sha256:other-key:b3RoZXIta2V5LW5vdC1saXN0ZWQ=")
        assert r.returncode == 0, r.stdout + r.stderr
        assert rows(db, child, "x") == {("x", 300, "A", "192.0.2.5")}
    finally:
        k.stop()
    sanitizer_clean(k.log())


def test_an_update_whose_commit_fails_is_servfail_and_leaves_nothing(served):
    k, db = served
    before = rows(db, ZONE)
    # Another program reading the file inside a transaction keeps the
    # module from committing until its busy wait runs out.
    holder = sqlite3.connect(db, isolation_level=None)
    try:
        holder.execute("BEGIN")
        holder.execute("SELECT count(*) FROM records").fetchall()
        r = knsupdate(k.port, "update add locked.dlz.test. 300 A 192.0.2.201",
                      key=f"hmac-sha256:upd-key:{SECRET}", wait=60)
        assert "SERVFAIL" in r.stdout + r.stderr, r.stdout + r.stderr
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert "commit failed" in k.log()
    assert rows(db, ZONE) == before
    assert k.client.ask("locked.dlz.test", "A").rcode() == dns.rcode.NXDOMAIN
    # The module goes on taking updates once the file is free.
    r = knsupdate(k.port, "update add locked.dlz.test. 300 A 192.0.2.201",
                  key=f"hmac-sha256:upd-key:{SECRET}")
    assert "NOERROR" in r.stdout, r.stdout + r.stderr
    assert rows(db, ZONE, "locked") == {("locked", 300, "A", "192.0.2.201")}
