"""sift, host and quiz against kestrel serving a test zone on 127.0.0.30
port 53 of the namespace."""
import re
import time

import dns.rdatatype
import pytest

from conftest import records_of, tool
from test_sift import REV4, REV6, ZONE as EXAMPLE, check_every_type

ZONE = """$ORIGIN kestrel.test.
$TTL 300
@       IN SOA ns1 hostmaster 7 3600 900 604800 300
@       IN NS ns1
@       IN MX 10 mail
ns1     IN A 127.0.0.30
www     IN A 192.0.2.1
www     IN A 192.0.2.2
www     IN AAAA 2001:db8::1
mail    IN A 192.0.2.25
alias   IN CNAME www
txt     IN TXT "hello world" "semi; colon"
_sip._tcp IN SRV 10 20 5060 sip
sip     IN A 192.0.2.5
"""

ADDR = "127.0.0.30"


@pytest.fixture(scope="module")
def kestrel(ns, tmp_path_factory):
    base = tmp_path_factory.mktemp("kestrel")
    # The daemon listens on the addresses its interface scan finds, so the
    # address is given to the namespace's loopback.
    ns.run(["ip", "addr", "add", f"{ADDR}/32", "dev", "lo"])
    (base / "kestrel.test.db").write_text(ZONE)
    zones = {"kestrel.test": "kestrel.test.db", "example.test": "example.test.db",
             "2.0.192.in-addr.arpa": "rev4.db", "8.b.d.0.1.0.0.2.ip6.arpa": "rev6.db"}
    (base / "example.test.db").write_text(EXAMPLE)
    (base / "rev4.db").write_text(REV4)
    (base / "rev6.db").write_text(REV6)
    (base / "kestrel.conf").write_text(
        "options {\n"
        f'  directory "{base}";\n'
        "  pid-file none;\n"
        f"  listen-on port 53 {{ {ADDR}; }};\n"
        "  listen-on-v6 { none; };\n"
        "  recursion no;\n"
        "  allow-query { any; };\n"
        "};\n" +
        "".join(f'zone "{z}" {{ type master; file "{f}"; }};\n' for z, f in zones.items()))
    p = ns.spawn([tool("kestrel"), "-g", "-n", "1", "-c", str(base / "kestrel.conf")],
                 base / "kestrel.log")
    answered = False
    deadline = time.time() + 30  # a loaded machine starts a sanitized daemon slowly
    while time.time() < deadline and p.poll() is None:
        r = ns.run([tool("sift"), f"@{ADDR}", "+time=1", "+tries=1", "+short", "kestrel.test",
                    "SOA"], timeout=10)
        if any(line and not line.startswith(";") for line in r.stdout.splitlines()):
            answered = True
            break
        time.sleep(0.5)
    if not answered:
        ns.stop(p)
        pytest.fail("kestrel did not answer within the start-up wait")
    yield p
    ns.stop(p)


@pytest.fixture(autouse=True)
def kestrel_resolver(ns):
    ns.set_resolv(f"nameserver {ADDR}\n")


@pytest.mark.parametrize("transport", ["+notcp", "+tcp"])
def test_records_read_back(kestrel, siftrun, transport):
    r = siftrun("sift", transport, "+nocmd", "+nocomments", "+nostats", "+noquestion",
                "www.kestrel.test", "A")
    assert r.returncode == 0, r.stdout + r.stderr
    got = records_of(r.stdout)
    assert sorted(rd.to_text() for rd in got[("www.kestrel.test.", dns.rdatatype.A)]) == [
        "192.0.2.1", "192.0.2.2"]


@pytest.mark.parametrize("args, want", [
    (["www.kestrel.test", "AAAA"], ["2001:db8::1"]),
    (["kestrel.test", "MX"], ["10 mail.kestrel.test."]),
    (["txt.kestrel.test", "TXT"], ['"hello world" "semi; colon"']),
    (["_sip._tcp.kestrel.test", "SRV"], ["10 20 5060 sip.kestrel.test."]),
    (["alias.kestrel.test", "A"], ["www.kestrel.test.", "192.0.2.1", "192.0.2.2"]),
])
def test_short_answers(kestrel, siftrun, args, want):
    r = siftrun("sift", "+short", *args)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == want[0] and sorted(lines[1:]) == want[1:], r.stdout


def test_header_of_an_authoritative_answer_and_nxdomain(kestrel, siftrun):
    r = siftrun("sift", "www.kestrel.test")
    assert re.search(r"status: NOERROR, id: \d+", r.stdout), r.stdout
    assert re.search(r";; flags: qr aa rd;", r.stdout), r.stdout
    assert re.search(rf";; SERVER: {re.escape(ADDR)}#53\({re.escape(ADDR)}\)", r.stdout)
    r = siftrun("sift", "nosuch.kestrel.test")
    assert r.returncode == 0
    assert "status: NXDOMAIN" in r.stdout
    assert re.search(r"^kestrel\.test\.\s+300\s+IN\s+SOA\s+ns1\.kestrel\.test\.", r.stdout, re.M)


def test_many_lookups_in_one_run(kestrel, siftrun):
    names = ["www.kestrel.test", "mail.kestrel.test", "sip.kestrel.test"] * 10
    r = siftrun("sift", "+short", *names)
    assert r.returncode == 0, r.stderr
    assert len(r.stdout.splitlines()) == 40, r.stdout


def test_host_and_quiz(kestrel, siftrun):
    r = siftrun("host", "www.kestrel.test")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "www.kestrel.test has address 192.0.2.1" in r.stdout
    assert "www.kestrel.test has IPv6 address 2001:db8::1" in r.stdout
    r = siftrun("host", "-t", "MX", "kestrel.test")
    assert r.stdout == "kestrel.test mail is handled by 10 mail.kestrel.test.\n", r.stdout
    r = siftrun("quiz", "mail.kestrel.test")
    assert r.returncode == 0, r.stdout
    assert "Name:\tmail.kestrel.test\nAddress: 192.0.2.25\n" in r.stdout


@pytest.mark.parametrize("multiline", [False, True])
def test_every_type_reads_back(kestrel, siftrun, multiline):
    check_every_type(siftrun, multiline)


def test_reverse_truncation_and_edns(kestrel, siftrun):
    r = siftrun("sift", "-x", "192.0.2.1", "+short")
    assert r.stdout == "www.example.test.\n", r.stdout
    r = siftrun("sift", "-x", "2001:db8::1", "+short")
    assert r.stdout == "www.example.test.\n", r.stdout
    # Too big for 512 bytes: truncated over UDP, then asked again over TCP.
    r = siftrun("sift", "big.example.test", "TXT", "+bufsize=512", "+nocmd")
    assert ";; Truncated, retrying in TCP mode." in r.stdout, r.stdout
    assert len([l for l in r.stdout.splitlines() if l.startswith("big.example.test.")]) == 8
    r = siftrun("sift", "+dnssec", "example.test", "SOA")
    assert re.search(r"^; EDNS: version: 0, flags: do; udp: \d+$", r.stdout, re.M), r.stdout
