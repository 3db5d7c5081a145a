"""try-tcp-refresh: a master that never answers SOA queries over UDP
(a firewall that lets only TCP through) is asked again over TCP once the
UDP query times out, and the slave loads the zone.  Without the option
the slave stays empty and keeps asking over UDP."""
import time

import dns.rcode

from conftest import Kestrel, sanitizer_clean, soa_serial, wait_until
from test_hostile_master import FakeMaster, conf


class UdpDeafMaster(FakeMaster):
    """Reads every UDP query and answers none; counts the TCP
    connections (SOA queries and transfers)."""

    def __init__(self):
        self.udp_queries = 0
        self.tcp_connections = 0
        super().__init__()

    def on_connection(self, conn):
        self.tcp_connections += 1
        super().on_connection(conn)

    def on_datagram(self, wire, addr):
        self.udp_queries += 1


def slave_conf(port, try_tcp):
    return conf(port, False).replace("  type slave;\n",
                                     f"  type slave;\n  try-tcp-refresh {try_tcp};\n")


def test_soa_query_over_tcp_after_the_udp_one_times_out(tmp_path):
    m = UdpDeafMaster()
    k = None
    try:
        k = Kestrel(tmp_path / "yes", slave_conf(m.port, "yes"), listen6=False)
        # One UDP time-out (15 s), then TCP.
        wait_until(lambda: soa_serial(k.client) == 1, 120, "the transfer after the TCP SOA query")
        assert m.udp_queries >= 1
        assert m.tcp_connections >= 2  # the SOA query, then the transfer
        log = k.log()
        assert "(source UDP): timed out" in log
        assert "(source TCP)" not in log  # the TCP query did not fail
    finally:
        if k is not None:
            k.stop()
            sanitizer_clean(k.log())
        m.close()


def test_without_the_option_udp_is_all_there_is(tmp_path):
    m = UdpDeafMaster()
    k = None
    try:
        k = Kestrel(tmp_path / "no", slave_conf(m.port, "no"), listen6=False)
        wait_until(lambda: "(source UDP): timed out" in k.log(), 120, "the UDP time-out")
        # A TCP query would follow the time-out at once: give it a few
        # seconds to show.
        end = time.monotonic() + 5
        while time.monotonic() < end and m.tcp_connections == 0:
            time.sleep(0.1)
        assert m.tcp_connections == 0
        assert k.client.ask("example.test.", "SOA").rcode() == dns.rcode.SERVFAIL
    finally:
        if k is not None:
            k.stop()
            sanitizer_clean(k.log())
        m.close()
