"""What the SQLite module makes of table contents an operator did not
expect: TTLs out of range, names whose text is long, the same row many
times.  The table is outside input: none of it may give a wrong answer,
a wrong grant or a record under the wrong name."""
import sqlite3

import dns.name
import dns.query
import dns.rcode
import dns.tsigkeyring
import dns.update
import pytest

from conftest import (MAIN, RECORDS, ZONE, Kestrel, dlz_conf, make_db, rows,
                      sanitizer_clean)

OTHER_ZONE = "other.test"
OTHER_RECORDS = [
    ("@", 3600, "SOA", "ns1.other.test hostmaster.other.test 1 7200 3600 1209600 3600"),
    ("@", 3600, "NS", "ns1.other.test"),
    ("ns1", 3600, "A", "127.0.0.1"),
]
UPD_SECRET = "a2VzdHJlbC1kbHotdXBkYXRlLWtleS1mb3ItdGVzdHM="
OTHER_SECRET = "b3RoZXIta2V5LW5vdC1saXN0ZWQ="
KEYS = (f'key "upd-key" {{ algorithm hmac-sha256; secret "{UPD_SECRET}"; }};\n'
        f'key "other-key" {{ algorithm hmac-sha256; secret "{OTHER_SECRET}"; }};\n')


def serve(tmp_path, zones, writeable=()):
    db = make_db(tmp_path / "records.db", zones, writeable=writeable)
    return Kestrel(tmp_path, KEYS + dlz_conf(db), listen6=False), db


def update(k, zone, keyname, secret, edit):
    u = dns.update.UpdateMessage(zone, keyring=dns.tsigkeyring.from_text({keyname: secret}),
                                 keyname=keyname, keyalgorithm="hmac-sha256")
    edit(u)
    return dns.query.tcp(u, MAIN, port=k.port, timeout=10).rcode()


# A TTL with the top bit set means zero to every receiver; wider values
# must not wrap into some other valid TTL.
@pytest.mark.parametrize("stored,served", [
    (2147483647, 2147483647),
    (2147483648, 0),
    (4294967295, 0),
    (4294967296 + 300, 0),
    (-1, 0),
])
def test_ttls_out_of_range_are_served_as_zero(tmp_path, stored, served):
    k, _ = serve(tmp_path, {ZONE: RECORDS + [("ttl", stored, "A", "192.0.2.9")]})
    try:
        a = k.client.ask(f"ttl.{ZONE}", "A")
        assert a.rcode() == dns.rcode.NOERROR
        assert [rrs.ttl for rrs in a.answer] == [served]
    finally:
        k.stop()
    sanitizer_clean(k.log())
