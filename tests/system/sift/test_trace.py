"""+trace and +nssearch (and host -C) over a small hierarchy: root, TLD and
leaf zones served by knotd on 127.0.0.2 to 127.0.0.5 of the namespace."""
import re

import pytest

from conftest import Knot

ROOT = """. 300 IN SOA a.root. admin.root. 1 3600 900 604800 300
. 300 IN NS a.root.
a.root. 300 IN A 127.0.0.2
tld. 300 IN NS ns.tld.
ns.tld. 300 IN A 127.0.0.3
"""

TLD = """$ORIGIN tld.
$TTL 300
@ IN SOA ns admin 1 3600 900 604800 300
@ IN NS ns
ns IN A 127.0.0.3
leaf IN NS ns1.leaf
leaf IN NS ns2.leaf
ns1.leaf IN A 127.0.0.4
ns2.leaf IN A 127.0.0.5
"""

LEAF = """$ORIGIN leaf.tld.
$TTL 300
@ IN SOA ns1 admin 5 3600 900 604800 300
@ IN NS ns1
@ IN NS ns2
ns1 IN A 127.0.0.4
ns2 IN A 127.0.0.5
www IN A 192.0.2.80
"""


@pytest.fixture(scope="module")
def hierarchy(ns, tmp_path_factory):
    ns.set_hosts("127.0.0.2 a.root\n127.0.0.3 ns.tld\n"
                 "127.0.0.4 ns1.leaf.tld\n127.0.0.5 ns2.leaf.tld\n")
    base = tmp_path_factory.mktemp("hier")
    servers = [Knot(ns, base / "root", "127.0.0.2", {".": ROOT}),
               Knot(ns, base / "tld", "127.0.0.3", {"tld.": TLD}),
               Knot(ns, base / "leaf", ["127.0.0.4", "127.0.0.5"], {"leaf.tld.": LEAF})]
    yield servers
    for k in servers:
        ns.stop(k.proc)
    ns.set_hosts("")


def test_trace(ns, hierarchy, siftrun):
    ns.set_resolv("nameserver 127.0.0.2\n")
    r = siftrun("sift", "+trace", "www.leaf.tld")
    out = r.stdout
    assert r.returncode == 0, out + r.stderr
    # Root servers, then each referral, then the answer, each with its source.
    assert re.search(r"^\.\s+300\s+IN\s+NS\s+a\.root\.", out, re.M), out
    assert re.search(r";; Received \d+ bytes from 127\.0\.0\.2#53\(127\.0\.0\.2\)", out)
    assert re.search(r"^tld\.\s+300\s+IN\s+NS\s+ns\.tld\.", out, re.M)
    assert re.search(r";; Received \d+ bytes from 127\.0\.0\.2#53\(a\.root\)", out)
    assert re.search(r"^leaf\.tld\.\s+300\s+IN\s+NS\s+ns[12]\.leaf\.tld\.", out, re.M)
    assert re.search(r";; Received \d+ bytes from 127\.0\.0\.3#53\(ns\.tld\)", out)
    assert re.search(r"^www\.leaf\.tld\.\s+300\s+IN\s+A\s+192\.0\.2\.80", out, re.M)
    assert re.search(r";; Received \d+ bytes from 127\.0\.0\.[45]#53\(ns[12]\.leaf\.tld\)", out)
    assert out.index("a.root.") < out.index("ns.tld.") < out.index("192.0.2.80")


def test_trace_short(ns, hierarchy, siftrun):
    ns.set_resolv("nameserver 127.0.0.2\n")
    r = siftrun("sift", "+trace", "+short", "www.leaf.tld")
    # A trace names its servers: every line ends with where it came from.
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"NS a\.root\. from server 127\.0\.0\.2 in \d+ ms\.", lines[0]), lines
    assert any(re.fullmatch(r"A 192\.0\.2\.80 from server 127\.0\.0\.[45] in \d+ ms\.", l)
               for l in lines), lines


def test_nssearch(ns, hierarchy, siftrun):
    ns.set_resolv("nameserver 127.0.0.4\n")
    r = siftrun("sift", "+nssearch", "leaf.tld")
    lines = sorted(r.stdout.splitlines())
    assert len(lines) == 2, r.stdout
    for line, addr in zip(lines, ["127.0.0.4", "127.0.0.5"]):
        assert re.fullmatch(rf"SOA ns1\.leaf\.tld\. admin\.leaf\.tld\. 5 3600 900 604800 300 "
                            rf"from server {re.escape(addr)} in \d+ ms\.", line), line


def test_nssearch_over_tcp(ns, hierarchy, siftrun):
    # Every server is connected at once and each answers into the one lookup.
    ns.set_resolv("nameserver 127.0.0.4\n")
    r = siftrun("sift", "+nssearch", "+tcp", "leaf.tld")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = sorted(r.stdout.splitlines())
    assert [re.sub(r" in \d+ ms\.$", "", l) for l in lines] == [
        f"SOA ns1.leaf.tld. admin.leaf.tld. 5 3600 900 604800 300 from server {a}"
        for a in ["127.0.0.4", "127.0.0.5"]], r.stdout


def test_trace_over_tcp(ns, hierarchy, siftrun):
    ns.set_resolv("nameserver 127.0.0.2\n")
    r = siftrun("sift", "+trace", "+tcp", "+short", "www.leaf.tld")
    assert r.returncode == 0, r.stdout + r.stderr
    assert any(re.fullmatch(r"A 192\.0\.2\.80 from server 127\.0\.0\.[45] in \d+ ms\.", l)
               for l in r.stdout.splitlines()), r.stdout


def test_host_compares_soas(ns, hierarchy, siftrun):
    ns.set_resolv("nameserver 127.0.0.4\n")
    r = siftrun("host", "-C", "leaf.tld")
    assert r.returncode == 0
    out = r.stdout
    for addr in ["127.0.0.4", "127.0.0.5"]:
        assert (f"Nameserver {addr}:\n\tleaf.tld has SOA record ns1.leaf.tld. admin.leaf.tld. "
                "5 3600 900 604800 300\n") in out, out
