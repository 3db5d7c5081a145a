"""A zone deleted while a request that read it has not ended: its
response is still on its way to a TCP client that does not read, or it
waits for the forwarder to answer the name an alias of the zone leads to.
The request must not touch the zone that is gone, and the daemon goes on
answering."""
import socket
import struct
import threading
import time

import dns.message
import dns.query
import dns.rcode
import dns.rrset

from conftest import free_port
from ctlutil import Daemon, inet_channel, kctl, write_conf, zone_text
from udp_responder import UdpResponder

# About 60 KB of TXT records at one name: a handful of answers fill the
# socket buffers of a client that reads nothing.
BIG = "".join(f'big TXT "{i:03d}{"x" * 230}"\n' for i in range(250))
QUERIES = 80


def server_send_queue(dns_port, client_port):
    """Octets the daemon's side of the connection has not had taken, or
    None before the connection shows up."""
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        f = line.split()
        local, remote = f[1], f[2]
        if (local.endswith(f":{dns_port:04X}") and remote.endswith(f":{client_port:04X}")):
            return int(f[4].split(":")[0], 16)
    return None


def wait_stalled(dns_port, client_port, timeout=60):
    """Until the daemon's queue to the client stays full: its sends wait."""
    deadline = time.monotonic() + timeout
    last, same = None, 0
    while time.monotonic() < deadline:
        now = server_send_queue(dns_port, client_port)
        if now and now == last:
            same += 1
            if same >= 5:
                return
        else:
            same = 0
        last = now
        time.sleep(0.1)
    raise AssertionError(f"the daemon's sends never waited (queue {last})")


def read_answers(sock, count, timeout=60):
    sock.settimeout(timeout)
    got = []
    buf = b""
    while len(got) < count:
        while len(buf) >= 2 and len(buf) >= 2 + struct.unpack("!H", buf[:2])[0]:
            n = struct.unpack("!H", buf[:2])[0]
            got.append(dns.message.from_wire(buf[2:2 + n]))
            buf = buf[2 + n:]
        if len(got) >= count:
            break
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    return got


def sanitizer_clean(d):
    log = d.log()
    for word in ("AddressSanitizer", "ThreadSanitizer", "runtime error:"):
        assert word not in log, log[-6000:]


def test_a_zone_deleted_under_a_waiting_response_is_not_read_at_its_end(program, tmp_path):
    keyfile, _, _, ctl_port, controls = inet_channel(tmp_path)
    dns_port = free_port()
    conf = write_conf(tmp_path, dns_port, controls, options="  allow-new-zones yes; recursion no;\n")
    d = Daemon(program, tmp_path, conf)
    (tmp_path / "held.db").write_text(zone_text(3) + BIG)
    r = kctl(["addzone", "held.example", "{", "type", "master;", "file", '"held.db";', "};"],
             keyfile=keyfile, port=ctl_port)
    assert r.returncode == 0, (r.stdout, r.stderr)
    probe = dns.query.tcp(dns.message.make_query("big.held.example", "TXT"), "127.0.0.1",
                          port=dns_port, timeout=30)
    assert probe.rcode() == dns.rcode.NOERROR and len(probe.answer[0]) == 250

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # A small window: the answers pile up in the daemon's buffer.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", dns_port))
        client_port = sock.getsockname()[1]
        wire = b""
        for i in range(QUERIES):
            q = dns.message.make_query("big.held.example", "TXT")
            q.id = i
            w = q.to_wire()
            wire += struct.pack("!H", len(w)) + w
        sock.sendall(wire)
        wait_stalled(dns_port, client_port)

        r = kctl(["delzone", "held.example"], keyfile=keyfile, port=ctl_port)
        assert r.returncode == 0, (r.stdout, r.stderr)
        d.wait_log("zone held.example removed via delzone")
        gone = dns.query.udp(dns.message.make_query("big.held.example", "TXT"), "127.0.0.1",
                             port=dns_port, timeout=30)
        assert gone.rcode() != dns.rcode.NOERROR or not gone.answer

        # Now the waiting sends complete and their requests end.
        answers = read_answers(sock, QUERIES)
        assert answers, "no answer came"
        assert answers[0].rcode() == dns.rcode.NOERROR and len(answers[0].answer[0]) == 250
    finally:
        sock.close()

    after = dns.query.udp(dns.message.make_query("static.example", "SOA"), "127.0.0.1",
                          port=dns_port, timeout=30)
    assert after.rcode() in (dns.rcode.REFUSED, dns.rcode.NOERROR, dns.rcode.NXDOMAIN)
    assert d.proc.alive()
    sanitizer_clean(d)


class HeldForwarder(UdpResponder):
    """Answers each question with an address, but only once the test lets
    it: the first question is noted, and the answer waits."""

    def __init__(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        self.asked = threading.Event()
        self.release = threading.Event()
        super().__init__(sock, None)

    def answer_from(self, data, peer):
        q = dns.message.from_wire(data)
        self.asked.set()
        self.release.wait(60)
        r = dns.message.make_response(q)
        r.answer.append(dns.rrset.from_text(q.question[0].name, 60, "IN", "A", "192.0.2.7"))
        return r.to_wire()

    def stop(self):
        self.release.set()
        super().stop()
        self.sock.close()


def test_a_zone_deleted_while_a_request_of_it_waits_for_a_fetch(program, tmp_path):
    fwd = HeldForwarder()
    try:
        keyfile, _, _, ctl_port, controls = inet_channel(tmp_path)
        dns_port = free_port()
        conf = write_conf(tmp_path, dns_port, controls,
                          options=("  allow-new-zones yes; dnssec-validation no;\n"
                                   "  recursion yes; allow-recursion { 127.0.0.1; };\n"
                                   f"  forwarders {{ 127.0.0.1 port {fwd.port}; }}; forward only;\n"))
        d = Daemon(program, tmp_path, conf)
        (tmp_path / "held.db").write_text(zone_text(3) + "alias CNAME target.slow.test.\n")
        r = kctl(["addzone", "held.example", "{", "type", "master;", "file", '"held.db";', "};"],
                 keyfile=keyfile, port=ctl_port)
        assert r.returncode == 0, (r.stdout, r.stderr)

        answer = {}

        def ask():
            try:
                answer["r"] = dns.query.udp(dns.message.make_query("alias.held.example", "A"),
                                            "127.0.0.1", port=dns_port, timeout=60)
            except Exception as e:  # noqa: BLE001 - reported below
                answer["error"] = e

        asker = threading.Thread(target=ask, daemon=True)
        asker.start()
        assert fwd.asked.wait(60), "the forwarder was never asked"
        r = kctl(["delzone", "held.example"], keyfile=keyfile, port=ctl_port)
        assert r.returncode == 0, (r.stdout, r.stderr)
        d.wait_log("zone held.example removed via delzone")
        fwd.release.set()
        asker.join(90)
        assert "r" in answer, answer

        after = dns.query.udp(dns.message.make_query("static.example", "SOA"), "127.0.0.1",
                              port=dns_port, timeout=30)
        assert after is not None
        assert d.proc.alive()
        sanitizer_clean(d)
    finally:
        fwd.stop()
