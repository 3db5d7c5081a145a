"""NOTIFY out is asked again when the secondary does not answer: a
scripted secondary that drops the first NOTIFY gets the same request
again and answers it (no failure logged); one that never answers gets
three tries in all, and the time-out is logged."""
import socket
import threading

import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import pytest

from conftest import MAIN, Kestrel, sanitizer_clean, wait_until, zone_text
from udp_responder import UdpResponder

ORIGIN = "other.test."


class DroppingSecondary:
    """Answers NOTIFY for the zone after dropping the first `drop` of them;
    keeps the ids of all it saw."""

    def __init__(self, drop):
        self.drop = drop
        self.seen = []
        self.lock = threading.Lock()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((MAIN, 0))
        self.port = sock.getsockname()[1]
        self.responder = UdpResponder(sock, self.answer)

    def answer(self, data):
        q = dns.message.from_wire(data)
        if q.opcode() != dns.opcode.NOTIFY:
            return None
        with self.lock:
            self.seen.append(q.id)
            if len(self.seen) <= self.drop:
                return None
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA
        r.set_rcode(dns.rcode.NOERROR)
        return r.to_wire()

    def count(self):
        with self.lock:
            return len(self.seen)

    def stop(self):
        self.responder.stop()
        self.responder.sock.close()


@pytest.mark.parametrize("drop, answered", [(1, True), (10, False)])
def test_notify_is_tried_again(tmp_path, drop, answered):
    sec = DroppingSecondary(drop)
    k = None
    try:
        (tmp_path / "other.test.db").write_text(zone_text(1).replace("example.test.", ORIGIN))
        k = Kestrel(tmp_path, f"""zone "other.test" {{
  type master;
  file "other.test.db";
  notify explicit;
  also-notify {{ {MAIN} port {sec.port}; }};
}};
""", listen6=False, args=("-d", "3"))
        # The answer is logged at debug level 3.
        if answered:
            wait_until(lambda: "notify response: success" in k.log(), 60, "the answer taken")
            assert sec.count() == 2
        else:
            wait_until(lambda: "notify response: timed out" in k.log(), 90, "the time-out")
            assert sec.count() == 3
        # The same request each time: one id.
        assert len(set(sec.seen)) == 1
    finally:
        try:
            if k is not None:
                k.stop()
                sanitizer_clean(k.log())
        finally:
            sec.stop()
