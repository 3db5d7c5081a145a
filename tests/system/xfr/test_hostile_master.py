"""A master that misbehaves: out-of-zone records, a second SOA in the
middle of the zone, a TSIG that does not verify on the third message, or
a transfer that never ends.  Each time the transfer fails cleanly, the
zone kestrel had stays served, and nothing is written outside the zone."""
import base64
import struct
import subprocess

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset
import dns.tsig
import dns.tsigkeyring
import pytest

from conftest import (MAIN, ORIGIN, Kestrel, ScriptedMaster, binary, sanitizer_clean,
                      soa_serial, wait_until)

KEYNAME = "xfr-key."
SECRET = base64.b64encode(b"a secret of the transfer tests!!").decode()
KEYRING = dns.tsigkeyring.from_text({KEYNAME: ("hmac-sha256", SECRET)})


def soa(serial):
    return dns.rrset.from_text(ORIGIN, 300, "IN", "SOA",
                               f"ns1.{ORIGIN} hostmaster.{ORIGIN} {serial} 3600 600 86400 300")


def rr(name, rdtype, text):
    return dns.rrset.from_text(name, 300, "IN", rdtype, text)


def good_records(serial):
    return [soa(serial), rr(ORIGIN, "NS", f"ns1.{ORIGIN}"), rr(f"ns1.{ORIGIN}", "A", "192.0.2.1"),
            rr(f"www.{ORIGIN}", "A", f"192.0.2.{serial}")] + \
           [rr(f"h{i}.{ORIGIN}", "TXT", f'"record {i}"') for i in range(30)] + [soa(serial)]


class FakeMaster(ScriptedMaster):
    """Answers SOA queries over UDP with `serial` and every transfer over
    TCP with `stream()`: a list of messages, each a list of rrsets (None
    holds the connection open without ending); an IXFR request gets
    `ixfr_stream()` instead when it is set.  With a key it signs the
    messages as a TSIG stream; `corrupt` names a message whose MAC is
    spoilt."""

    def __init__(self, key=False):
        self.serial = 1
        self.key = key
        self.corrupt = None
        self.stream = lambda: [good_records(self.serial)]
        self.ixfr_stream = None
        self.held = []
        super().__init__()

    def answer(self, q):
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA
        if self.key and q.had_tsig:
            r.use_tsig(KEYRING, KEYNAME)
        return r

    def on_datagram(self, wire, addr):
        try:
            q = dns.message.from_wire(wire, keyring=KEYRING if self.key else None)
        except Exception:
            return
        r = self.answer(q)
        if q.question and q.question[0].rdtype == dns.rdatatype.SOA:
            r.answer.append(soa(self.serial))
        self.udp.sendto(r.to_wire(), addr)

    def on_connection(self, conn):
        with conn:
            wire = self.read_message(conn)
            if wire is None:
                return
            q = dns.message.from_wire(wire, keyring=KEYRING if self.key else None)
            if q.question[0].rdtype == dns.rdatatype.SOA:
                r = self.answer(q)
                r.answer.append(soa(self.serial))
                out = r.to_wire()
                conn.sendall(struct.pack("!H", len(out)) + out)
                return
            ctx = None
            stream = self.stream
            if q.question[0].rdtype == dns.rdatatype.IXFR and self.ixfr_stream is not None:
                stream = self.ixfr_stream
            for i, rrsets in enumerate(stream()):
                if rrsets is None:
                    # Never finishes: the connection stays open and silent.
                    self.held.append(conn.dup())
                    return
                r = dns.message.make_response(q)
                r.flags |= dns.flags.AA
                if i > 0:
                    r.question = []
                r.answer = list(rrsets)
                if self.key:
                    r.use_tsig(KEYRING, KEYNAME)
                    out = r.to_wire(multi=True, tsig_ctx=ctx)
                    ctx = r.tsig_ctx
                    if i == self.corrupt:
                        out = out[:-10] + bytes([out[-10] ^ 0xFF]) + out[-9:]
                else:
                    out = r.to_wire()
                conn.sendall(struct.pack("!H", len(out)) + out)

    def notify(self, kestrel_port):
        q = dns.message.make_query(ORIGIN, "SOA")
        q.flags = dns.flags.AA
        q.set_opcode(dns.opcode.NOTIFY)
        if self.key:
            q.use_tsig(KEYRING, KEYNAME)
        dns.query.udp(q, MAIN, port=kestrel_port, timeout=5, source=MAIN,
                      ignore_unexpected=True)

    def close(self):
        super().close()
        for c in self.held:
            c.close()


def conf(master_port, key):
    keyclause = f' key "{KEYNAME}"' if key else ""
    keystmt = f'key "{KEYNAME}" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n' if key else ""
    return keystmt + f"""zone "example.test" {{
  type slave;
  masters {{ {MAIN} port {master_port}{keyclause}; }};
  file "example.test.bk";
  max-transfer-time-in 1;
  max-transfer-idle-in 1;
}};
"""


@pytest.fixture
def setup(tmp_path, request):
    key = getattr(request, "param", False)
    m = FakeMaster(key=key)
    k = Kestrel(tmp_path, conf(m.port, key), listen6=False)
    wait_until(lambda: soa_serial(k.client) == 1, 60, "the first transfer")
    yield k, m
    try:
        k.stop()
        sanitizer_clean(k.log())
    finally:
        m.close()


def mid(records, *inserted):
    """The good zone with records put in its middle."""
    return records[:10] + list(inserted) + records[10:]


BAD_STREAMS = {
    "out of zone": lambda: [mid(good_records(2), rr("www.elsewhere.test.", "A", "192.0.2.66"),
                                rr("example.test2.", "A", "192.0.2.67"))],
    "second SOA": lambda: [mid(good_records(2), soa(7))],
    "SOA below the apex": lambda: [mid(good_records(2), dns.rrset.from_text(
        f"sub.{ORIGIN}", 300, "IN", "SOA", f"a. b. 9 1 1 1 1"))],
    "no closing SOA": lambda: [good_records(2)[:-1]],
    "first record not SOA": lambda: [good_records(2)[1:]],
    # a zone kestrel would refuse to load from its own file
    "no NS at the apex": lambda: [[r for r in good_records(2) if r.rdtype != dns.rdatatype.NS]],
}


@pytest.mark.parametrize("kind", sorted(BAD_STREAMS))
def test_bad_stream_fails_and_the_old_zone_stays(setup, kind):
    k, m = setup
    m.serial = 2
    m.stream = BAD_STREAMS[kind]
    before = k.log().count("failed:")
    m.notify(k.port)
    wait_until(lambda: k.log().count("failed:") > before, 60, "the failed transfer")
    assert soa_serial(k.client) == 1
    assert k.client.ask(f"www.{ORIGIN}", "A").answer[0][0].address == "192.0.2.1"
    # Nothing of the stream reached another name's data.
    r = k.client.ask("www.elsewhere.test.", "A")
    assert not r.answer


@pytest.mark.parametrize("setup", [True], indirect=True)
def test_bad_tsig_on_the_third_message(setup):
    k, m = setup
    recs = good_records(2)
    m.serial = 2
    m.stream = lambda: [recs[:5], recs[5:10], recs[10:20], recs[20:]]
    m.corrupt = 2
    before = k.log().count("failed:")
    m.notify(k.port)
    wait_until(lambda: k.log().count("failed:") > before, 60, "the failed transfer")
    assert "TSIG check failed" in k.log()
    assert soa_serial(k.client) == 1
    # The same stream, signed throughout, is taken.
    m.corrupt = None
    m.notify(k.port)
    wait_until(lambda: soa_serial(k.client) == 2, 60, "the signed transfer")


def test_transfer_that_never_ends_is_cut_by_the_idle_limit(setup):
    k, m = setup
    m.serial = 2
    m.stream = lambda: [good_records(2)[:10], None]
    m.notify(k.port)
    # max-transfer-idle-in is one minute.
    wait_until(lambda: "timed out" in k.log(), 150, "the idle limit")
    assert soa_serial(k.client) == 1


def journal_of(k):
    """The zone's journal as kestrel-journalprint shows it ("" if none)."""
    path = k.dir / "example.test.bk.jnl"
    if not path.exists():
        return ""
    r = subprocess.run([binary("kestrel-journalprint"), str(path)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


# IXFR answers from serial 1 to 3 (www's address follows the serial) that
# fail after their first difference sequence has been taken whole, or
# whose end leaves the zone without NS records.
FIRST_SEQUENCE = [soa(3), soa(1), rr(f"www.{ORIGIN}", "A", "192.0.2.1"),
                  soa(2), rr(f"www.{ORIGIN}", "A", "192.0.2.2")]
BAD_IXFR_STREAMS = {
    "ends in the second sequence": [FIRST_SEQUENCE + [soa(2), rr(f"www.{ORIGIN}", "A", "192.0.2.2")]],
    # whole in itself, but the master said 3
    "last sequence ends short of the master's serial": [FIRST_SEQUENCE + [soa(2)]],
    "second sequence deletes what is not there": [
        FIRST_SEQUENCE + [soa(2), rr(f"nothere.{ORIGIN}", "A", "192.0.2.99"),
                          soa(3), rr(f"www.{ORIGIN}", "A", "192.0.2.3"), soa(3)]],
    "removes the apex NS": [[soa(3), soa(1), rr(ORIGIN, "NS", f"ns1.{ORIGIN}"), soa(3), soa(3)]],
    "second sequence does not start where the first ended": [
        FIRST_SEQUENCE + [soa(5), rr(f"www.{ORIGIN}", "A", "192.0.2.2"),
                          soa(3), rr(f"www.{ORIGIN}", "A", "192.0.2.3"), soa(3)]],
}


@pytest.mark.parametrize("kind", sorted(BAD_IXFR_STREAMS))
def test_failed_ixfr_leaves_zone_and_journal_as_before(setup, tmp_path, kind):
    k, m = setup
    m.ixfr_stream = lambda: BAD_IXFR_STREAMS[kind]
    ixfr_fails_and_nothing_stays(k, m, tmp_path, key=False)


@pytest.mark.parametrize("setup", [True], indirect=True)
def test_ixfr_whose_tsig_stops_verifying_leaves_the_journal_as_before(setup, tmp_path):
    k, m = setup
    # The first sequence is whole in the first message, which verifies;
    # the second message's MAC does not.
    m.ixfr_stream = lambda: [FIRST_SEQUENCE + [soa(2), rr(f"www.{ORIGIN}", "A", "192.0.2.2")],
                             [soa(3), rr(f"www.{ORIGIN}", "A", "192.0.2.3"), soa(3)]]
    m.corrupt = 1
    ixfr_fails_and_nothing_stays(k, m, tmp_path, key=True, reason="TSIG check failed")


def ixfr_fails_and_nothing_stays(k, m, tmp_path, key, reason="(IXFR): failed:"):
    journal = journal_of(k)
    m.serial = 3
    # The whole zone tried after the failed IXFR fails as well.
    m.stream = lambda: [good_records(3)[:-1]]
    before = k.log().count("failed:")
    m.notify(k.port)
    wait_until(lambda: k.log().count("failed:") >= before + 2, 90, "both failed transfers")
    assert reason in k.log()
    assert soa_serial(k.client) == 1
    assert journal_of(k) == journal
    # Nor does a restart bring in any of the failed transfer.
    m.serial = 1
    k.stop()
    k2 = Kestrel(tmp_path, conf(m.port, key), listen6=False)
    try:
        wait_until(lambda: soa_serial(k2.client) is not None, 60, "the zone after the restart")
        assert soa_serial(k2.client) == 1
        assert k2.client.ask(f"www.{ORIGIN}", "A").answer[0][0].address == "192.0.2.1"
    finally:
        k2.stop()
        sanitizer_clean(k2.log())
