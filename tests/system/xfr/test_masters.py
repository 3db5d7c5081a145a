"""kestrel as a slave of several knotd masters: a master behind kestrel's
serial or down is passed over for the next one, a NOTIFY from a later
master makes kestrel ask that one first, and a master that lets only
another source address transfer is reached from the alternate transfer
source (when the zone uses it)."""

import dns.rcode
import pytest

from conftest import (MAIN, ORIGIN, Kestrel, KnotPeer, axfr_records, records_of_file,
                      sanitizer_clean, wait_until, zone_text)
from test_slave import notify

SECOND = "127.0.0.2"  # the second master's address, and kestrel's transfer source
ALT = "127.0.0.3"     # kestrel's alternate transfer source

QUICK = "  min-refresh-time 1;\n  min-retry-time 1;\n"


def serial_at(client, addr=MAIN):
    try:
        r = client.ask(ORIGIN, "SOA", addr=addr)
    except Exception:
        return None
    if r.rcode() != dns.rcode.NOERROR or not r.answer:
        return None
    return r.answer[0][0].serial


class Masters:
    """knotd masters of the test zone (no NOTIFY of their own) and kestrel
    as their slave, asking them in the order given."""

    def __init__(self, base, addrs, text, options="", zone_extra="", acl_addr=None):
        self.base = base
        self.masters = []
        for i, addr in enumerate(addrs):
            d = base / f"master{i}"
            d.mkdir(parents=True)
            src = d / "src.db"
            src.write_text(text)
            self.masters.append(KnotPeer(d / "knotd", zones={ORIGIN: src}, journal=False,
                                         addr=addr, acl_addr=acl_addr or MAIN))
        for m in self.masters:
            wait_until(lambda: serial_at(m.client, m.addr) is not None, 30, "a master answering")
        self.kdir = base / "kestrel"
        lines = "".join(f" {m.addr} port {m.port};" for m in self.masters)
        self.k = Kestrel(self.kdir, f"""zone "example.test" {{
  type slave;
  masters {{{lines} }};
  file "example.test.bk";
  {zone_extra}
}};
""", listen6=False, options=options)

    def change(self, i, text):
        """Master i serves text from now on (restarted: its serial may
        also go back)."""
        m = self.masters[i]
        m.stop()
        m.zonefile(ORIGIN).write_text(text)
        m.start()
        wait_until(lambda: serial_at(m.client, m.addr) is not None, 30, "the master back")

    def serial(self):
        return serial_at(self.k.client)

    def served_as(self, text):
        src = self.base / "want.db"
        src.write_text(text)
        return axfr_records(MAIN, self.k.port) == records_of_file(src)

    def close(self):
        try:
            self.k.stop()
            sanitizer_clean(self.k.log())
        finally:
            for m in self.masters:
                m.stop()


@pytest.fixture
def masters(tmp_path):
    made = []

    def make(*args, **kw):
        m = Masters(tmp_path / f"set{len(made)}", *args, **kw)
        made.append(m)
        return m
    yield make
    for m in made:
        m.close()


def test_a_master_behind_or_down_is_passed_over(masters):
    quick = "2 1 600 300"  # refresh 2 s, retry 1 s
    s = masters([MAIN, SECOND], zone_text(5, timers=quick), options=QUICK)
    wait_until(lambda: s.serial() == 5, 60, "the first transfer")
    # The first master goes back to an old copy while the second moves
    # on: the first one's answer is no reason to stop asking.
    s.change(0, zone_text(3, timers=quick))
    newer = zone_text(7, timers=quick, extra=["seven TXT \"from the second\""])
    s.change(1, newer)
    wait_until(lambda: s.serial() == 7, 90, "serial 7 from the second master")
    assert s.served_as(newer)
    behind = [l for l in s.k.log().splitlines() if "has serial 3, older than ours (5)" in l]
    assert behind and str(s.masters[0].port) in behind[0]
    # The first master down: the second is asked after it fails.
    s.masters[0].stop()
    newest = zone_text(9, timers=quick, extra=["nine TXT \"first one down\""])
    s.change(1, newest)
    wait_until(lambda: s.serial() == 9, 120, "serial 9 with the first master down")
    assert s.served_as(newest)


def test_a_notify_makes_its_sender_the_first_master_asked(masters):
    # Timers that leave the refresh to the NOTIFY.
    s = masters([MAIN, SECOND], zone_text(5))
    wait_until(lambda: s.serial() == 5, 60, "the first transfer")
    newer = zone_text(6, extra=["six TXT \"only the second has it\""])
    s.change(1, newer)
    # The first master still has 5, ours: asked first, it would end the
    # refresh as "up to date".
    r = notify(s.k.port, ORIGIN, source=SECOND, serial=6)
    assert r.rcode() == dns.rcode.NOERROR
    wait_until(lambda: s.serial() == 6, 60, "serial 6 from the NOTIFY's sender")
    assert s.served_as(newer)
    assert f"notify from {SECOND}" in s.k.log()


@pytest.mark.parametrize("use_alt, loads", [
    ("", True),       # the default view's zones use it unless told not to
    ("use-alt-transfer-source yes;", True),
    ("use-alt-transfer-source no;", False),
])
def test_the_alternate_transfer_source(masters, use_alt, loads):
    # The master lets only ALT transfer; kestrel's usual source is SECOND.
    text = zone_text(4, timers="3600 1 600 300")
    s = masters([MAIN], text, options=QUICK, acl_addr=ALT,
                zone_extra=f"transfer-source {SECOND}; alt-transfer-source {ALT}; {use_alt}")
    if loads:
        wait_until(lambda: s.serial() == 4, 90, "the transfer from the alternate source")
        assert s.served_as(text)
        assert "trying the masters from the alternate transfer source" in s.k.log()
    else:
        # The transfer refused, the round ends without the alternate
        # source, and the zone has no data.
        wait_until(lambda: "every master tried" in s.k.log(), 90, "the end of the round")
        log = s.k.log()
        assert "(AXFR): failed" in log
        assert "alternate transfer source" not in log
        assert s.k.client.ask(ORIGIN, "SOA").rcode() == dns.rcode.SERVFAIL
