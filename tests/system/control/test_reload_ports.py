"""`kctl reload` takes new UDP port ranges for the questions the server
sends, and a reload that leaves them as they were keeps the ones in
service (the lists are not built again then, but they must still hold)."""
import socket

import dns.message
import dns.query
import dns.rcode
import dns.rrset

from conftest import free_port
from ctlutil import Daemon, inet_channel, kctl, write_conf
from udp_responder import UdpResponder

# Two ranges apart, below the kernel's ephemeral ports.
FIRST = (20100, 20199)
SECOND = (20600, 20699)


class Forwarder(UdpResponder):
    """Answers every question with one address and notes, by name, the
    source port it came from."""

    def __init__(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        self.ports = {}
        super().__init__(sock, None)

    def answer_from(self, data, peer):
        q = dns.message.from_wire(data)
        name = q.question[0].name
        self.ports[name.to_text().lower()] = peer[1]
        r = dns.message.make_response(q)
        r.answer.append(dns.rrset.from_text(name, 60, "IN", "A", "192.0.2.7"))
        return r.to_wire()

    def stop(self):
        super().stop()
        self.sock.close()


def test_reload_takes_changed_port_ranges_and_keeps_unchanged_ones(program, tmp_path):
    fwd = Forwarder()
    try:
        dns_port = free_port()
        keyfile, _, _, ctl_port, controls = inet_channel(tmp_path)

        def write(ports, avoid=""):
            return write_conf(
                tmp_path, dns_port, controls,
                options=(f"  recursion yes; allow-recursion {{ 127.0.0.1; }};\n"
                         f"  forwarders {{ 127.0.0.1 port {fwd.port}; }}; forward only;\n"
                         f"  use-v4-udp-ports {{ range {ports[0]} {ports[1]}; }};\n"
                         f"  avoid-v4-udp-ports {{ {avoid} }};\n"))

        Daemon(program, tmp_path, write(FIRST))

        def source_ports(prefix):
            out = []
            for i in range(4):
                name = f"{prefix}{i}.test."
                r = dns.query.udp(dns.message.make_query(name, "A"), "127.0.0.1",
                                  port=dns_port, timeout=20)
                assert r.rcode() == dns.rcode.NOERROR, name
                out.append(fwd.ports[name])
            return out

        def within(ports, rng):
            return all(rng[0] <= p <= rng[1] for p in ports)

        def reload():
            r = kctl(["reload"], keyfile=keyfile, port=ctl_port)
            assert r.returncode == 0, (r.stdout, r.stderr)

        got = source_ports("a")
        assert within(got, FIRST), got
        # Changed: the new range from the reload on.
        write(SECOND)
        reload()
        got = source_ports("b")
        assert within(got, SECOND), got
        # Unchanged (the same text again): still the second range.
        reload()
        got = source_ports("c")
        assert within(got, SECOND), got
        # Only the ports to avoid change: all of the range but its last port.
        write(SECOND, avoid=f"range {SECOND[0]} {SECOND[1] - 1};")
        reload()
        got = source_ports("d")
        assert got == [SECOND[1]] * 4, got
    finally:
        fwd.stop()
