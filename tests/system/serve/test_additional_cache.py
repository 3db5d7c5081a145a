"""The additional-data cache changes no answer: the serving benchmark's
zones and query mix, asked of a daemon with the cache, of one with a cache
too small to keep much, and of one without, give byte for byte the same
replies, the first time a name is asked and again once it is cached.
After a reload or an update the additional section carries the new data
at once."""
import os
import subprocess
import time
from pathlib import Path

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.update
import pytest

from conftest import Kestrel, rrset, sanitizer_clean, texts

GEN = Path(__file__).resolve().parents[3] / "bench" / "serve" / "gen.py"

BENCH_CONF = """zone "small.bench" {{ type master; file "{d}/small.bench.zone"; }};
zone "big.bench" {{ type master; file "{d}/big.bench.zone"; }};
"""

# Records in a fixed order, so that replies compare byte for byte (the
# default order shuffles them).
FIXED = "  rrset-order { order fixed; };\n"

SETTINGS = {
    "off": "",
    "on": "  acache-enable yes;\n",
    # Room for a few entries only: most lookups find the cache full.
    "tiny": "  acache-enable yes;\n  max-acache-size 3000;\n",
}


@pytest.fixture(scope="module")
def bench_zones(tmp_path_factory):
    d = tmp_path_factory.mktemp("bench-zones")
    subprocess.run(["/usr/bin/python3", str(GEN), str(d), "4000", "1200"], check=True,
                   timeout=120)
    return d


@pytest.fixture(scope="module")
def daemons(bench_zones, tmp_path_factory):
    base = tmp_path_factory.mktemp("acache")
    started = {}
    try:
        for name, options in SETTINGS.items():
            started[name] = Kestrel(base / name, BENCH_CONF.format(d=bench_zones),
                                    listen6=False, options=FIXED + options)
        yield started
    finally:
        for k in started.values():
            k.stop()
            sanitizer_clean(k.log())


def bench_queries(bench_zones):
    out = []
    for line in (bench_zones / "queries").read_text().split("\n"):
        if line.strip():
            qname, qtype = line.split()
            out.append((qname, qtype))
    return out


@pytest.mark.parametrize("do", [False, True])
def test_the_bench_mix_is_answered_alike_with_and_without_the_cache(daemons, bench_zones, do):
    mix = bench_queries(bench_zones)
    assert len(mix) > 1000
    seen = {"additional": 0}
    # Twice over: the second pass finds the entries of the first.
    for _ in range(2):
        for i, (qname, qtype) in enumerate(mix):
            q = daemons["off"].client.make(qname, qtype, edns=1232 if do else None, do=do, id=i)
            wire = q.to_wire()
            replies = {}
            for name, k in daemons.items():
                replies[name] = k.client.raw_udp(wire, wait=5.0)
                assert replies[name] is not None, (name, qname, qtype)
            for name in ("on", "tiny"):
                assert replies[name] == replies["off"], (
                    name, dns.message.from_wire(replies[name]).to_text(),
                    dns.message.from_wire(replies["off"]).to_text())
            if dns.message.from_wire(replies["off"]).additional:
                seen["additional"] += 1
    # The mix does exercise additional data.
    assert seen["additional"] > len(mix) // 2


ZONE = """$ORIGIN re.test.
$TTL 300
@	IN SOA	ns admin {serial} 3600 600 86400 300
	NS	ns
	MX	10 mail
ns	A	192.0.2.1
mail	A	{addr}
sub	NS	ns.sub
ns.sub	A	{addr}
"""

# Where the additional section carries an address: the apex MX's target,
# and the glue of a referral.
ASKED = [("re.test", "MX", "mail.re.test."), ("www.sub.re.test", "A", "ns.sub.re.test.")]


def addresses(k, rdtype="A"):
    found = {}
    for qname, qtype, owner in ASKED:
        r = k.client.ask(qname, qtype)
        assert r.rcode() == dns.rcode.NOERROR, (qname, r.to_text())
        found[owner] = texts(rrset(r, "additional", owner, rdtype))
    return found


def each(addr):
    return {owner: {addr} for _, _, owner in ASKED}


@pytest.fixture
def changing(tmp_path):
    zone = tmp_path / "re.test.db"
    zone.write_text(ZONE.format(serial=1, addr="192.0.2.25"))
    k = Kestrel(tmp_path / "run",
                f'zone "re.test" {{ type master; file "{zone}"; '
                "allow-update { 127.0.0.1; }; };\n",
                listen6=False, options="  acache-enable yes;\n")
    yield k, zone
    k.stop()
    sanitizer_clean(k.log())


def test_a_reload_brings_the_new_additional_data_at_once(changing):
    k, zone = changing
    # Asked twice: the second answer comes from the cache.
    assert addresses(k) == each("192.0.2.25")
    assert addresses(k) == each("192.0.2.25")
    zone.write_text(ZONE.format(serial=2, addr="192.0.2.26"))
    later = time.time() + 5
    os.utime(zone, (later, later))
    k.reload()
    assert addresses(k) == each("192.0.2.26")


def test_an_update_brings_the_new_additional_data_at_once(changing):
    k, _ = changing
    assert addresses(k) == each("192.0.2.25")
    assert addresses(k) == each("192.0.2.25")
    u = dns.update.UpdateMessage("re.test")
    for name in ("mail", "ns.sub"):
        u.replace(name, 300, "A", "192.0.2.27")
        u.add(name, 300, "AAAA", "2001:db8::27")
    r = dns.query.tcp(u, "127.0.0.1", port=k.port, timeout=10)
    assert r.rcode() == dns.rcode.NOERROR
    assert addresses(k) == each("192.0.2.27")
    assert addresses(k, "AAAA") == each("2001:db8::27")


# A delegation the resolver learnt (from the authority section of a
# forwarded answer) whose name servers lie in a zone served here: their
# addresses come from the zone, through the cache's NS rrset.
LEARNT = """$ORIGIN other.test.
$TTL 300
@	IN SOA	ns1.local.test. admin 1 3600 600 86400 300
	NS	ns1.local.test.
	NS	host.wild.local.test.
	NS	ns.other.test.
ns	A	192.0.2.77
www	A	192.0.2.80
"""

LOCAL = """$ORIGIN local.test.
$TTL 300
@	IN SOA	ns1 admin 1 3600 600 86400 300
	NS	ns1
ns1	A	192.0.2.1
ns1	AAAA	2001:db8::1
*.wild	A	192.0.2.9
"""

RESOLVER_VIEW = """view "all" {{
  match-clients {{ any; }};
  recursion yes;
  allow-recursion {{ 127.0.0.1; }};
  allow-query-cache {{ 127.0.0.1; }};
  dnssec-validation no;
  forward only;
  forwarders {{ 127.0.0.1 port {port}; }};
{acache}  zone "local.test" {{ type master; file "{d}/local.test.db"; }};
}};
"""


def ttls_masked(wire):
    """The reply's bytes with every record's TTL zeroed (but the OPT
    record's): answers from the resolver's cache count down, and two
    daemons learn at different moments."""
    out = bytearray(wire)

    def skip_name(at):
        while True:
            n = out[at]
            if n & 0xC0 == 0xC0:
                return at + 2
            at += 1 + n
            if n == 0:
                return at

    at = skip_name(12) + 4
    records = sum(int.from_bytes(out[i:i + 2], "big") for i in (6, 8, 10))
    for _ in range(records):
        at = skip_name(at)
        rtype = int.from_bytes(out[at:at + 2], "big")
        if rtype != 41:
            out[at + 4:at + 8] = b"\0\0\0\0"
        at += 10 + int.from_bytes(out[at + 8:at + 10], "big")
    assert at == len(out)
    return bytes(out)


@pytest.fixture(scope="module")
def resolvers(tmp_path_factory):
    base = tmp_path_factory.mktemp("acache-learnt")
    (base / "other.test.db").write_text(LEARNT)
    (base / "local.test.db").write_text(LOCAL)
    started = {}
    try:
        started["peer"] = Kestrel(
            base / "peer", f'zone "other.test" {{ type master; file "{base}/other.test.db"; }};\n',
            listen6=False, options=FIXED)  # both resolvers learn the same order
        for name in ("off", "on"):
            started[name] = Kestrel(
                base / name,
                RESOLVER_VIEW.format(port=started["peer"].port, d=base,
                                     acache="  acache-enable yes;\n" if name == "on" else ""),
                listen6=False, options=FIXED)
        yield started
    finally:
        for k in started.values():
            k.stop()
            sanitizer_clean(k.log())


@pytest.mark.parametrize("do", [False, True])
def test_a_learnt_delegation_is_answered_alike_with_and_without_the_cache(resolvers, do):
    # Each resolver learns other.test's name servers from the peer.
    for name in ("off", "on"):
        r = resolvers[name].client.ask("www.other.test", "A", rd=True)
        assert r.rcode() == dns.rcode.NOERROR, (name, r.to_text())
        assert texts(rrset(r, "answer", "www.other.test.", "A")) == {"192.0.2.80"}
    asked = [("nowhere.other.test", "A", False),  # a referral from the cache
             ("other.test", "NS", False), ("other.test", "NS", True),
             ("www.other.test", "A", True)]
    for _ in range(3):  # the later rounds find the entries of the first
        for i, (qname, qtype, rd) in enumerate(asked):
            q = resolvers["off"].client.make(qname, qtype, rd=rd, do=do, id=i)
            replies = {}
            for name in ("off", "on"):
                replies[name] = resolvers[name].client.raw_udp(q.to_wire(), wait=5.0)
                assert replies[name] is not None, (name, qname, qtype)
            assert ttls_masked(replies["on"]) == ttls_masked(replies["off"]), (
                qname, qtype, dns.message.from_wire(replies["on"]).to_text(),
                dns.message.from_wire(replies["off"]).to_text())
    # The referral does carry the zone's addresses of its name servers.
    r = resolvers["on"].client.ask("nowhere.other.test", "A", do=do)
    assert not r.answer and rrset(r, "authority", "other.test.", "NS") is not None, r.to_text()
    assert texts(rrset(r, "additional", "ns1.local.test.", "A")) == {"192.0.2.1"}, r.to_text()
    assert texts(rrset(r, "additional", "ns1.local.test.", "AAAA")) == {"2001:db8::1"}
    assert texts(rrset(r, "additional", "host.wild.local.test.", "A")) == {"192.0.2.9"}
