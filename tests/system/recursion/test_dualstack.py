"""Dual-stack servers: a daemon run with -4 (no IPv6 dispatch) reaches a
zone whose only server has an IPv6 address (v6only.lab.) through the
dual-stack servers it is given, by address or by name, with the port
rules of the list; without them, or for zones it can reach itself, they
play no part.  Bad ports fail the load."""
import time

import dns.rcode
import pytest

from conftest import LEAF, Kestrel, refused_load

V6ONLY = "www.v6only.lab."


def addresses(msg):
    return sorted(rd.address for rrs in msg.answer for rd in rrs if rrs.rdtype == 1)


@pytest.mark.parametrize("servers", [
    f"{{ {LEAF}; }}",
    f"port 53 {{ {LEAF}; }}",
    # the address's own port wins over the list's
    f"port 5353 {{ {LEAF} port 53; }}",
    # by name: its addresses are looked up like a server's (here a fetch)
    '{ "ns1.example.lab."; }',
    'port 5353 { "ns1.example.lab." port 53; }',
    # an alternate of a family the host lacks is skipped
    f"{{ fd00:53::2; {LEAF}; }}",
], ids=["address", "list-port", "own-port", "name", "name-own-port", "skips-ipv6"])
def test_a_zone_served_only_over_ipv6_is_reached_through_them(netns, hierarchy, tmp_path,
                                                              servers):
    k = Kestrel(tmp_path / "k", hierarchy.hint, args=("-4",),
                extra_options=f"  dual-stack-servers {servers};\n")
    try:
        r = k.query(V6ONLY)
        assert r.rcode() == dns.rcode.NOERROR, r
        assert addresses(r) == ["192.0.2.80"]
        # The zones it reaches itself are asked as before.
        assert addresses(k.query("www.example.lab.")) != []
    finally:
        k.stop()


def test_without_them_the_zone_fails(netns, hierarchy, tmp_path):
    k = Kestrel(tmp_path / "k", hierarchy.hint, args=("-4",))
    try:
        assert k.query(V6ONLY).rcode() == dns.rcode.SERVFAIL
        assert addresses(k.query("www.example.lab.")) != []
    finally:
        k.stop()


def test_a_dead_alternate_is_not_asked_for_reachable_zones(netns, hierarchy, tmp_path):
    # 127.0.6.1 never answers: a zone reachable by IPv4 must not wait on it.
    k = Kestrel(tmp_path / "k", hierarchy.hint, args=("-4",),
                extra_options="  dual-stack-servers { 127.0.6.1; };\n")
    try:
        r = k.query("www.other.lab.")
        assert r.rcode() == dns.rcode.NOERROR and addresses(r) != []
        assert k.query(V6ONLY, timeout=30).rcode() == dns.rcode.SERVFAIL
    finally:
        k.stop()


@pytest.mark.parametrize("servers", [
    "port 70000 { 127.0.3.1; }",
    '{ "ns1.example.lab." port 65536; }',
])
def test_a_port_out_of_range_fails_the_load(netns, tmp_path, servers):
    assert "out of range" in refused_load(tmp_path, f"dual-stack-servers {servers};")
