"""kctl retransfer while a transfer of the zone is still running: the
running one began before the ask and may carry older data under the same
serial, so another whole transfer follows it.  A scripted master holds
the transfers the test asks it to, and counts them."""
import struct
import threading
from pathlib import Path

import dns.flags
import dns.message
import dns.rdatatype
import dns.rrset

from conftest import (MAIN, Kestrel, ScriptedMaster, free_port, sanitizer_clean,
                      wait_until, _load, _system)

_ctl = _load("control_ctlutil", Path(__file__).resolve().parent.parent / "control" /
             "ctlutil.py", conftest=_system)

ZONE = "held.test."


def soa():
    return dns.rrset.from_text(ZONE, 300, "IN", "SOA",
                               f"ns.{ZONE} hostmaster.{ZONE} 1 3600 600 86400 300")


class GatedMaster(ScriptedMaster):
    """Serial 1 always; a transfer waits while `gate` is clear, and each
    one that starts is counted (with how many wait at the gate)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.gate = threading.Event()
        self.gate.set()
        self.started = 0
        self.waiting = 0
        super().__init__()

    def on_datagram(self, wire, addr):
        try:
            q = dns.message.from_wire(wire)
        except Exception:
            return
        if not q.question or q.question[0].rdtype != dns.rdatatype.SOA:
            return
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA
        r.answer.append(soa())
        self.udp.sendto(r.to_wire(), addr)

    def on_connection(self, conn):
        try:
            with conn:
                wire = self.read_message(conn)
                if wire is None:
                    return
                q = dns.message.from_wire(wire)
                with self.lock:
                    self.started += 1
                    self.waiting += 1
                while not self.gate.wait(0.2):
                    if self.stop_event.is_set():
                        return
                with self.lock:
                    self.waiting -= 1
                r = dns.message.make_response(q)
                r.flags |= dns.flags.AA
                r.answer += [soa(),
                             dns.rrset.from_text(ZONE, 300, "IN", "NS", f"ns.{ZONE}"),
                             dns.rrset.from_text(f"ns.{ZONE}", 300, "IN", "A", "192.0.2.1"),
                             soa()]
                out = r.to_wire()
                conn.sendall(struct.pack("!H", len(out)) + out)
        except (OSError, ValueError, IndexError):
            pass

    def counts(self):
        with self.lock:
            return self.started, self.waiting


def test_a_retransfer_asked_during_a_transfer_gets_one_of_its_own(tmp_path):
    m = GatedMaster()
    keyfile, name, secret = _ctl.make_key(tmp_path)
    ctl_port = free_port()
    conf = (_ctl.key_statement(name, secret) +
            f'controls {{ inet {MAIN} port {ctl_port} allow {{ {MAIN}; }} '
            f'keys {{ "{name}"; }}; }};\n'
            f'zone "{ZONE[:-1]}" {{ type slave; file "held.db"; '
            f"masters {{ {MAIN} port {m.port}; }}; }};\n")

    def retransfer():
        r = _ctl.kctl(["retransfer", ZONE[:-1]], keyfile=keyfile, port=ctl_port, server=MAIN)
        assert r.returncode == 0, r.stderr

    try:
        k = Kestrel(tmp_path / "slave", conf, listen6=False)
        try:
            wait_until(lambda: m.counts() == (1, 0) and bool(k.client.ask(ZONE, "SOA").answer),
                       60, "the first transfer")
            m.gate.clear()
            retransfer()
            wait_until(lambda: m.counts() == (2, 1), 60, "the first retransfer held")
            retransfer()
            m.gate.set()
            # The first retransfer's end must not take the second's ask with it.
            wait_until(lambda: m.counts() == (3, 0), 60, "a transfer for the second retransfer")
        finally:
            k.stop()
            sanitizer_clean(k.log())
    finally:
        m.close()
