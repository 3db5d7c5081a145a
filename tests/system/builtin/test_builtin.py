"""Zones the daemon makes by itself, on a loopback port: the CHAOS
information zones of the built-in view, the automatic empty zones of a
recursive view (with delegations to the configuration's own zones below
them) and the DNS64 reverse zones."""
import signal
import socket

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from conftest import binary

EMPTY_ZONES = 97


def kestrel():
    return binary("kestrel")


def write_conf(path, body, options=""):
    (path.parent / "run").mkdir(exist_ok=True)
    path.write_text(
        "options {\n"
        f'  directory "{path.parent}";\n'
        f'  pid-file "{path.parent}/run/kestrel.pid";\n'
        "  listen-on-v6 { none; };\n"
        f"{options}"
        "};\n" + body)


def log(p):
    return p.stderr_path.read_text(errors="replace")


def start(program, conf, port):
    p = program([kestrel(), "-g", "-n", "1", "-p", port, "-c", conf])
    p.wait_for(lambda: log(p).count("running") >= 1, what="running")
    return p


def sanitizer_clean(text):
    for bad in ("AddressSanitizer", "LeakSanitizer", "runtime error"):
        assert bad not in text, text[-4000:]


def empty_zone_lines(text):
    return [l.split("automatic empty zone", 1)[1] for l in text.splitlines()
            if "automatic empty zone" in l]


ZONE = """$TTL 300
@ SOA ns hostmaster 1 3600 900 604800 300
  NS ns
ns A 192.0.2.1
"""


@pytest.mark.parametrize("options, body, expected", [
    # A recursive view gets every one of them.
    ("  recursion yes;\n", "", EMPTY_ZONES),
    # Switched off, or a view that does not recurse.
    ("  recursion yes;\n  empty-zones-enable no;\n", "", 0),
    ("  recursion no;\n", "", 0),
    # Forced on without recursion.
    ("  recursion no;\n  empty-zones-enable yes;\n", "", EMPTY_ZONES),
    # Names on the disable list, or served by a zone of the view, are left out.
    ("  recursion yes;\n  disable-empty-zone \"10.in-addr.arpa\";\n"
     "  disable-empty-zone \"127.in-addr.arpa\";\n", "", EMPTY_ZONES - 2),
    ("  recursion yes;\n", 'zone "10.in-addr.arpa" { type master; file "ten.db"; };\n',
     EMPTY_ZONES - 1),
])
def test_which_views_get_empty_zones(program, tmp_path, port, options, body, expected):
    (tmp_path / "ten.db").write_text(ZONE)
    conf = tmp_path / "k.conf"
    write_conf(conf, body, options)
    p = start(program, conf, port)
    lines = empty_zone_lines(log(p))
    assert len(lines) == expected, log(p)
    if expected == EMPTY_ZONES:
        # In table order, and in the default view without a view name.
        assert lines[0] == ": 10.IN-ADDR.ARPA"
        assert lines[-1] == ": 8.B.D.0.1.0.0.2.IP6.ARPA"
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_views_name_their_empty_zones_and_chaos_views_get_none(program, tmp_path, port):
    conf = tmp_path / "k.conf"
    write_conf(conf,
               "view inside in { match-clients { 127.0.0.1; }; recursion yes; };\n"
               "view other chaos { match-clients { any; };\n"
               '  zone "x.test" chaos { type master; file "x.db"; }; };\n')
    (tmp_path / "x.db").write_text(ZONE)
    p = start(program, conf, port)
    lines = empty_zone_lines(log(p))
    assert len(lines) == EMPTY_ZONES
    assert all(l.startswith(": view inside: ") for l in lines), lines[:3]
    assert p.stop() == 0


def test_dns64_prefixes_get_reverse_zones(program, tmp_path, port):
    conf = tmp_path / "k.conf"
    write_conf(conf, "",
               "  recursion yes;\n  empty-zones-enable no;\n"
               "  dns64 64:ff9b::/96 { };\n  dns64 2001:db8:ff00::/40 { };\n")
    p = start(program, conf, port)
    text = log(p)
    assert ("dns64 reverse zone: "
            "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa.") in text, text
    assert "dns64 reverse zone: f.f.8.b.d.0.1.0.0.2.ip6.arpa." in text, text
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_reload_keeps_empty_zones_that_still_fit(program, tmp_path, port):
    conf = tmp_path / "k.conf"
    write_conf(conf, "", "  recursion yes;\n")
    p = start(program, conf, port)
    loaded = "zone 168.192.IN-ADDR.ARPA/IN: loaded serial 0"
    assert log(p).count(loaded) == 1

    # Unchanged: the zones are taken over, nothing is loaded again.
    p.signal(signal.SIGHUP)
    p.wait_for(lambda: log(p).count("running") >= 2, what="the first reload")
    text = log(p)
    assert "reloading configuration succeeded" in text
    assert len(empty_zone_lines(text)) == 2 * EMPTY_ZONES
    assert text.count(loaded) == 1
    assert text.count("IN-ADDR.ARPA/IN: loaded serial 0") == 89  # once each

    # A zone below one of them: that one is made anew with the delegation,
    # the others are still kept.
    (tmp_path / "sub.db").write_text(ZONE)
    write_conf(conf, 'zone "1.168.192.in-addr.arpa" { type master; file "sub.db"; };\n',
               "  recursion yes;\n")
    p.signal(signal.SIGHUP)
    p.wait_for(lambda: log(p).count("running") >= 3, what="the second reload")
    text = log(p)
    assert len(empty_zone_lines(text)) == 3 * EMPTY_ZONES
    assert text.count("zone 10.IN-ADDR.ARPA/IN: loaded serial 0") == 1
    assert "zone 1.168.192.in-addr.arpa/IN: loaded serial 1" in text
    assert p.stop() == 0
    sanitizer_clean(log(p))


# --- answers -------------------------------------------------------------

def query(port, name, rdtype, rdclass="IN"):
    # EDNS, so the 19 author records fit in one UDP answer.
    q = dns.message.make_query(name, rdtype, rdclass, use_edns=0, payload=4096)
    return dns.query.udp(q, "127.0.0.1", port=int(port), timeout=3)


def start_answering(program, conf, port):
    """The daemon, once it answers its first query."""
    p = start(program, conf, port)
    try:
        query(port, "version.wren", "TXT", "CH")
    except dns.exception.Timeout:
        p.stop()
        pytest.fail("the daemon does not answer queries")
    return p


def texts(response):
    out = []
    for rrset in response.answer:
        if rrset.rdtype == dns.rdatatype.TXT:
            out += [b"".join(r.strings).decode() for r in rrset]
    return out


@pytest.mark.parametrize("options, expected", [
    ("", {"version.wren": "VERSION", "id.server": None, "hostname.wren": "HOST"}),
    ('  version "not telling";\n  hostname "ns-a.test";\n  server-id "box 17";\n',
     {"version.wren": "not telling", "hostname.wren": "ns-a.test", "id.server": "box 17",
      "authors.wren": None}),
    ("  version none;\n  hostname none;\n  server-id hostname;\n",
     {"version.wren": None, "hostname.wren": None, "id.server": "HOST", "authors.wren": None}),
])
def test_chaos_information_zones(program, tmp_path, port, options, expected):
    conf = tmp_path / "k.conf"
    write_conf(conf, "", options)
    p = start_answering(program, conf, port)
    for name, want in expected.items():
        r = query(port, name, "TXT", "CH")
        assert r.rcode() == dns.rcode.NOERROR, (name, r)
        got = texts(r)
        if want is None:
            assert got == [], (name, got)
        elif want == "HOST":
            assert got == [socket.gethostname()[:255]], (name, got)
        elif want == "VERSION":
            assert len(got) == 1 and got[0], (name, got)
            assert got[0] in log(p).splitlines()[0], (name, got)
        else:
            assert got == [want], (name, got)
    if "authors.wren" not in expected:
        assert len(texts(query(port, "authors.wren", "TXT", "CH"))) == 19
    # Only the apexes have names.
    assert query(port, "x.version.wren", "TXT", "CH").rcode() == dns.rcode.NXDOMAIN
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_empty_zone_answers_nxdomain_with_its_soa(program, tmp_path, port):
    conf = tmp_path / "k.conf"
    write_conf(conf, "", "  recursion yes;\n  allow-recursion { any; };\n"
                         "  empty-contact \"admin.test\";\n")
    p = start_answering(program, conf, port)
    r = query(port, "4.3.2.10.in-addr.arpa", "PTR")
    assert r.rcode() == dns.rcode.NXDOMAIN, r
    soa = [rr for rr in r.authority if rr.rdtype == dns.rdatatype.SOA]
    assert len(soa) == 1, r
    assert soa[0].name.to_text().lower() == "10.in-addr.arpa."
    s = soa[0][0]
    assert s.mname.to_text().lower() == "10.in-addr.arpa."
    assert s.rname.to_text() == "admin.test."
    assert (s.serial, s.refresh, s.retry, s.expire, s.minimum) == (0, 28800, 7200, 604800, 86400)
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_dns64_reverse_name_is_an_alias_of_the_ipv4_name(program, tmp_path, port):
    conf = tmp_path / "k.conf"
    write_conf(conf, "", "  recursion yes;\n  allow-recursion { any; };\n"
                         "  dns64 64:ff9b::/96 { };\n")
    p = start_answering(program, conf, port)
    name = "1.0.2.0.0.0.0.c." + "0." * 16 + "b.9.f.f.4.6.0.0.ip6.arpa"
    r = query(port, name, "PTR")
    cname = [rr for rr in r.answer if rr.rdtype == dns.rdatatype.CNAME]
    assert cname and cname[0][0].target.to_text() == "1.2.0.192.in-addr.arpa.", r
    assert cname[0].ttl == 600
    assert p.stop() == 0
    sanitizer_clean(log(p))


FORWARD_ONLY = ('zone "{}" {{ type forward; forward only; '
                'forwarders {{ 127.0.0.1 port 9; }}; }};\n')


@pytest.mark.parametrize("own", [True, False])
def test_zones_of_the_view_and_of_its_new_zone_file_are_delegated(program, tmp_path, port,
                                                                  own):
    """Below an empty zone, a forward-only zone of the view or of its
    new-zone file is a delegation, not a name the empty zone denies."""
    (tmp_path / "v.newzones").write_text(FORWARD_ONLY.format("2.10.in-addr.arpa"))
    conf = tmp_path / "k.conf"
    zones = FORWARD_ONLY.format("1.10.in-addr.arpa") if own else ""
    write_conf(conf, "view v { allow-new-zones yes; recursion yes; allow-recursion { any; };\n"
                     f"{zones}}};\n")
    p = start_answering(program, conf, port)
    assert "loading additional zones for view 'v'" in log(p)

    def ask(name):
        q = dns.message.make_query(name, "PTR", use_edns=0, payload=4096)
        q.flags &= ~dns.flags.RD
        return dns.query.udp(q, "127.0.0.1", port=int(port), timeout=3)

    delegated = ["x.2.10.in-addr.arpa"] + (["x.1.10.in-addr.arpa"] if own else [])
    for name in delegated:
        r = ask(name)
        assert r.rcode() == dns.rcode.NOERROR, (name, r)
        ns = [rr for rr in r.authority if rr.rdtype == dns.rdatatype.NS]
        assert ns and ns[0].name.to_text().lower() == name.split(".", 1)[1] + ".", (name, r)
    r = ask("x.3.10.in-addr.arpa")
    assert r.rcode() == dns.rcode.NXDOMAIN, r
    assert p.stop() == 0
    sanitizer_clean(log(p))
