"""The limits on a slave's refresh work across its zones: the
serial-query rate spaces the SOA queries to the masters, and
transfers-per-ns bounds the transfers running from one master (the rest
are deferred and still load).  A scripted master of several zones tells
when each SOA query came and how many transfers it served at once."""
import struct
import threading
import time

import dns.flags
import dns.message
import dns.rdatatype
import dns.rrset
import pytest

from conftest import MAIN, Kestrel, ScriptedMaster, sanitizer_clean, wait_until


def zone_name(i):
    return f"z{i}.test."


def soa(origin):
    return dns.rrset.from_text(origin, 300, "IN", "SOA",
                               f"ns.{origin} hostmaster.{origin} 1 3600 600 86400 300")


class SlowMaster(ScriptedMaster):
    """Master of every zone asked for: SOA serial 1 over UDP (the time of
    each zone's first query kept), and each transfer over TCP after
    `hold` seconds (the most transfers open at once kept)."""

    def __init__(self, hold):
        self.hold = hold
        self.lock = threading.Lock()
        self.first_query = {}  # zone -> monotonic time
        self.open = 0
        self.most_open = 0
        super().__init__()

    def reply(self, q):
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA
        return r

    def on_datagram(self, wire, addr):
        try:
            q = dns.message.from_wire(wire)
        except Exception:
            return
        if not q.question or q.question[0].rdtype != dns.rdatatype.SOA:
            return
        origin = q.question[0].name.to_text()
        with self.lock:
            self.first_query.setdefault(origin, time.monotonic())
        r = self.reply(q)
        r.answer.append(soa(origin))
        self.udp.sendto(r.to_wire(), addr)

    def on_connection(self, conn):
        with self.lock:
            self.open += 1
            self.most_open = max(self.most_open, self.open)
        try:
            with conn:
                wire = self.read_message(conn)
                if wire is None:
                    return
                q = dns.message.from_wire(wire)
                origin = q.question[0].name.to_text()
                self.stop_event.wait(self.hold)
                r = self.reply(q)
                r.answer += [soa(origin),
                             dns.rrset.from_text(origin, 300, "IN", "NS", f"ns.{origin}"),
                             dns.rrset.from_text(f"ns.{origin}", 300, "IN", "A", "192.0.2.1"),
                             soa(origin)]
                out = r.to_wire()
                conn.sendall(struct.pack("!H", len(out)) + out)
        except (OSError, ValueError, IndexError):
            pass
        finally:
            with self.lock:
                self.open -= 1


def slave_zones(count, port):
    return "".join(f'zone "{zone_name(i)[:-1]}" {{ type slave; file "z{i}.db"; '
                   f"masters {{ {MAIN} port {port}; }}; }};\n" for i in range(count))


def all_loaded(client, count):
    for i in range(count):
        try:
            r = client.ask(zone_name(i), "SOA")
        except Exception:
            return False
        if not r.answer:
            return False
    return True


@pytest.fixture
def master():
    m = SlowMaster(hold=0)
    yield m
    m.close()


def run_slave(tmp_path, master, count, options):
    k = Kestrel(tmp_path, slave_zones(count, master.port), options=options, listen6=False)
    try:
        wait_until(lambda: all_loaded(k.client, count), 180, "every zone loaded")
    except BaseException:
        k.stop()
        raise
    return k


def test_serial_query_rate_spaces_the_soa_queries(tmp_path, master):
    """12 zones at 4 queries a second: the twelfth SOA query comes at
    least 11/4 s after the first (load only spreads them further); all
    at once before."""
    count, rate = 12, 4
    k = run_slave(tmp_path, master, count, f"  serial-query-rate {rate};\n")
    try:
        with master.lock:
            times = sorted(master.first_query.values())
        assert len(times) == count
        # The first query may itself be a little late: a quarter of the
        # span is left for it.
        assert times[-1] - times[0] >= (count - 1) / rate * 0.75, times
        # No burst anywhere: any rate + 1 queries in a row span a second,
        # less what the first of them may have been held up (half).
        for a, b in zip(times, times[rate:]):
            assert b - a >= 0.5, times
    finally:
        k.stop()
        sanitizer_clean(k.log())


@pytest.mark.parametrize("perns", [1, 2])
def test_transfers_per_ns_bounds_the_transfers_from_one_master(tmp_path, perns):
    """Five zones from one master that takes 1.5 s a transfer; more
    transfers in allowed overall than per server."""
    count = 5
    m = SlowMaster(hold=1.5)
    try:
        k = run_slave(tmp_path, m, count,
                      f"  transfers-per-ns {perns};\n  transfers-in 10;\n"
                      "  serial-query-rate 100;\n")
        try:
            with m.lock:
                most = m.most_open
            assert 1 <= most <= perns
            assert "transfer deferred by the transfers-per-ns quota" in k.log()
        finally:
            k.stop()
            sanitizer_clean(k.log())
    finally:
        m.close()
