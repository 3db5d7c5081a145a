"""NOTIFY out is asked again when the secondary does not answer: a
scripted secondary that drops the first NOTIFY gets the same request
again and answers it (no failure logged); one that answers none of the
three UDP tries is sent the NOTIFY once more over TCP, where it is
answered, or not (then the time-out is logged)."""
import socket
import struct
import threading
from pathlib import Path

import dns.exception
import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import pytest

from conftest import MAIN, Kestrel, free_port, sanitizer_clean, wait_until, zone_text
from loadmodule import load as _load
from udp_responder import UdpResponder

HERE = Path(__file__).resolve().parent

ORIGIN = "other.test."


# The scripted peers' reader of a TCP message's exact length.
recv_exactly = _load("sift_fakeserver", HERE.parent / "sift" / "fakeserver.py").read_exact


class DroppingSecondary:
    """Answers NOTIFY for the zone over UDP after dropping the first `drop`
    of them (keeps the ids of all it saw), and takes NOTIFY over TCP on
    the same port, answering it when `tcp_answers`."""

    def __init__(self, drop, tcp_answers):
        self.drop = drop
        self.tcp_answers = tcp_answers
        self.seen = []
        self.tcp_seen = []  # the NOTIFY messages read over TCP
        self.lock = threading.Lock()
        # Free for both protocols: the TCP listener takes the same port.
        self.port = free_port()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((MAIN, self.port))
        self.responder = UdpResponder(sock, self.answer)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((MAIN, self.port))
        self.listener.listen(4)
        self.listener.settimeout(0.5)
        self.conns = []
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @staticmethod
    def reply(q):
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA
        r.set_rcode(dns.rcode.NOERROR)
        return r.to_wire()

    def answer(self, data):
        q = dns.message.from_wire(data)
        if q.opcode() != dns.opcode.NOTIFY:
            return None
        with self.lock:
            self.seen.append(q.id)
            if len(self.seen) <= self.drop:
                return None
        return self.reply(q)

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.conns.append(conn)
            conn.settimeout(30)
            try:
                head = recv_exactly(conn, 2)
                data = recv_exactly(conn, struct.unpack("!H", head)[0]) if head else None
                if data is None:
                    continue
                q = dns.message.from_wire(data)
                with self.lock:
                    self.tcp_seen.append(q)
                if self.tcp_answers:
                    out = self.reply(q)
                    conn.sendall(struct.pack("!H", len(out)) + out)
            except (OSError, ValueError, dns.exception.DNSException):
                continue

    def count(self):
        with self.lock:
            return len(self.seen)

    def stop(self):
        self.running = False
        self.thread.join(5)
        for c in self.conns:
            c.close()
        self.listener.close()
        self.responder.stop()
        self.responder.sock.close()


@pytest.mark.parametrize("drop, tcp_answers, udp_tries, outcome", [
    (1, True, 2, ": success"),
    (10, True, 3, " over TCP: success"),
    (10, False, 3, " over TCP: timed out"),
])
def test_notify_is_tried_again(tmp_path, drop, tcp_answers, udp_tries, outcome):
    sec = DroppingSecondary(drop, tcp_answers)
    k = None
    try:
        (tmp_path / "other.test.db").write_text(zone_text(7).replace("example.test.", ORIGIN))
        k = Kestrel(tmp_path, f"""zone "other.test" {{
  type master;
  file "other.test.db";
  notify explicit;
  also-notify {{ {MAIN} port {sec.port}; }};
}};
""", listen6=False, args=("-d", "3"))
        # The answer is logged at debug level 3.
        outcome = f"notify response from {MAIN}#{sec.port}{outcome}"
        wait_until(lambda: outcome in k.log(), 90, outcome)
        assert sec.count() == udp_tries
        # The same request each time over UDP: one id.
        assert len(set(sec.seen)) == 1
        log = k.log()
        if udp_tries == 3:
            assert f"notify to {MAIN}#{sec.port}: no answer over UDP; trying TCP" in log
            # One try over TCP, carrying the zone's SOA as the UDP ones did.
            assert len(sec.tcp_seen) == 1
            q = sec.tcp_seen[0]
            assert q.opcode() == dns.opcode.NOTIFY and q.flags & dns.flags.AA
            assert q.answer and q.answer[0][0].serial == 7
        else:
            assert "trying TCP" not in log and not sec.tcp_seen
    finally:
        try:
            if k is not None:
                k.stop()
                sanitizer_clean(k.log())
        finally:
            sec.stop()
