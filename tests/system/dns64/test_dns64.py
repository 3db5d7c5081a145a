"""DNS64 over the resolver against Unbound's and knot-resolver's with
64:ff9b::/96, and AAAA filtering for IPv4 clients (native IPv6 clients
keep their AAAA)."""
import socket
import struct
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from conftest import FILTERED, UNFILTERED, V6, rec

answer_sets = rec.answer_sets

NAMES = [
    ("onlya.six.lab.", "A only: synthesized"),
    ("twoa.six.lab.", "two A records: two synthesized"),
    ("onlyaaaa.six.lab.", "AAAA only: as it is"),
    ("both.six.lab.", "both: the real AAAA"),
    ("mapped.six.lab.", "AAAA only inside ::ffff:0:0/96: synthesized from the A"),
    ("alias.six.lab.", "an alias to an A-only name"),
    ("missing.six.lab.", "NXDOMAIN"),
]


# Neither peer leaves out IPv4-mapped AAAA records (kestrel does, when
# dns64 names no exclude list): that name is checked on its own below.
PEER_NAMES = [n for n in NAMES if not n[0].startswith("mapped.")]


@pytest.mark.parametrize("name,what", PEER_NAMES)
def test_same_as_unbound(kestrel, unbound, name, what):
    assert answer_sets(kestrel.query(name, "AAAA")) == answer_sets(unbound.query(name, "AAAA")), \
        what


@pytest.mark.parametrize("name,what", PEER_NAMES)
def test_same_as_knot_resolver(kestrel, kresd, name, what):
    assert answer_sets(kestrel.query(name, "AAAA")) == answer_sets(kresd.query(name, "AAAA")), \
        what


def test_synthesized_answers(kestrel):
    r = kestrel.query("onlya.six.lab.", "AAAA")
    assert r.rcode() == dns.rcode.NOERROR
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["64:ff9b::c000:201"]
    # The A question itself is untouched.
    r = kestrel.query("onlya.six.lab.", "A")
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.1"]
    r = kestrel.query("missing.six.lab.", "AAAA")
    assert r.rcode() == dns.rcode.NXDOMAIN
    # Only excluded (IPv4-mapped) AAAA records: made from the A instead.
    r = kestrel.query("mapped.six.lab.", "AAAA")
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["64:ff9b::c000:203"]
    # Synthesized TTLs stay within 600 s (the A's TTL is 300 here).
    r = kestrel.query("twoa.six.lab.", "AAAA")
    assert sorted(rd.to_text() for rrs in r.answer for rd in rrs) == \
        ["64:ff9b::c000:204", "64:ff9b::c000:205"]
    assert all(rrs.ttl <= 300 for rrs in r.answer)


def test_never_secure(kestrel):
    """AD is never set on synthesized data, also when the client asks for it."""
    import dns.message
    import dns.query
    q = dns.message.make_query("twoa.six.lab.", "AAAA", want_dnssec=True)
    q.flags |= dns.flags.AD
    r = dns.query.udp(q, kestrel.addr, port=53, timeout=15, source=rec.CLIENT)
    assert r.answer and not (r.flags & dns.flags.AD)


def test_filter_aaaa_for_ipv4_clients(kestrel_filter):
    # A and AAAA: the AAAA goes for an IPv4 client; AAAA alone stays.
    for _ in range(2):  # from the resolution and from the cache
        r = kestrel_filter.query("both.six.lab.", "AAAA")
        assert r.rcode() == dns.rcode.NOERROR and not r.answer, r
        r = kestrel_filter.query("onlyaaaa.six.lab.", "AAAA")
        assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["2001:db8::5"]
    r = kestrel_filter.query("both.six.lab.", "A")
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.2"]


def rrsets(r, section):
    return {(rrs.name.to_text(), dns.rdatatype.to_text(rrs.rdtype)) for rrs in section}


def test_filter_aaaa_of_any_answers(kestrel_filter):
    """ANY for an IPv4 client: the AAAA goes when the name has an A; from
    the cache an A is taken as there, so even an AAAA-only name loses it;
    the other rrsets stay."""
    for _ in range(2):
        r = kestrel_filter.query("both.six.lab.", "ANY")
        assert rrsets(r, r.answer) == {("both.six.lab.", "A")}, r
        r = kestrel_filter.query("onlyaaaa.six.lab.", "ANY")
        assert ("onlyaaaa.six.lab.", "AAAA") not in rrsets(r, r.answer), r
        assert "AAAA" not in {t for _, t in rrsets(r, r.additional)}


def test_filter_aaaa_of_additional_data(kestrel, kestrel_filter):
    """The mail exchange of an MX answer is given with its A only to an
    IPv4 client of the filtering server, with A and AAAA otherwise."""
    for k in (kestrel, kestrel_filter):
        k.query("www.example.lab.", "A")
        k.query("www.example.lab.", "AAAA")
    got = {}
    for name, k in (("plain", kestrel), ("filter", kestrel_filter)):
        r = k.query("mail.example.lab.", "MX")
        assert rrsets(r, r.answer) == {("mail.example.lab.", "MX")}, r
        got[name] = {t for n, t in rrsets(r, r.additional) if n == "www.example.lab."}
    assert got["plain"] == {"A", "AAAA"}
    assert got["filter"] == {"A"}


def ask(k, name, rdtype, source):
    """A query to the filtering server from an IPv4 source or from ::1."""
    q = dns.message.make_query(name, rdtype, use_edns=0, payload=4096)
    dest = V6 if ":" in source else k.addr
    r = dns.query.udp(q, dest, port=53, timeout=15, source=source, ignore_unexpected=True)
    assert not r.flags & dns.flags.TC, r
    return r


def test_native_ipv6_clients_keep_their_aaaa(kestrel_filter):
    """From ::1 (named by the filter-aaaa ACL, too) the AAAA of a name with
    A and AAAA is given in AAAA and ANY answers and as additional data;
    IPv4 clients of the same server asking in between still lose it, so no
    request's mode carries over to the next."""
    for _ in range(2):  # from the resolution and from the cache
        for source, aaaa in ((V6, True), (FILTERED, False), (V6, True)):
            r = ask(kestrel_filter, "both.six.lab.", "AAAA", source)
            assert r.rcode() == dns.rcode.NOERROR
            assert [rd.to_text() for rrs in r.answer for rd in rrs] == \
                (["2001:db8::2"] if aaaa else []), (source, r)
            r = ask(kestrel_filter, "both.six.lab.", "ANY", source)
            want = {("both.six.lab.", "A")} | ({("both.six.lab.", "AAAA")} if aaaa else set())
            assert rrsets(r, r.answer) == want, (source, r)
    kestrel_filter.query("www.example.lab.", "A")
    kestrel_filter.query("www.example.lab.", "AAAA")
    for source, types in ((V6, {"A", "AAAA"}), (FILTERED, {"A"}), (V6, {"A", "AAAA"})):
        r = ask(kestrel_filter, "mail.example.lab.", "MX", source)
        assert {t for n, t in rrsets(r, r.additional) if n == "www.example.lab."} == types, \
            (source, r)


def test_ipv4_clients_outside_the_filter_acl_keep_their_aaaa(kestrel_filter):
    r = ask(kestrel_filter, "both.six.lab.", "AAAA", UNFILTERED)
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["2001:db8::2"], r
    r = ask(kestrel_filter, "both.six.lab.", "AAAA", FILTERED)
    assert r.rcode() == dns.rcode.NOERROR and not r.answer, r


def send_from_mapped(source, dest, wire, sport=40053):
    """One UDP datagram to dest:53 from the IPv4-mapped form of source, made
    by hand (no socket of this host can send from a mapped address).  The
    server cannot answer it: its IPv6 sockets are IPv6-only."""
    def checksum(b):
        b += b"\0" * (len(b) % 2)
        s = sum(struct.unpack(f"!{len(b) // 2}H", b))
        while s >> 16:
            s = (s & 0xffff) + (s >> 16)
        return ~s & 0xffff

    src = socket.inet_pton(socket.AF_INET6, "::ffff:" + source)
    dst = socket.inet_pton(socket.AF_INET6, dest)
    length = 8 + len(wire)
    udp = struct.pack("!HHHH", sport, 53, length, 0) + wire
    csum = checksum(src + dst + struct.pack("!I3xB", length, socket.IPPROTO_UDP) + udp)
    udp = udp[:6] + struct.pack("!H", csum) + udp[8:]
    ip = struct.pack("!IHBB", 6 << 28, length, socket.IPPROTO_UDP, 64) + src + dst
    with socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
        raw.sendto(ip + udp, (dest, 0))


def cached_a(k, name):
    """The A records of name the server holds, asked without recursion."""
    r = rec.Resolver(k.addr).query(name, "A", source=FILTERED, rd=False)
    return [rd.to_text() for rrs in r.answer if rrs.rdtype == dns.rdatatype.A for rd in rrs]


def test_mapped_clients_count_as_ipv4(kestrel_filter):
    """An AAAA question of a mapped client (match-mapped-addresses lets it
    recurse) goes through the filter: with no A known for the name, the
    server looks the A up to decide, which puts it into the cache.  The
    same question of a native IPv6 client leaves the A alone."""
    ask(kestrel_filter, "fromnative.six.lab.", "AAAA", V6)
    q = dns.message.make_query("frommapped.six.lab.", "AAAA")
    deadline = time.monotonic() + 60
    while not cached_a(kestrel_filter, "frommapped.six.lab."):
        assert time.monotonic() < deadline, "the A of the mapped client's name was never fetched"
        send_from_mapped(FILTERED, V6, q.to_wire())
        time.sleep(0.5)
    assert cached_a(kestrel_filter, "frommapped.six.lab.") == ["192.0.2.6"]
    assert cached_a(kestrel_filter, "fromnative.six.lab.") == []
    # The daemon carries on answering after replies it could not send.
    assert ask(kestrel_filter, "both.six.lab.", "A", FILTERED).answer
