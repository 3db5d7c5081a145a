"""The limits on a slave's refresh work across its zones: the
serial-query rate spaces the SOA queries to the masters, and
transfers-in and transfers-per-ns bound the transfers running (the rest
wait and start as places free, without asking the SOA again); a stub
zone's fetch is bound as a transfer is.  A scripted master of several
zones tells when each SOA query came, when each transfer ran and how
many it served at once."""
import re
import struct
import threading
import time

import dns.flags
import dns.message
import dns.rdatatype
import dns.rrset
import pytest

from pathlib import Path

from conftest import (MAIN, Kestrel, ScriptedMaster, free_port, sanitizer_clean,
                      wait_until, _load, _system)

_ctl = _load("control_ctlutil", Path(__file__).resolve().parent.parent / "control" /
             "ctlutil.py", conftest=_system)


def zone_name(i):
    return f"z{i}.test."


def soa(origin):
    return dns.rrset.from_text(origin, 300, "IN", "SOA",
                               f"ns.{origin} hostmaster.{origin} 1 3600 600 86400 300")


class SlowMaster(ScriptedMaster):
    """Master of every zone asked for: SOA serial 1 over UDP (the time of
    each zone's first query kept), and each transfer over TCP after
    `hold` seconds (the most transfers open at once kept)."""

    def __init__(self, hold, holds=None):
        self.hold = hold
        self.holds = holds or {}  # zone -> its own hold
        self.lock = threading.Lock()
        self.first_query = {}  # zone -> monotonic time
        self.soa_queries = {}  # zone -> SOA queries seen
        self.transfers = []    # (zone, start, end), monotonic
        self.ns_fetches = []   # (zone, start, end) of stub fetches
        self.open = 0
        self.most_open = 0
        super().__init__()

    def enter(self):
        with self.lock:
            self.open += 1
            self.most_open = max(self.most_open, self.open)
        return time.monotonic()

    def leave(self, log, origin, start):
        with self.lock:
            self.open -= 1
            log.append((origin, start, time.monotonic()))

    def reply(self, q):
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA
        return r

    def on_datagram(self, wire, addr):
        try:
            q = dns.message.from_wire(wire)
        except Exception:
            return
        if q.question and q.question[0].rdtype == dns.rdatatype.NS:
            # A stub's fetch, held as a transfer is, on a thread of its own.
            threading.Thread(target=self.answer_ns, args=(q, addr), daemon=True).start()
            return
        if not q.question or q.question[0].rdtype != dns.rdatatype.SOA:
            return
        origin = q.question[0].name.to_text()
        with self.lock:
            self.first_query.setdefault(origin, time.monotonic())
            self.soa_queries[origin] = self.soa_queries.get(origin, 0) + 1
        r = self.reply(q)
        r.answer.append(soa(origin))
        self.udp.sendto(r.to_wire(), addr)

    # A transfer (or fetch) counts as open at the master from its question
    # to just before its answer goes: within the time the slave holds its
    # place, so the most open at once is never more than the places,
    # however quickly the slave starts the next one.

    def answer_ns(self, q, addr):
        origin = q.question[0].name.to_text()
        start = self.enter()
        left = False
        try:
            self.stop_event.wait(self.hold)
            r = self.reply(q)
            r.answer.append(dns.rrset.from_text(origin, 300, "IN", "NS", f"ns.{origin}"))
            r.additional.append(dns.rrset.from_text(f"ns.{origin}", 300, "IN", "A",
                                                    "192.0.2.1"))
            self.leave(self.ns_fetches, origin, start)
            left = True
            self.udp.sendto(r.to_wire(), addr)
        except OSError:
            pass
        finally:
            if not left:
                self.leave(self.ns_fetches, origin, start)

    def on_connection(self, conn):
        try:
            with conn:
                wire = self.read_message(conn)
                if wire is None:
                    return
                q = dns.message.from_wire(wire)
                origin = q.question[0].name.to_text()
                start = self.enter()
                try:
                    self.stop_event.wait(self.holds.get(origin, self.hold))
                    r = self.reply(q)
                    r.answer += [soa(origin),
                                 dns.rrset.from_text(origin, 300, "IN", "NS", f"ns.{origin}"),
                                 dns.rrset.from_text(f"ns.{origin}", 300, "IN", "A",
                                                     "192.0.2.1"),
                                 soa(origin)]
                    out = r.to_wire()
                finally:
                    self.leave(self.transfers, origin, start)
                conn.sendall(struct.pack("!H", len(out)) + out)
        except (OSError, ValueError, IndexError):
            pass


def slave_zones(count, port, kind="slave"):
    return "".join(f'zone "{zone_name(i)[:-1]}" {{ type {kind}; file "z{i}.db"; '
                   f"masters {{ {MAIN} port {port}; }}; }};\n" for i in range(count))


def all_loaded(client, count, kind="slave"):
    for i in range(count):
        try:
            if kind == "stub":
                # A stub answers below its apex with a referral.
                r = client.ask("www." + zone_name(i), "A")
                if not r.authority:
                    return False
                continue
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


def run_slave(tmp_path, master, count, options, kind="slave"):
    k = Kestrel(tmp_path, slave_zones(count, master.port, kind), options=options,
                listen6=False)
    try:
        wait_until(lambda: all_loaded(k.client, count, kind), 180, "every zone loaded")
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


def assert_one_after_another(runs, count):
    """Each zone's transfer (or fetch) ran once, none lost; each began
    soon after the one before it ended: a waiting one starts when the
    place frees, not at a retry some seconds later (5 s before, and a
    new SOA query first)."""
    zones = sorted(z for z, _, _ in runs)
    assert zones == sorted(zone_name(i) for i in range(count)), runs
    runs = sorted(runs, key=lambda r: r[1])
    for (_, _, end), (_, start, _) in zip(runs, runs[1:]):
        assert start >= end - 0.05, runs  # one place: never two at once
        assert start - end < 2.5, runs


def test_transfers_in_queues_the_deferred_transfers(tmp_path):
    """transfers-in 1, six zones of one master that holds each transfer
    0.5 s: one transfer at a time, each zone transferred once, each
    waiting transfer started as the one before ended, and no zone asked
    the master's SOA again after its deferral."""
    count = 6
    m = SlowMaster(hold=0.5)
    try:
        k = run_slave(tmp_path, m, count,
                      "  transfers-in 1;\n  serial-query-rate 100;\n")
        try:
            with m.lock:
                most, runs, queries = m.most_open, list(m.transfers), dict(m.soa_queries)
            assert most == 1
            assert_one_after_another(runs, count)
            assert queries == {zone_name(i): 1 for i in range(count)}
            assert "transfer deferred by the transfers-in quota" in k.log()
        finally:
            k.stop()
            sanitizer_clean(k.log())
    finally:
        m.close()


def test_stub_fetches_count_against_transfers_per_ns(tmp_path):
    """Four stub zones of one master that holds each NS answer 0.5 s,
    transfers-per-ns 1 with transfers-in 10: one fetch at a time, each
    started as the one before ended, every stub answering referrals."""
    count = 4
    m = SlowMaster(hold=0.5)
    try:
        k = run_slave(tmp_path, m, count,
                      "  transfers-per-ns 1;\n  transfers-in 10;\n"
                      "  serial-query-rate 100;\n", kind="stub")
        try:
            with m.lock:
                most, runs, queries = m.most_open, list(m.ns_fetches), dict(m.soa_queries)
            assert most == 1
            assert_one_after_another(runs, count)
            assert queries == {zone_name(i): 1 for i in range(count)}
            assert "transfer deferred by the transfers-per-ns quota" in k.log()
        finally:
            k.stop()
            sanitizer_clean(k.log())
    finally:
        m.close()


def transfer_counts(keyfile, port):
    """kctl status's transfers running and deferred."""
    out = _ctl.kctl(["status"], keyfile=keyfile, port=port, server=MAIN).stdout
    running = re.search(r"^xfers running: (\d+)$", out, re.M)
    deferred = re.search(r"^xfers deferred: (\d+)$", out, re.M)
    return (int(running.group(1)), int(deferred.group(1))) if running and deferred else None


def test_a_zone_deleted_mid_transfer_gives_its_place_back(tmp_path):
    """transfers-in 1: the first zone's transfer never ends, the next two
    wait, and kctl status counts one running and two deferred.  The first
    zone is taken out of the configuration: its transfer ends with it and
    the waiting ones get the place in turn (the place was lost before, and
    nothing transferred again), leaving nothing running or deferred."""
    m = SlowMaster(hold=0, holds={zone_name(0): 3600})
    keyfile, name, secret = _ctl.make_key(tmp_path)
    ctl_port = free_port()
    controls = (_ctl.key_statement(name, secret) +
                f'controls {{ inet {MAIN} port {ctl_port} allow {{ {MAIN}; }} '
                f'keys {{ "{name}"; }}; }};\n')
    try:
        options = "  transfers-in 1;\n  serial-query-rate 100;\n"
        k = Kestrel(tmp_path / "slave", controls + slave_zones(1, m.port), options=options,
                    listen6=False)
        try:
            wait_until(lambda: m.most_open == 1, 60, "the first zone's transfer")
            k.write_conf(controls + slave_zones(3, m.port), options)
            k.reload()
            wait_until(lambda: transfer_counts(keyfile, ctl_port) == (1, 2), 60,
                       "one transfer running, two deferred")
            assert "transfer deferred by the transfers-in quota" in k.log()
            k.write_conf(controls + slave_zones(3, m.port).split("\n", 1)[1], options)
            k.reload()
            for i in (1, 2):
                wait_until(lambda: all_loaded_one(k.client, i), 60, f"zone {i} loaded")
            wait_until(lambda: transfer_counts(keyfile, ctl_port) == (0, 0), 60,
                       "nothing running or deferred")
            with m.lock:
                done = sorted(z for z, _, _ in m.transfers)
            assert done == [zone_name(1), zone_name(2)]
        finally:
            k.stop()
            sanitizer_clean(k.log())
    finally:
        m.close()


def all_loaded_one(client, i):
    try:
        return bool(client.ask(zone_name(i), "SOA").answer)
    except Exception:
        return False
