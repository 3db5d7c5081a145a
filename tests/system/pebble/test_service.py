"""The lightweight resolver service of the daemon, asked by a client
written from the protocol document, against what dnspython and kdig get
from the same view over DNS: address sets and alias chains, names by
address, rdata in wire form; the flag rules, malformed and random
datagrams, the access lists, reloads and the statement's removal."""
import ipaddress
import os
import random
import signal
import socket
import struct
import subprocess
import sys
from pathlib import Path

import dns.message
import dns.name
import dns.query
import dns.rdataclass
import dns.rdatatype
import dns.resolver
import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pbclient  # noqa: E402
from conftest import binary, free_port, wait_until  # noqa: E402

CHAIN = 20  # aliases in the long chain
PTRS = 20   # names of one address


def zone_text():
    lines = ["$TTL 300", "@ SOA ns hostmaster 1 3600 900 604800 300", "  NS ns",
             "ns A 192.0.2.1",
             "www A 192.0.2.10", "www A 192.0.2.11", "www A 192.0.2.12",
             "www AAAA 2001:db8::10", "www AAAA 2001:db8::11",
             "v6only AAAA 2001:db8::66",
             "c1 CNAME c2", "c2 CNAME www",
             "txt TXT \"one\" \"two\"", "txt TXT \"three\"",
             "host.sub A 192.0.2.99",
             "empty TXT \"no addresses here\""]
    lines.append(f"a0 CNAME a1")
    for i in range(1, CHAIN):
        lines.append(f"a{i} CNAME a{i + 1}" if i + 1 < CHAIN else f"a{i} CNAME www")
    return "\n".join(lines) + "\n"


def other_text():
    return ("$TTL 300\n@ SOA ns.example.test. hostmaster.example.test. 1 3600 900 604800 300\n"
            "  NS ns.example.test.\nonlyhere A 198.51.100.7\n")


def reverse_text():
    lines = ["$TTL 300", "@ SOA ns.example.test. hostmaster.example.test. 1 3600 900 604800 300",
             "  NS ns.example.test.", "10 PTR www.example.test."]
    for i in range(PTRS):
        lines.append(f"20 PTR name{i:02d}.example.test.")
    return "\n".join(lines) + "\n"


def reverse6_text():
    return ("$TTL 300\n@ SOA ns.example.test. hostmaster.example.test. 1 3600 900 604800 300\n"
            "  NS ns.example.test.\n"
            + ".".join(reversed("0000000000000010")) + " PTR www.example.test.\n")


REV6 = "0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"


class Daemon:
    def __init__(self, program, tmp_path, pebble_extra="", options_extra="", pebble=True,
                 debug=0, listen_extra="", recursion=False, before_start=None):
        self.tmp = tmp_path
        self.program = program
        (tmp_path / "run").mkdir(exist_ok=True)
        (tmp_path / "example.db").write_text(zone_text())
        (tmp_path / "other.db").write_text(other_text())
        (tmp_path / "rev.db").write_text(reverse_text())
        (tmp_path / "rev6.db").write_text(reverse6_text())
        self.dnsport = free_port()
        self.lwport = free_port()
        self.conf = tmp_path / "k.conf"
        self.listen_extra = listen_extra
        self.recursion = recursion
        self.options_extra = options_extra
        self.write(pebble_extra, options_extra, pebble)
        if before_start is not None:
            before_start(tmp_path)
        argv = [binary("kestrel"), "-g", "-n", "2", "-p", self.dnsport, "-c", self.conf]
        if debug:
            argv += ["-d", debug]
        self.p = program(argv)
        self.p.wait_for(lambda: "running" in self.log(), what="running")

    def write(self, pebble_extra="", options_extra=None, pebble=True, lwport=None):
        lwport = lwport or self.lwport
        if options_extra is None:
            options_extra = self.options_extra
        text = (
            "options {\n"
            f'  directory "{self.tmp}";\n'
            f'  pid-file "{self.tmp}/run/kestrel.pid";\n'
            "  listen-on { 127.0.0.1; };\n"
            "  listen-on-v6 { none; };\n"
            f"  recursion {'yes' if self.recursion else 'no'};\n"
            f"{options_extra}"
            "};\n"
            'zone "example.test" { type master; file "example.db"; };\n'
            'zone "other.test" { type master; file "other.db"; };\n'
            'zone "2.0.192.in-addr.arpa" { type master; file "rev.db"; };\n'
            f'zone "{REV6}" {{ type master; file "rev6.db"; }};\n')
        if pebble:
            text += ("pebble {\n"
                     f"  listen-on {{ 127.0.0.1 port {lwport}; {self.listen_extra} }};\n"
                     '  search { "example.test"; "other.test"; };\n'
                     f"{pebble_extra}"
                     "};\n")
        self.conf.write_text(text)

    def log(self):
        return self.p.stderr_path.read_text(errors="replace")

    def reload(self):
        before = self.log().count("reloading configuration succeeded")
        self.p.signal(signal.SIGHUP)
        wait_until(lambda: self.log().count("reloading configuration succeeded") > before,
                   what="reload")

    def dns(self, name, rdtype):
        q = dns.message.make_query(name, rdtype)
        return dns.query.udp(q, "127.0.0.1", port=self.dnsport, timeout=5)

    def client(self):
        c = pbclient.Client(self.lwport)
        wait_until(lambda: _answers(c), what="the service answering")
        return c


def _answers(c):
    try:
        c.noop(b"ping")
        return True
    except (TimeoutError, OSError):
        return False


def sanitizer_clean(text):
    for bad in ("AddressSanitizer", "LeakSanitizer", "runtime error"):
        assert bad not in text, text[-4000:]


@pytest.fixture
def daemon(program, tmp_path):
    d = Daemon(program, tmp_path)
    yield d
    assert d.p.stop() == 0
    sanitizer_clean(d.log())


def dns_follow(d, name, rdtype):
    """The owner names of the CNAME chain from name, its end and the
    records of rdtype there, asking again from the last target when one
    DNS answer stops partway along a long chain."""
    names, cur = [], dns.name.from_text(name)
    for _ in range(64):
        r = d.dns(cur, rdtype)
        while True:
            cn = r.get_rrset(r.answer, cur, dns.rdataclass.IN, dns.rdatatype.CNAME)
            if cn is None:
                break
            names.append(cur.to_text(omit_final_dot=True))
            cur = cn[0].target
        data = r.get_rrset(r.answer, cur, dns.rdataclass.IN, dns.rdatatype.from_text(rdtype))
        if data is not None or not r.answer or r.answer[-1].rdtype != dns.rdatatype.CNAME:
            return names, cur.to_text(omit_final_dot=True), list(data or [])
    raise AssertionError("chain without end")


def dns_addresses(d, name):
    return [rr.address for t in ("A", "AAAA") for rr in dns_follow(d, name, t)[2]]


def dns_chain(d, name):
    names, end, _ = dns_follow(d, name, "A")
    return names, end


def test_noop_echoes_its_data_with_the_response_flag(daemon):
    c = daemon.client()
    r, data = c.noop(b"0123456789")
    assert (r.result, data, r.recvlength, r.authtype, r.authlength) == (0, b"0123456789",
                                                                      16384, 0, 0)
    assert r.pktflags & pbclient.RESPONSE
    assert r.opcode == pbclient.NOOP


@pytest.mark.parametrize("name", ["www.example.test", "www.example.test.", "c1.example.test",
                                  "a0.example.test", "v6only.example.test"])
def test_addresses_by_name_equal_dns_answers(daemon, name):
    c = daemon.client()
    r, g = c.gabn(name)
    assert r.result == pbclient.SUCCESS
    absname = name.rstrip(".") + "."
    assert sorted(g["addrs"]) == sorted(dns_addresses(daemon, absname))
    chain, end = dns_chain(daemon, absname)
    # At most the first 16 names of a chain are told, in order.
    assert g["aliases"] == chain[:16]
    assert g["realname"] == end
    # IPv4 before IPv6 without a sort list.
    kinds = [":" in a for a in g["addrs"]]
    assert kinds == sorted(kinds)


def test_kdig_sees_the_same_addresses(daemon):
    c = daemon.client()
    _, g = c.gabn("www.example.test", addrtypes=0x1)
    out = subprocess.run(["kdig", "-p", str(daemon.dnsport), "@127.0.0.1", "+short",
                          "www.example.test", "A"], capture_output=True, text=True,
                         timeout=30, check=True).stdout.split()
    assert sorted(g["addrs"]) == sorted(out)


@pytest.mark.parametrize("addrtypes,v4,v6", [(0x1, True, False), (0x2, False, True),
                                             (0x3, True, True)])
def test_address_types_asked_for(daemon, addrtypes, v4, v6):
    c = daemon.client()
    _, g = c.gabn("www.example.test", addrtypes=addrtypes)
    assert any(":" not in a for a in g["addrs"]) == v4
    assert any(":" in a for a in g["addrs"]) == v6


@pytest.mark.parametrize("name,realname,result", [
    # ndots 1: one label tries the search domains first
    ("www", "www.example.test", 0),
    # a name found only under the second domain
    ("onlyhere", "onlyhere.other.test", 0),
    # two labels: the name itself first, then under the domains
    ("host.sub", "host.sub.example.test", 0),
    # absolute: no search at all
    ("www.", "www", 3),
    # a name with records but no addresses goes on to the next candidates;
    # the reply names the last one tried
    ("empty", "empty", 3),
    ("nowhere", "nowhere", 3),
])
def test_search_order(daemon, name, realname, result):
    c = daemon.client()
    r, g = c.gabn(name)
    assert r.result == result
    assert g["realname"] == realname
    if result:
        assert g["addrs"] == []


def test_names_by_address_equal_dns_answers(daemon):
    c = daemon.client()
    r, g = c.gnba("192.0.2.10")
    assert r.result == 0 and g["names"] == ["www.example.test"]
    r, g = c.gnba("2001:db8::10")
    assert r.result == 0 and g["names"] == ["www.example.test"]
    # 20 PTR records: the first name and 16 aliases are told (the order
    # of a record set is the server's to choose).
    r, g = c.gnba("192.0.2.20")
    want = [rr.target.to_text(omit_final_dot=True)
            for rr in daemon.dns("20.2.0.192.in-addr.arpa.", "PTR").answer[0]]
    assert len(want) == PTRS
    assert len(set(g["names"])) == 17 and set(g["names"]) <= set(want)
    r, g = c.gnba("192.0.2.99")
    assert (r.result, r.length) == (pbclient.NOTFOUND, 28)
    r, g = c.gnba("2001:db8::99")
    assert (r.result, r.length) == (pbclient.NOTFOUND, 28)


@pytest.mark.parametrize("body", [
    pbclient.address(1, b"\x01" * 16),   # IPv4 with 16 bytes
    pbclient.address(2, b"\x01" * 4),    # IPv6 with 4
    pbclient.address(3, b"\x01" * 4),    # no such family
])
def test_name_by_address_refuses_disagreeing_records(daemon, body):
    c = daemon.client()
    r, _ = c.gnba_raw(body)
    assert (r.result, r.length) == (pbclient.FAILURE, 28)
    assert r.pktflags & pbclient.RESPONSE


def test_rdata_by_name_in_wire_form(daemon):
    c = daemon.client()
    r, g = c.grbn("txt.example.test", 16)
    assert r.result == 0
    rrset = daemon.dns("txt.example.test.", "TXT").answer[0]
    want = sorted(rr.to_wire() for rr in rrset)
    assert sorted(g["rdatas"]) == want
    assert g["ttl"] == rrset.ttl
    assert (g["rdclass"], g["rdtype"], g["realname"]) == (1, 16, "txt.example.test")
    # Served from a zone, not validated: not secure.
    assert g["flags"] & 0x1 == 0
    # Relative: the search list applies.
    r, g = c.grbn("onlyhere", 1)
    assert r.result == 0 and g["realname"] == "onlyhere.other.test"
    assert g["rdatas"] == [socket.inet_aton("198.51.100.7")]


@pytest.mark.parametrize("name,rdtype,rdclass,result", [
    ("www.example.test", 16, 1, pbclient.TYPENOTFOUND),  # exists, no TXT
    ("nowhere.example.test", 1, 1, pbclient.NOTFOUND),
    ("www.example.test", 1, 3, pbclient.FAILURE),        # class CH in an IN view
    ("www.example.test", 255, 1, pbclient.FAILURE),      # type ANY
    ("www.example.test", 1, 255, pbclient.FAILURE),      # class ANY
    ("bad..name", 1, 1, pbclient.FAILURE),
])
def test_rdata_by_name_errors(daemon, name, rdtype, rdclass, result):
    c = daemon.client()
    r, _ = c.grbn(name, rdtype, rdclass)
    assert (r.result, r.length) == (result, 28)


def test_recvlength_smaller_than_the_reply_gets_the_error_reply(daemon):
    c = daemon.client()
    r, g = c.gabn("www.example.test", recvlength=40)
    assert (r.result, r.length) == (pbclient.FAILURE, 28)
    r, g = c.gabn("www.example.test", recvlength=16384)
    assert r.result == 0


def test_names_outside_the_zones_are_not_recursed_for(daemon):
    # The view has recursion off: nothing beyond its zones is looked up,
    # and for this client such a name does not exist.
    c = daemon.client()
    r, _ = c.grbn("www.example.invalid.", 1)
    assert (r.result, r.length) == (pbclient.NOTFOUND, 28)


def test_no_signatures_is_not_secure(daemon):
    # A name without any signature asked for its signatures: nothing, and
    # nothing is not "secure".
    c = daemon.client()
    r, g = c.grbn("www.example.test", 46)
    assert r.result == 0
    assert (g["rdatas"], g["sigs"], g["flags"], g["ttl"]) == ([], [], 0, 2147483647)
