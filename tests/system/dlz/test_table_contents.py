"""What the SQLite module makes of table contents an operator did not
expect: TTLs out of range, names whose text is long or holds escaped dots, the same row many
times.  The table is outside input: none of it may give a wrong answer,
a wrong grant or a record under the wrong name."""
import sqlite3

import dns.message
import dns.name
import dns.rdata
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


def long_prefix(length):
    """Labels whose text (escaped bytes) is exactly `length` characters."""
    labels = [b"\x00" * 60]  # 240 characters of text
    rest = length - 240 - 1
    assert rest > 0
    labels.append(b"a" * rest)
    name = dns.name.Name(labels)
    assert len(name.to_text()) == length
    return labels


def test_long_names_are_neither_cut_nor_granted_by_another_zone(tmp_path):
    # upd-key may change dlz.test only; other-key other.test.
    k, db = serve(tmp_path, {ZONE: RECORDS, OTHER_ZONE: OTHER_RECORDS},
                  writeable=[(ZONE, "upd-key"), (OTHER_ZONE, "other-key")])
    try:
        # A name of other.test whose first 255 characters end in
        # ".dlz.test": only its own zone's signer may change it.
        prefix = long_prefix(255 - len(ZONE) - 1)
        sneaky = dns.name.Name(prefix + ZONE.split(".") + OTHER_ZONE.split(".") + [b""])
        rc = update(k, OTHER_ZONE, "upd-key", UPD_SECRET,
                    lambda u: u.add(sneaky, 300, "A", "192.0.2.66"))
        assert rc == dns.rcode.REFUSED
        assert {r[0] for r in rows(db, OTHER_ZONE)} == {"@", "ns1"}

        # The zone's own signer: the record lands under its whole name.
        prefix = long_prefix(255 - len(OTHER_ZONE) - 1)
        owner = dns.name.Name(prefix + OTHER_ZONE.split(".") + OTHER_ZONE.split(".") + [b""])
        rc = update(k, OTHER_ZONE, "other-key", OTHER_SECRET,
                    lambda u: u.add(owner, 300, "A", "192.0.2.67"))
        assert rc == dns.rcode.NOERROR
        relative = owner.relativize(dns.name.from_text(OTHER_ZONE)).to_text()
        assert rows(db, OTHER_ZONE, relative) == {(relative, 300, "A", "192.0.2.67")}
        a = k.client.ask(owner, "A")
        assert [rd.to_text() for rrs in a.answer for rd in rrs] == ["192.0.2.67"]
    finally:
        k.stop()
    sanitizer_clean(k.log())


def test_deleting_a_record_removes_every_copy_of_its_row(tmp_path):
    copies = [("dup", 3600, "A", "192.0.2.44")] * 100
    k, db = serve(tmp_path, {ZONE: RECORDS + copies}, writeable=[(ZONE, "upd-key")])
    try:
        rc = update(k, ZONE, "upd-key", UPD_SECRET,
                    lambda u: u.delete(f"dup.{ZONE}.", "A", "192.0.2.44"))
        assert rc == dns.rcode.NOERROR
        assert rows(db, ZONE, "dup") == set()
        con = sqlite3.connect(db)
        try:
            left = con.execute("SELECT count(*) FROM records WHERE name = 'dup'").fetchone()[0]
        finally:
            con.close()
        assert left == 0
        assert k.client.ask(f"dup.{ZONE}", "A").rcode() == dns.rcode.NXDOMAIN
    finally:
        k.stop()
    sanitizer_clean(k.log())


def test_records_a_zone_cannot_hold_together_are_named_in_the_log(tmp_path):
    k, _ = serve(tmp_path, {ZONE: RECORDS + [("www", 3600, "CNAME", "mail.dlz.test")]})
    try:
        assert k.client.ask(f"www.{ZONE}", "A").rcode() == dns.rcode.SERVFAIL
        assert k.client.ask(f"mail.{ZONE}", "A").rcode() == dns.rcode.NOERROR
        k.proc.wait_for(lambda: f"the records given for 'www.{ZONE}' cannot be served"
                        in k.log(), 30, what="the log line")
    finally:
        k.stop()
    sanitizer_clean(k.log())


# A dot escaped inside a label joins, never splits: "a\.b" is one label,
# with no parent "b" of its own.
def test_names_with_escaped_dots_are_single_labels(tmp_path):
    k, _ = serve(tmp_path, {ZONE: RECORDS + [("x\\.y", 3600, "A", "192.0.2.31"),
                                             ("p\\046q", 3600, "A", "192.0.2.32")]})
    try:
        a = k.client.ask(dns.name.from_text(f"x\\.y.{ZONE}"), "A")
        assert [rd.to_text() for rrs in a.answer for rd in rrs] == ["192.0.2.31"]
        for absent in (f"y.{ZONE}", f"q.{ZONE}"):
            assert k.client.ask(absent, "A").rcode() == dns.rcode.NXDOMAIN, absent
    finally:
        k.stop()
    sanitizer_clean(k.log())


def test_a_child_zones_key_may_not_write_a_name_of_its_parent(tmp_path):
    child = f"child.{ZONE}"
    child_records = [("@", 3600, "SOA", f"ns1.{child} hostmaster.{child} 1 7200 3600 1209600 3600"),
                     ("@", 3600, "NS", f"ns1.{child}"), ("ns1", 3600, "A", "127.0.0.1")]
    k, db = serve(tmp_path, {ZONE: RECORDS, child: child_records},
                  writeable=[(ZONE, "upd-key"), (child, "other-key")])
    try:
        # One label "a.child" of the parent zone, not a name of the child.
        owner = dns.name.from_text(f"a\\.child.{ZONE}")
        add = lambda u: u.add(owner, 300, "A", "192.0.2.66")  # noqa: E731
        assert update(k, ZONE, "other-key", OTHER_SECRET, add) == dns.rcode.REFUSED
        assert rows(db, ZONE, "a\\.child") == set()
        assert update(k, ZONE, "upd-key", UPD_SECRET, add) == dns.rcode.NOERROR
        assert rows(db, ZONE, "a\\.child") == {("a\\.child", 300, "A", "192.0.2.66")}
    finally:
        k.stop()
    sanitizer_clean(k.log())


# Words of record text as long as a zone file may have them.
LONG_WORDS = [
    ("dkim", "TXT", '"v=DKIM1; k=rsa; p=' + "A" * 200 + '"'),
    ("escaped", "TXT", '"' + "\\255" * 255 + '"'),
    ("long-alias", "CNAME", ".".join(["l" * 63] * 3) + ".example"),
    ("_443._tcp.www", "TLSA", "3 1 2 " + "ab" * 64),
]


@pytest.mark.parametrize("name,rtype,data", LONG_WORDS, ids=[w[0] for w in LONG_WORDS])
def test_records_with_long_words_are_served(tmp_path, name, rtype, data):
    k, _ = serve(tmp_path, {ZONE: RECORDS + [(name, 3600, rtype, data)]})
    try:
        a = dns.query.tcp(dns.message.make_query(f"{name}.{ZONE}", rtype), MAIN, port=k.port,
                          timeout=10)
        assert a.rcode() == dns.rcode.NOERROR
        expected = dns.rdata.from_text("IN", rtype, data, origin=dns.name.root,
                                     relativize=False)
        assert [rd for rrs in a.answer for rd in rrs] == [expected]
    finally:
        k.stop()
    sanitizer_clean(k.log())


def test_records_whose_text_is_long_are_stored_and_removed_exactly(tmp_path):
    import dns.rdataclass
    import dns.rdatatype
    from dns.rdtypes.ANY.TXT import TXT
    k, db = serve(tmp_path, {ZONE: RECORDS}, writeable=[(ZONE, "upd-key")])
    try:
        # Bytes that take four characters each as text: about 80,000.
        strings = [b"\xff" * 255] * 79
        one, two = (TXT(dns.rdataclass.IN, dns.rdatatype.TXT, strings + [end])
                    for end in (b"one", b"two"))
        assert update(k, ZONE, "upd-key", UPD_SECRET,
                      lambda u: (u.add("long", 300, one), u.add("long", 300, two))) \
            == dns.rcode.NOERROR
        assert len(rows(db, ZONE, "long")) == 2
        a = dns.query.tcp(dns.message.make_query(f"long.{ZONE}", "TXT"), MAIN, port=k.port,
                          timeout=10)
        assert sorted(rd.strings[-1] for rrs in a.answer for rd in rrs) == [b"one", b"two"]
        # Two records alike but for their end: removing one leaves the other.
        assert update(k, ZONE, "upd-key", UPD_SECRET, lambda u: u.delete("long", one)) \
            == dns.rcode.NOERROR
        a = dns.query.tcp(dns.message.make_query(f"long.{ZONE}", "TXT"), MAIN, port=k.port,
                          timeout=10)
        assert [rd.strings[-1] for rrs in a.answer for rd in rrs] == [b"two"]
    finally:
        k.stop()
    sanitizer_clean(k.log())
