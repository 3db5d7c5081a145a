"""kestrel as a master: AXFR and IXFR out over TCP to kdig, dnspython,
knotd and nsd; the IXFR poll over UDP; the refusals (transfer ACL,
AXFR over UDP, names not served, malformed questions)."""
import socket
import struct
import subprocess

import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from conftest import (MAIN, ORIGIN, Kestrel, KnotPeer, NsdPeer, axfr_records,
                      records_of_file, sanitizer_clean, soa_serial, wait_until, zone_text)

STRANGER = "127.0.0.9"

CONF = """zone "example.test" { type master; file "example.test.db"; };
zone "closed.test" { type master; file "closed.test.db"; allow-transfer { 127.0.0.9; }; };
zone "stubby.test" { type stub; masters { 127.0.0.1 port 9; }; file "stubby.test.db"; };
"""


@pytest.fixture(scope="module")
def master(tmp_path_factory):
    d = tmp_path_factory.mktemp("master")
    (d / "example.test.db").write_text(zone_text(10, bulk=3000))
    (d / "closed.test.db").write_text(zone_text(1).replace("example.test.", "closed.test."))
    k = Kestrel(d, CONF, listen6=False)
    yield k
    k.stop()
    sanitizer_clean(k.log())


def messages(port, qname, rdtype, source=MAIN, serial=None):
    """Every message of a TCP transfer, as dnspython parses them."""
    q = dns.message.make_query(qname, rdtype)
    if serial is not None:
        q.authority.append(dns.rrset.from_text(qname, 0, "IN", "SOA",
                                               f". . {serial} 0 0 0 0"))
    wire = q.to_wire()
    out = []
    with socket.create_connection((MAIN, port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(struct.pack("!H", len(wire)) + wire)
        f = s.makefile("rb")
        soas = 0
        while soas < 2:
            head = f.read(2)
            if len(head) < 2:
                break
            (n,) = struct.unpack("!H", head)
            m = dns.message.from_wire(f.read(n), one_rr_per_rrset=True)
            out.append(m)
            if m.rcode() != dns.rcode.NOERROR:
                break
            for rrset in m.answer:
                if rrset.rdtype == dns.rdatatype.SOA:
                    soas += 1
            if rdtype == "IXFR" and len(out) == 1 and len(m.answer) == 1 and soas == 1:
                break  # up to date: the current SOA alone
    return out


def answer_records(msgs):
    return [(r.name.to_text(), r.rdtype, r[0].to_text()) for m in msgs for r in m.answer]


def test_axfr_gives_the_zone_framed_by_its_soa(master, tmp_path):
    msgs = messages(master.port, ORIGIN, "AXFR")
    recs = answer_records(msgs)
    assert recs[0][1] == dns.rdatatype.SOA and recs[-1][1] == dns.rdatatype.SOA
    assert recs[0] == recs[-1]
    assert all(r[1] != dns.rdatatype.SOA for r in recs[1:-1])
    # 3000 TXT records do not fit one message; the budget is a 2-byte length.
    assert len(msgs) > 1
    assert all(m.flags & dns.flags.AA for m in msgs)
    assert len(msgs[0].question) == 1 and all(not m.question for m in msgs[1:])
    (tmp_path / "z.db").write_text(zone_text(10, bulk=3000))
    assert axfr_records(MAIN, master.port) == records_of_file(tmp_path / "z.db")


def test_axfr_keeps_the_case_of_owner_names(master):
    names = {n for n, _, _ in answer_records(messages(master.port, ORIGIN, "AXFR"))}
    assert "MiXeD.Case.example.test." in names
    assert "Mail.example.test." in names


def test_kdig_axfr(master, tmp_path):
    r = subprocess.run(["kdig", f"@{MAIN}", "-p", str(master.port), ORIGIN, "AXFR",
                        "+noall", "+answer"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = [ln for ln in r.stdout.splitlines() if ln and not ln.startswith(";")]
    assert len(lines) == len(answer_records(messages(master.port, ORIGIN, "AXFR")))
    assert lines[0].split()[3] == "SOA" and lines[-1].split()[3] == "SOA"


def test_ixfr_without_journal_falls_back_to_the_whole_zone(master):
    msgs = messages(master.port, ORIGIN, "IXFR", serial=5)
    recs = answer_records(msgs)
    assert recs[0][1] == dns.rdatatype.SOA and recs[-1][1] == dns.rdatatype.SOA
    assert len(recs) == len(answer_records(messages(master.port, ORIGIN, "AXFR")))
    assert "AXFR-style IXFR started" in master.log()


@pytest.mark.parametrize("serial", [5, 10, 11, 10 + 2**31 - 1])
def test_ixfr_over_udp_is_a_poll(master, serial):
    """Behind, up to date or ahead: the current SOA alone."""
    q = dns.message.make_query(ORIGIN, "IXFR")
    q.authority.append(dns.rrset.from_text(ORIGIN, 0, "IN", "SOA", f". . {serial} 0 0 0 0"))
    r = dns.query.udp(q, MAIN, port=master.port, timeout=5)
    assert r.rcode() == dns.rcode.NOERROR
    assert [(x.rdtype, x[0].serial) for x in r.answer] == [(dns.rdatatype.SOA, 10)]
    assert r.flags & dns.flags.AA


def test_ixfr_up_to_date_over_tcp_is_the_soa_alone(master):
    msgs = messages(master.port, ORIGIN, "IXFR", serial=10)
    assert [(x.rdtype, x[0].serial) for x in msgs[0].answer] == [(dns.rdatatype.SOA, 10)]


def rcode_of(port, qname, rdtype, tcp=True, source=MAIN, serial=None, extra_question=None):
    q = dns.message.make_query(qname, rdtype)
    if serial is not None:
        q.authority.append(dns.rrset.from_text(qname, 0, "IN", "SOA", f". . {serial} 0 0 0 0"))
    if extra_question:
        q.question.append(dns.rrset.RRset(dns.name.from_text(extra_question), 1, 1))
    if tcp:
        r = dns.query.tcp(q, MAIN, port=port, timeout=10, source=source)
    else:
        r = dns.query.udp(q, MAIN, port=port, timeout=10, source=source)
    return r.rcode(), r


@pytest.mark.parametrize("qname,rdtype,tcp,source,serial,want", [
    # The default of allow-transfer is to allow: the test keeps it so.
    (ORIGIN, "AXFR", True, STRANGER, None, dns.rcode.NOERROR),
    ("closed.test.", "AXFR", True, MAIN, None, dns.rcode.REFUSED),
    ("closed.test.", "AXFR", True, STRANGER, None, dns.rcode.NOERROR),
    # The ACL is asked before the transport.
    ("closed.test.", "AXFR", False, MAIN, None, dns.rcode.REFUSED),
    (ORIGIN, "AXFR", False, MAIN, None, dns.rcode.FORMERR),
    ("www.example.test.", "AXFR", True, MAIN, None, dns.rcode.NOTAUTH),
    ("elsewhere.test.", "AXFR", True, MAIN, None, dns.rcode.NOTAUTH),
    ("stubby.test.", "AXFR", True, MAIN, None, dns.rcode.NOTAUTH),
    (ORIGIN, "IXFR", True, MAIN, None, dns.rcode.FORMERR),
])
def test_refusals(master, qname, rdtype, tcp, source, serial, want):
    got, r = rcode_of(master.port, qname, rdtype, tcp, source, serial)
    assert got == want
    assert bool(r.flags & dns.flags.AA) == (want == dns.rcode.NOERROR)


def test_two_questions_are_a_format_error(master):
    q = dns.message.make_query(ORIGIN, "AXFR")
    wire = bytearray(q.to_wire())
    # A second question, appended by hand (dnspython merges same names).
    wire[4:6] = struct.pack("!H", 2)
    wire += dns.name.from_text("closed.test.").to_wire() + struct.pack("!HH", 252, 1)
    with socket.create_connection((MAIN, master.port), timeout=10) as s:
        s.sendall(struct.pack("!H", len(wire)) + bytes(wire))
        f = s.makefile("rb")
        (n,) = struct.unpack("!H", f.read(2))
        r = dns.message.from_wire(f.read(n))
    assert r.rcode() == dns.rcode.FORMERR


def test_refused_transfer_is_logged_and_the_server_goes_on(master):
    rcode_of(master.port, "closed.test.", "AXFR")
    assert "zone transfer 'closed.test/AXFR/IN' denied" in master.log()
    assert soa_serial(master.client) == 10


def test_requestor_closing_mid_transfer_ends_it(master):
    q = dns.message.make_query(ORIGIN, "AXFR").to_wire()
    with socket.create_connection((MAIN, master.port), timeout=10) as s:
        s.sendall(struct.pack("!H", len(q)) + q)
        s.recv(100)
    wait_until(lambda: "transfer of 'example.test/IN': send:" in master.log()
               or master.log().count("AXFR ended") > 0, 60, "the transfer's end")
    # Still serving, and a full transfer still works.
    assert len(answer_records(messages(master.port, ORIGIN, "AXFR"))) > 3000


def test_one_answer_format_sends_one_record_per_message(tmp_path):
    (tmp_path / "example.test.db").write_text(zone_text(3))
    k = Kestrel(tmp_path, 'zone "example.test" { type master; file "example.test.db"; };',
                options="  transfer-format one-answer;\n", listen6=False)
    try:
        msgs = messages(k.port, ORIGIN, "AXFR")
        assert all(len(m.answer) == 1 for m in msgs)
        assert len(msgs) == len(records_of_file(tmp_path / "example.test.db")) + 1
        assert len(msgs[0].question) == 1 and all(not m.question for m in msgs[1:])
    finally:
        k.stop()
    sanitizer_clean(k.log())


def test_transfers_out_quota(tmp_path):
    """One transfer held open (its reader does not read) takes the only
    slot: the next is answered with an error and the server goes on."""
    (tmp_path / "example.test.db").write_text(zone_text(3, bulk=150000))
    k = Kestrel(tmp_path, 'zone "example.test" { type master; file "example.test.db"; };',
                options="  transfers-out 1;\n", listen6=False)
    try:
        q = dns.message.make_query(ORIGIN, "AXFR").to_wire()
        hold = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        hold.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        hold.settimeout(10)
        hold.connect((MAIN, k.port))
        hold.sendall(struct.pack("!H", len(q)) + q)
        wait_until(lambda: "AXFR started" in k.log(), 60, "the held transfer")
        got, _ = rcode_of(k.port, ORIGIN, "AXFR")
        assert got == dns.rcode.SERVFAIL
        assert "AXFR request denied: quota reached" in k.log()
        hold.close()
        wait_until(lambda: rcode_of(k.port, ORIGIN, "AXFR")[0] == dns.rcode.NOERROR, 60,
                   "the slot back")
    finally:
        k.stop()
    sanitizer_clean(k.log())


@pytest.mark.parametrize("peer", ["knotd", "nsd"])
def test_secondaries_load_the_zone_by_axfr(tmp_path, peer):
    kdir = tmp_path / "kestrel"
    kdir.mkdir()
    (kdir / "example.test.db").write_text(zone_text(7, bulk=500))
    k = Kestrel(kdir, 'zone "example.test" { type master; file "example.test.db"; };',
                listen6=False)
    try:
        cls = KnotPeer if peer == "knotd" else NsdPeer
        s = cls(tmp_path / peer, slave_of={ORIGIN: k.port})
        try:
            wait_until(lambda: soa_serial(s.client) == 7, 90, f"{peer} loading the zone")
            assert axfr_records(MAIN, s.port) == records_of_file(kdir / "example.test.db")
        finally:
            s.stop()
    finally:
        k.stop()
    sanitizer_clean(k.log())


TSIG_NAME = "xfr-key."
TSIG_SECRET = "c2VjcmV0IG9mIHRoZSB0cmFuc2ZlciB0ZXN0cyEh"


def test_signed_axfr_every_message_verified(tmp_path):
    """Every message of a signed transfer carries a TSIG chained over the
    one before; dnspython checks each.  The ACL asks for the key."""
    import dns.tsigkeyring
    (tmp_path / "example.test.db").write_text(zone_text(3, bulk=3000))
    k = Kestrel(tmp_path, f'key "{TSIG_NAME}" {{ algorithm hmac-sha256; '
                          f'secret "{TSIG_SECRET}"; }};\n'
                          'zone "example.test" { type master; file "example.test.db"; '
                          f'allow-transfer {{ key "{TSIG_NAME}"; }}; }};', listen6=False)
    try:
        ring = dns.tsigkeyring.from_text({TSIG_NAME: ("hmac-sha256", TSIG_SECRET)})
        got = axfr_records(MAIN, k.port, keyring=ring, keyname=TSIG_NAME)
        assert got == records_of_file(tmp_path / "example.test.db")
        assert f"AXFR started: TSIG {TSIG_NAME[:-1]}" in k.log()
        # Unsigned: refused by the ACL.
        assert rcode_of(k.port, ORIGIN, "AXFR")[0] == dns.rcode.REFUSED
        # kdig checks the signatures too.
        r = subprocess.run(["kdig", f"@{MAIN}", "-p", str(k.port), "-y",
                            f"hmac-sha256:{TSIG_NAME}:{TSIG_SECRET}", ORIGIN, "AXFR"],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and ";; ERROR" not in r.stdout + r.stderr, r.stderr
    finally:
        k.stop()
    sanitizer_clean(k.log())
