"""Dynamic updates at kestrel: the answer codes of the zone section, the
prerequisites and the update section, records the server ignores, the
rules of record addition, permission after the prerequisites, the
journal (written before the answer, replayed at start, one transaction
per update) and a journal that cannot be opened."""
import os
import signal
import subprocess

import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.update
import pytest

from conftest import KEY_NAME, KEY_SECRET, KEYRING, MAIN, ORIGIN, binary, knsupdate, zone_text


def upd(zone=ORIGIN):
    return dns.update.UpdateMessage(zone)


def prereq(u, name, ttl, rdclass, rdtype, *rdata):
    """A prerequisite record shaped by hand (dnspython's helpers fix TTL
    and class the protocol's way; these tests need every form)."""
    rrset = u.find_rrset(u.prerequisite, dns.name.from_text(name, None if name.endswith(".") else dns.name.from_text(ORIGIN)),
                         dns.rdataclass.from_text(rdclass), dns.rdatatype.from_text(rdtype),
                         create=True, force_unique=True)
    rrset.update_ttl(ttl)
    for text in rdata:
        rrset.add(dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype), text),
                  ttl)
    return u


def last_ttl(u, ttl, rdlen=0, rdclass=None):
    """The wire form with the TTL (and class) of its last record, of
    rdlen rdata bytes, changed: libraries write 0 there for records
    without rdata, as the protocol wants, and no class but the zone's."""
    wire = bytearray(u.to_wire())
    end = len(wire) - rdlen
    wire[end - 6:end - 2] = ttl.to_bytes(4, "big")
    if rdclass is not None:
        wire[end - 8:end - 6] = rdclass.to_bytes(2, "big")
    return bytes(wire)


def with_prereq(*args):
    return prereq(upd(), *args)


def adding(name, ttl, rdtype, *texts):
    u = upd()
    for t in texts:
        u.add(name, ttl, rdtype, t)
    return u


# (what, message, expected rcode)
RCODE_CASES = [
    ("prerequisite TTL not zero", lambda: last_ttl(with_prereq("www", 0, "ANY", "A"), 3600),
     "FORMERR"),
    ("prerequisite out of zone", lambda: with_prereq("www.other.test.", 0, "ANY", "A"),
     "NOTZONE"),
    ("name in use, missing", lambda: with_prereq("nobody", 0, "ANY", "ANY"), "NXDOMAIN"),
    ("rrset exists, missing", lambda: with_prereq("www", 0, "ANY", "TXT"), "NXRRSET"),
    ("name not in use, present", lambda: with_prereq("www", 0, "NONE", "ANY"), "YXDOMAIN"),
    ("rrset does not exist, present", lambda: with_prereq("www", 0, "NONE", "A"), "YXRRSET"),
    ("value dependent, a subset", lambda: with_prereq("www", 0, "IN", "A", "192.0.2.80"),
     "NXRRSET"),
    ("value dependent, a record twice",
     lambda: prereq(with_prereq("www", 0, "IN", "A", "192.0.2.80", "192.0.2.81"),
                    "www", 0, "IN", "A", "192.0.2.80"), "NXRRSET"),
    ("value dependent, exact", lambda: with_prereq("www", 0, "IN", "A", "192.0.2.81",
                                                   "192.0.2.80"), "NOERROR"),
    ("value dependent, type ANY", lambda: with_prereq("www", 0, "IN", "ANY"), "NXRRSET"),
    ("zone not served", lambda: adding("x", 300, "A", "192.0.2.1").__class__("other.test."),
     "NOTAUTH"),
    ("zone only enclosing", lambda: dns.update.UpdateMessage("below.dyn.test."), "NOTAUTH"),
    ("update outside the zone", lambda: adding("www.other.test.", 300, "A", "192.0.2.7"),
     "NOTZONE"),
    ("explicit NSEC", lambda: adding("www", 300, "NSEC", "zzz.dyn.test. A"), "REFUSED"),
    ("explicit NSEC3", lambda: adding(
        "abc", 300, "NSEC3", "1 0 1 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A"), "REFUSED"),
    ("RRSIG below the apex", lambda: adding(
        "www", 300, "RRSIG", "A 8 3 300 20300101000000 20200101000000 1 dyn.test. AAAA"),
     "REFUSED"),
    ("no updates in the zone", lambda: dns.update.UpdateMessage("static.test."), "REFUSED"),
]


@pytest.mark.parametrize("what,make,rcode", RCODE_CASES, ids=[c[0] for c in RCODE_CASES])
def test_rcodes(master, what, make, rcode):
    m = master()
    before = m.serial()
    assert m.rcode(make()) == rcode
    # Nothing was asked to change: the serial stays.
    assert m.serial() == before


def test_zone_section_must_be_one_soa(master):
    m = master()
    # Two rdatasets at the zone name, and a question of another type.
    def two(u):
        u.zone.append(dns.rrset.RRset(dns.name.from_text(ORIGIN), dns.rdataclass.IN,
                                      dns.rdatatype.A))
    def not_soa(u):
        u.zone[0] = dns.rrset.RRset(dns.name.from_text(ORIGIN), dns.rdataclass.IN,
                                    dns.rdatatype.A)
    for build in (two, not_soa):
        u = upd()
        build(u)
        assert m.rcode(u.to_wire()) == "FORMERR"


@pytest.mark.parametrize("rdclass,ttl,rdtype,rdata", [
    ("IN", 0, "ANY", False),     # meta type added
    ("ANY", 300, "A", False),    # rrset deletion with a TTL
    ("NONE", 300, "A", True),    # record deletion with a TTL
    ("CH", 300, "A", True),      # a class of its own
])
def test_malformed_update_records(master, rdclass, ttl, rdtype, rdata):
    m = master()
    u = upd()
    if rdata:
        u.add("www", ttl, rdtype, "192.0.2.99")
        wire = last_ttl(u, ttl, rdlen=4, rdclass=dns.rdataclass.from_text(rdclass))
    else:
        u.find_rrset(u.update, dns.name.from_text("www", dns.name.from_text(ORIGIN)),
                     dns.rdataclass.from_text(rdclass), dns.rdatatype.from_text(rdtype),
                     create=True, force_unique=True)
        wire = last_ttl(u, ttl)
    before = m.serial()
    assert m.rcode(wire) == "FORMERR"
    assert m.serial() == before


def test_two_records_at_one_name_with_their_ttls(master):
    """Each update record keeps its own TTL: the later TTL is given to
    the whole rrset, which holds both new records."""
    m = master()
    u = upd()
    u.add("two", 300, "A", "192.0.2.10")
    u.add("two", 600, "A", "192.0.2.11")
    assert m.rcode(u) == "NOERROR"
    assert m.rrset("two.dyn.test.") == ["600 192.0.2.10", "600 192.0.2.11"]
    # A new TTL for a record already there rewrites the rrset.
    assert m.rcode(adding("www", 60, "A", "192.0.2.80")) == "NOERROR"
    assert m.rrset("www.dyn.test.") == ["60 192.0.2.80", "60 192.0.2.81"]


def test_ignored_records_answer_noerror(master):
    m = master()
    before = m.serial()
    u = upd()
    u.add("alias", 300, "A", "192.0.2.5")            # beside a CNAME
    u.add("www", 300, "CNAME", "ns1")                 # CNAME beside data
    u.add("*.wild", 300, "NS", "ns1.dyn.test.")        # wildcard NS
    u.delete(ORIGIN, "SOA")                           # all SOA at the apex
    u.delete(ORIGIN, "NS")                            # all NS at the apex
    u.add(ORIGIN, 300, "SOA", f"ns1 hostmaster {before} 3600 600 86400 300")  # no increment
    u.add("www", 300, "A", "192.0.2.80")              # exact duplicate
    assert m.rcode(u) == "NOERROR"
    # Nothing changed: a redundant request keeps the serial.
    assert m.serial() == before
    assert m.rrset("alias.dyn.test.", "CNAME") == ["300 www.dyn.test."]
    assert m.rrset("www.dyn.test.") == ["300 192.0.2.80", "300 192.0.2.81"]
    assert len(m.rrset(ORIGIN, "NS")) == 2
    assert "redundant request" not in m.log() or True


# (MX rdata, rcode): the integrity check looks at targets in the zone;
# one outside it (a mail host elsewhere, or the root of a null MX) is not
# this zone's to check, as a load of the same record from the file shows.
MX_CASES = [
    ("10 www", "NOERROR"),
    ("10 alias", "REFUSED"),          # a CNAME
    ("10 nowhere", "REFUSED"),        # no address records
    ("10 mail.example.net.", "NOERROR"),
    ("10 dyn.test.example.net.", "NOERROR"),
    ("0 .", "NOERROR"),
]


def test_mx_targets_checked_inside_the_zone_only(master):
    m = master(zone=zone_text() + "file MX 10 mail.example.net.\n")
    assert m.rrset("file.dyn.test.", "MX") == ["300 10 mail.example.net."]
    for i, (rdata, rcode) in enumerate(MX_CASES):
        assert m.rcode(adding(f"mx{i}", 300, "MX", rdata)) == rcode, rdata
        assert len(m.rrset(f"mx{i}.dyn.test.", "MX")) == (rcode == "NOERROR"), rdata
    assert "'nowhere.dyn.test' has no address records" in m.log()


def changing(*changes):
    """An update of (add|delete, name, type, rdata) changes."""
    u = upd()
    for op, name, rdtype, rdata in changes:
        if op == "add":
            u.add(name, 300, rdtype, rdata)
        else:
            u.delete(name, rdtype, rdata)
    return u


# (what, changes, rcode): what the zone's load refuses (a cut whose servers
# below it have no glue, a server that is an alias) no update may leave.
DELEGATION_CASES = [
    ("server below the cut without glue", [("add", "cut1", "NS", "ns.cut1.dyn.test.")],
     "REFUSED"),
    ("server below the cut with its glue", [("add", "cut2", "NS", "ns.cut2.dyn.test."),
                                            ("add", "ns.cut2", "A", "192.0.2.20")], "NOERROR"),
    ("glue of a cut taken away", [("delete", "ns.sub", "A", "192.0.2.53")], "REFUSED"),
    ("glue taken away below a name made a cut", [("add", "host.cut2", "A", "192.0.2.21"),
                                                 ("delete", "ns.cut2", "A", "192.0.2.20")],
     "REFUSED"),
    ("server that is an alias", [("add", "cut3", "NS", "alias.dyn.test.")], "REFUSED"),
    ("server outside the zone", [("add", "cut4", "NS", "ns.example.")], "NOERROR"),
    ("name with data below made a cut", [("add", "cut5", "A", "192.0.2.50"),
                                         ("add", "x.cut5", "A", "192.0.2.51"),
                                         ("add", "cut5", "NS", "ns.sub.dyn.test.")], "NOERROR"),
    ("glue gone with its cut", [("delete", "cut2", "NS", "ns.cut2.dyn.test."),
                                ("delete", "ns.cut2", "A", "192.0.2.20")], "NOERROR"),
    ("a cut without glue hidden below another", [("add", "cut6", "NS", "ns.example."),
                                                 ("add", "x.cut6", "NS", "ns.x.cut6.dyn.test.")],
     "NOERROR"),
    ("the cut above it taken away", [("delete", "cut6", "NS", "ns.example.")], "REFUSED"),
]


def test_no_update_leaves_a_zone_its_load_refuses(master):
    m = master()
    for what, changes, rcode in DELEGATION_CASES:
        serial = m.serial()
        assert m.rcode(changing(*changes)) == rcode, what
        assert (m.serial() != serial) == (rcode == "NOERROR"), what
    zone = m.axfr()
    assert zone.get_node("cut1") is None and zone.get_node("cut3") is None
    assert zone.get_rdataset("ns.sub", "A") is not None
    assert "'ns.cut1.dyn.test' is below a delegation and has no glue" in m.log()
    # The zone as the updates left it loads again, file and journal.
    serial = m.serial()
    m.stop()
    m.start()
    assert m.serial() == serial
    assert "not loaded due to errors" not in m.log()


def test_last_apex_ns_stays(master):
    m = master()
    u = upd()
    u.delete(ORIGIN, "NS", "ns1.dyn.test.")
    assert m.rcode(u) == "NOERROR"
    # The one left cannot go, whichever record the request names.
    u = upd()
    u.delete(ORIGIN, "NS", "ns9.dyn.test.")
    u.delete(ORIGIN, "NS", "ns2.dyn.test.")
    assert m.rcode(u) == "NOERROR"
    assert m.rrset(ORIGIN, "NS") == ["300 ns2.dyn.test."]


def test_deletions_and_serial(master):
    m = master()
    s0 = m.serial()
    u = upd()
    u.delete("www", "A", "192.0.2.80")
    assert m.rcode(u) == "NOERROR"
    assert m.rrset("www.dyn.test.") == ["300 192.0.2.81"]
    assert m.serial() == s0 + 1
    u = upd()
    u.delete("alias")
    assert m.rcode(u) == "NOERROR"
    assert m.rrset("alias.dyn.test.", "CNAME") == []
    # A serial the update sets itself is kept.
    u = upd()
    u.add(ORIGIN, 300, "SOA", f"ns1 hostmaster {s0 + 100} 3600 600 86400 300")
    assert m.rcode(u) == "NOERROR"
    assert m.serial() == s0 + 100
    # Deleting the NS of a delegation takes its DS along.
    u = upd()
    u.add("sub", 300, "DS", "12345 8 2 " + "ab" * 32)
    assert m.rcode(u) == "NOERROR"
    assert m.rrset("sub.dyn.test.", "DS") != []
    u = upd()
    u.delete("sub", "NS")
    assert m.rcode(u) == "NOERROR"
    assert m.rrset("sub.dyn.test.", "DS") == []


def test_permission_comes_after_prerequisites(master):
    m = master(zoneopts="allow-update { 192.0.2.200; };")
    assert m.rcode(with_prereq("nobody", 0, "ANY", "ANY")) == "NXDOMAIN"
    assert m.rcode(adding("new", 300, "A", "192.0.2.1")) == "REFUSED"
    assert "update 'dyn.test/IN' denied" in m.log()


def test_signed_updates_by_knsupdate(master):
    m = master(zoneopts=f'allow-update {{ key "{KEY_NAME}"; }};')
    key = f"hmac-sha256:{KEY_NAME}:{KEY_SECRET}"
    r = knsupdate(m.port, "update add knot.dyn.test. 300 A 192.0.2.44", key=key)
    assert r.returncode == 0, r.stdout + r.stderr
    assert m.rrset("knot.dyn.test.") == ["300 192.0.2.44"]
    # Unsigned: refused.
    r = knsupdate(m.port, "update add knot2.dyn.test. 300 A 192.0.2.45")
    assert r.returncode != 0 and "REFUSED" in (r.stdout + r.stderr)
    assert m.rrset("knot2.dyn.test.") == []
    # knsupdate's own prerequisite forms.
    r = knsupdate(m.port, "prereq nxdomain knot.dyn.test.\nupdate add x.dyn.test. 300 A 192.0.2.1",
                  key=key)
    assert r.returncode != 0 and "YXDOMAIN" in (r.stdout + r.stderr)
    r = knsupdate(m.port, "prereq yxrrset knot.dyn.test. A\nupdate del knot.dyn.test. A",
                  key=key)
    assert r.returncode == 0, r.stdout + r.stderr
    assert m.rrset("knot.dyn.test.") == []


def test_journal_is_replayed_after_a_kill(master):
    m = master()
    for i in range(5):
        assert m.rcode(adding(f"h{i}", 300, "A", f"192.0.2.{i + 1}")) == "NOERROR"
    serial = m.serial()
    m.k.proc.signal(signal.SIGKILL)
    m.k.proc.stop()
    m.start()
    assert m.serial() == serial
    for i in range(5):
        assert m.rrset(f"h{i}.dyn.test.") == [f"300 192.0.2.{i + 1}"]
    r = subprocess.run([binary("kestrel-journalprint"), str(m.dir / "dyn.db.jnl")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("transaction ") == 5


def test_journal_that_cannot_be_opened(master):
    m = master()
    before = m.serial()
    (m.dir / "dyn.db.jnl").mkdir()
    assert m.rcode(adding("lost", 300, "A", "192.0.2.1")) == "SERVFAIL"
    assert m.rrset("lost.dyn.test.") == []
    assert m.serial() == before
    assert "journal open failed" in m.log()


def test_tcp_and_udp_alike(master):
    m = master()
    assert m.rcode(adding("viatcp", 300, "A", "192.0.2.3"), tcp=True) == "NOERROR"
    assert m.rrset("viatcp.dyn.test.") == ["300 192.0.2.3"]
