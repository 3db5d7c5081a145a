"""Which view answers (match-clients, match-destinations, order), the
query ACL of a zone, the built-in CHAOS view, automatic empty zones and a
broken zone file beside zones that serve."""
import re
import socket
import subprocess

import dns.flags
import dns.rcode
import pytest

from conftest import (LAB, MAIN, SERVER_ID, SIDE, STRANGER, ZONES, Kestrel, binary,
                      rrset, sanitizer_clean, texts)


@pytest.mark.parametrize("source,dest,address", [
    (MAIN, MAIN, "192.0.2.80"),
    (STRANGER, MAIN, "192.0.2.80"),
    # The lab's client also matches the public view: the first view wins.
    (LAB, MAIN, "10.1.0.80"),
    # Through the other address the destination view answers.
    (SIDE, SIDE, "10.3.0.80"),
])
@pytest.mark.parametrize("tcp", [False, True])
def test_view_selection(ask, source, dest, address, tcp):
    r = ask("www.example.test", "A", source=source, addr=dest, tcp=tcp)
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    assert texts(r.answer[0]) == {address}


def test_names_of_one_view_only(ask):
    r = ask("lab.example.test", "TXT", source=LAB)
    assert texts(r.answer[0]) == {'"only in the lab"'}
    assert ask("lab.example.test", "TXT").rcode() == dns.rcode.NXDOMAIN
    # A zone the lab view does not have is not answered there.
    r = ask("host.other.test", "A", source=LAB)
    assert r.rcode() == dns.rcode.REFUSED and r.answer == []


@pytest.mark.parametrize("tcp", [False, True])
def test_allow_query_refuses(ask, tcp):
    r = ask("www.closed.test", "A", source=MAIN, tcp=tcp)
    assert r.rcode() == dns.rcode.REFUSED
    assert not r.flags & dns.flags.AA
    assert r.answer == [] and r.authority == []
    # Another client of the same view is let in.
    r = ask("www.closed.test", "A", source=STRANGER, tcp=tcp)
    assert r.rcode() == dns.rcode.NOERROR
    assert texts(r.answer[0]) == {"192.0.2.61"}


def version_number():
    out = subprocess.run([binary("kestrel"), "-v"], capture_output=True, text=True,
                         timeout=30).stdout.split()
    return out[1]


def chaos_txt(ask, name, source=MAIN):
    r = ask(name, "TXT", "CH", source=source)
    assert r.rcode() == dns.rcode.NOERROR, r
    assert r.flags & dns.flags.AA
    got = rrset(r, "answer", name + ".", "TXT")
    return [b"".join(x.strings).decode() for x in got] if got is not None else []


def test_chaos_version_and_id(ask):
    assert chaos_txt(ask, "version.wren") == [version_number()]
    assert chaos_txt(ask, "id.server") == [SERVER_ID]
    assert chaos_txt(ask, "hostname.wren") == [socket.gethostname()]
    authors = chaos_txt(ask, "authors.wren")
    assert len(authors) >= 1 and all(authors)


def test_chaos_answers_reach_every_client(ask):
    # The CHAOS view takes requests of its class from any address.
    assert chaos_txt(ask, "version.wren", source=LAB) == [version_number()]


def test_chaos_zone_apex_records(ask):
    r = ask("version.wren", "SOA", "CH")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    assert rrset(r, "answer", "version.wren.", "SOA") is not None
    r = ask("version.wren", "NS", "CH")
    assert rrset(r, "answer", "version.wren.", "NS") is not None


def test_chaos_name_below_the_apex_does_not_exist(ask):
    r = ask("more.version.wren", "TXT", "CH")
    assert r.rcode() == dns.rcode.NXDOMAIN
    assert rrset(r, "authority", "version.wren.", "SOA") is not None


@pytest.mark.parametrize("qname,zone", [
    ("1.0.0.10.in-addr.arpa", "10.in-addr.arpa."),
    ("5.4.168.192.in-addr.arpa", "168.192.in-addr.arpa."),
    ("9.9.20.172.in-addr.arpa", "20.172.in-addr.arpa."),
    ("1.2.0.192.in-addr.arpa", "2.0.192.in-addr.arpa."),
    ("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
     "8.b.d.0.1.0.0.2.ip6.arpa."),
])
def test_automatic_empty_zone_answers_nxdomain_with_its_soa(served, ask, qname, zone):
    r = ask(qname, "PTR")
    assert r.rcode() == dns.rcode.NXDOMAIN
    assert r.flags & dns.flags.AA
    assert r.answer == []
    soa = rrset(r, "authority", zone, "SOA")
    assert soa is not None, r
    # Without empty-server the primary server is the zone's own name.
    assert soa[0].mname.to_text().lower() == zone
    assert soa[0].serial == 0
    assert re.search(r"automatic empty zone: view public: " + re.escape(zone[:-1]),
                     served.log(), re.I)


def test_empty_zone_apex_answers_its_soa(ask):
    r = ask("10.in-addr.arpa", "SOA")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    assert rrset(r, "answer", "10.in-addr.arpa.", "SOA") is not None


def test_no_empty_zones_in_a_view_without_them(ask):
    # The lab view does not recurse and does not ask for them.
    r = ask("1.0.0.10.in-addr.arpa", "PTR", source=LAB)
    assert r.rcode() == dns.rcode.REFUSED


def test_broken_zone_is_reported_with_file_and_line(served):
    log = served.log()
    assert re.search(r"zone bad\.test/IN/public: bad\.test\.db:6: ns\.bad\.test/A: ", log), \
        log[-3000:]
    assert "zone bad.test/IN/public: not loaded due to errors." in log
    # The zones beside it loaded.
    for zone in ("example.test", "other.test", "closed.test", "secure.test"):
        assert re.search(rf"zone {re.escape(zone)}/IN/public: loaded serial \d+", log), zone
    assert "zone example.test/IN/lab: loaded serial 2026122611" in log


def test_broken_zone_answers_servfail_and_the_others_serve(ask):
    r = ask("www.bad.test", "A")
    assert r.rcode() == dns.rcode.SERVFAIL
    assert r.answer == []
    assert ask("www.example.test", "A").rcode() == dns.rcode.NOERROR
    assert ask("host.other.test", "A").rcode() == dns.rcode.NOERROR


LONG = "v" * 300


@pytest.mark.parametrize("options,expected", [
    # A configured version hides the authors too.
    ('version "test build 7";', {"version.wren": ["test build 7"], "authors.wren": []}),
    ("version none;", {"version.wren": [], "authors.wren": []}),
    (f'version "{LONG}";', {"version.wren": [LONG[:255]]}),
    ('hostname "box.example"; server-id none;',
     {"hostname.wren": ["box.example"], "id.server": []}),
    ("hostname none; server-id hostname;",
     {"hostname.wren": [], "id.server": [socket.gethostname()]}),
])
def test_chaos_answers_follow_the_options(tmp_path, options, expected):
    k = Kestrel(tmp_path, "", options=f"  {options}\n")
    try:
        for name, txt in expected.items():
            assert chaos_txt(k.client.ask, name) == txt, name
    finally:
        status = k.stop()
    assert status == 0, k.log()[-3000:]
    sanitizer_clean(k.log())


def test_no_matching_view(tmp_path):
    k = Kestrel(tmp_path, f"""view "lab-only" {{
  match-clients {{ {LAB}; }};
  zone "example.test" {{ type master; file "{ZONES}/lab-example.test.db"; }};
}};
""")
    try:
        assert texts(k.client.ask("www.example.test", "A", source=LAB).answer[0]) == {"10.1.0.80"}
        r = k.client.ask("www.example.test", "A")
        assert r.rcode() == dns.rcode.REFUSED and r.answer == []
        # An opcode that is not implemented is NOTIMP even without a view.
        q = k.client.make("www.example.test", "A")
        q.set_opcode(2)
        assert k.client.udp(q).rcode() == dns.rcode.NOTIMP
    finally:
        status = k.stop()
    assert status == 0, k.log()[-3000:]


def test_allow_query_falls_back_from_zone_to_view_to_options(tmp_path):
    zones = ""
    for name, acl in [("plain.test", ""), ("open.test", "allow-query { any; };")]:
        (tmp_path / f"{name}.db").write_text(
            "$TTL 300\n@ SOA ns admin 1 3600 600 86400 300\n NS ns\nns A 192.0.2.1\n")
        zones += f'  zone "{name}" {{ type master; file "{tmp_path}/{name}.db"; {acl} }};\n'
    k = Kestrel(tmp_path / "run", f"""view "strict" {{
  match-clients {{ {LAB}; }};
  allow-query {{ {LAB}; }};
{zones}}};
view "rest" {{
  match-clients {{ any; }};
{zones}}};
""", options=f"  allow-query {{ {STRANGER}; }};\n")
    try:
        def rcode(zone, source):
            return k.client.ask(f"ns.{zone}", "A", source=source).rcode()
        # The view's own ACL, the zone's over it.
        assert rcode("plain.test", LAB) == dns.rcode.NOERROR
        assert rcode("open.test", LAB) == dns.rcode.NOERROR
        # No ACL in the view: the options block's.
        assert rcode("plain.test", STRANGER) == dns.rcode.NOERROR
        assert rcode("plain.test", MAIN) == dns.rcode.REFUSED
        assert rcode("open.test", MAIN) == dns.rcode.NOERROR
    finally:
        status = k.stop()
    assert status == 0, k.log()[-3000:]


def test_empty_zone_options_shape_the_answers(tmp_path):
    k = Kestrel(tmp_path, "", options='  empty-zones-enable yes;\n'
                '  empty-server "ns.empty.example";\n'
                '  empty-contact "admin.empty.example";\n'
                '  disable-empty-zone "10.IN-ADDR.ARPA";\n')
    try:
        r = k.client.ask("5.4.168.192.in-addr.arpa", "PTR")
        assert r.rcode() == dns.rcode.NXDOMAIN and r.flags & dns.flags.AA
        soa = rrset(r, "authority", "168.192.in-addr.arpa.", "SOA")
        assert soa[0].mname.to_text() == "ns.empty.example."
        assert soa[0].rname.to_text() == "admin.empty.example."
        r = k.client.ask("168.192.in-addr.arpa", "NS")
        assert texts(r.answer[0]) == {"ns.empty.example."}
        # The disabled one is not made: nothing here answers for it.
        r = k.client.ask("1.0.0.10.in-addr.arpa", "PTR")
        assert r.rcode() == dns.rcode.REFUSED
    finally:
        status = k.stop()
    assert status == 0, k.log()[-3000:]
