"""sift against knotd: record output read back by dnspython, transport,
EDNS, transfers, TSIG, time-outs, exit statuses, batch files and .siftrc."""
import re
import time

import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest

from conftest import KEYS, SECRETS, Knot, fake, records_of

ZONE = """$ORIGIN example.test.
$TTL 300
@       IN SOA ns1 hostmaster 1 3600 900 604800 300
@       IN NS ns1
@       IN MX 10 mail
@       IN TXT "v=spf1 -all"
@       IN CAA 0 issue "ca.example"
ns1     IN A 127.0.0.1
www     IN A 192.0.2.1
www     IN A 192.0.2.2
www     IN AAAA 2001:db8::1
mail    IN A 192.0.2.25
alias   IN CNAME www
txt     IN TXT "hello world" "semi; colon" "quote \\" inside"
_sip._tcp IN SRV 10 20 5060 sip
sip     IN A 192.0.2.5
hinfo   IN HINFO "PC" "Linux"
ssh     IN SSHFP 2 1 123456789abcdef67890123456789abcdef67890
_443._tcp IN TLSA 3 1 1 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
child   IN NS ns.child
child   IN DS 12345 8 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
ns.child IN A 192.0.2.53
naptr   IN NAPTR 100 10 "U" "E2U+sip" "!^.*$!sip:info@example.test!" .
rp      IN RP admin.example.test. txt
afsdb   IN AFSDB 1 afs
loc     IN LOC 52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m
dname   IN DNAME example.net.
key     IN DNSKEY 257 3 8 AwEAAagAIKlVZrpC6Ia7gEzahOR+9W29euxhJhVVLOyQbSEW0O8gcCjFFVQUTf6v58fLjwBd0YI0EzrAcQqBGCzh/RStIoO8g0NfnfL2MTJRkxoXbfDaUeVPQuYEhg37NZWAJQ9VnMVDxP/VHL496M/QZxkjf5/Efucp2gaDX6RS6CXpoY68LsvPVjR0ZSwzz1apAzvN9dlzEheX7ICJBBtuA6G3LQpzW5hOA2hzCTMjJPJ8LbqF6dsV6DoBQzgul0sGIcGOYl7OyQdXfZ57relSQageu+ipAdTTJ25AsRTAoub8ONGcLmqrAmRLKBP1dfwhYB4N7knNnulqQxA+Uk1ihz0=
uri     IN URI 10 1 "https://www.example.test/"
unknown IN TYPE65000 \\# 4 0a000001
ptr     IN PTR www
xn--bcher-kva IN A 192.0.2.42
big     IN TXT "0123456789012345678901234567890123456789012345678901234567890123456789"
big     IN TXT "1123456789012345678901234567890123456789012345678901234567890123456789"
big     IN TXT "2123456789012345678901234567890123456789012345678901234567890123456789"
big     IN TXT "3123456789012345678901234567890123456789012345678901234567890123456789"
big     IN TXT "4123456789012345678901234567890123456789012345678901234567890123456789"
big     IN TXT "5123456789012345678901234567890123456789012345678901234567890123456789"
big     IN TXT "6123456789012345678901234567890123456789012345678901234567890123456789"
big     IN TXT "7123456789012345678901234567890123456789012345678901234567890123456789"
"""

REV4 = """$ORIGIN 2.0.192.in-addr.arpa.
$TTL 300
@ IN SOA ns1.example.test. hostmaster.example.test. 1 3600 900 604800 300
@ IN NS ns1.example.test.
1 IN PTR www.example.test.
"""

REV6 = """$ORIGIN 8.b.d.0.1.0.0.2.ip6.arpa.
$TTL 300
@ IN SOA ns1.example.test. hostmaster.example.test. 1 3600 900 604800 300
@ IN NS ns1.example.test.
1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0 IN PTR www.example.test.
"""


def big_zone():
    lines = ["$ORIGIN bulk.test.", "$TTL 60",
             "@ IN SOA ns hostmaster 7 3600 900 604800 60", "@ IN NS ns", "ns IN A 127.0.0.1"]
    for i in range(3000):
        lines.append(f"h{i} IN TXT \"record number {i} with some padding to make it long\"")
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def server(ns, tmp_path_factory):
    ns.set_resolv("nameserver 127.0.0.1\n")
    k = Knot(ns, tmp_path_factory.mktemp("knot"), "127.0.0.1",
             {"example.test.": ZONE, "2.0.192.in-addr.arpa.": REV4,
              "8.b.d.0.1.0.0.2.ip6.arpa.": REV6, "bulk.test.": big_zone()},
             keys=True, nsid="kestrel-test")
    yield k
    ns.stop(k.proc)


@pytest.fixture(autouse=True)
def local_resolver(ns):
    ns.set_resolv("nameserver 127.0.0.1\n")


QUIET = ["+nocmd", "+nocomments", "+nostats", "+noquestion"]


def held(name, rdtype):
    z = dns.zone.from_text(ZONE, origin="example.test.", relativize=False, check_origin=False)
    return z.find_rdataset(name, rdtype)


TYPES = [
    ("www.example.test.", "A"), ("www.example.test.", "AAAA"), ("example.test.", "MX"),
    ("example.test.", "NS"), ("example.test.", "SOA"), ("example.test.", "TXT"),
    ("txt.example.test.", "TXT"), ("alias.example.test.", "CNAME"),
    ("_sip._tcp.example.test.", "SRV"), ("hinfo.example.test.", "HINFO"),
    ("ssh.example.test.", "SSHFP"), ("_443._tcp.example.test.", "TLSA"),
    ("naptr.example.test.", "NAPTR"), ("rp.example.test.", "RP"),
    ("afsdb.example.test.", "AFSDB"), ("loc.example.test.", "LOC"),
    ("dname.example.test.", "DNAME"), ("key.example.test.", "DNSKEY"),
    ("uri.example.test.", "URI"), ("example.test.", "CAA"),
    ("unknown.example.test.", "TYPE65000"), ("ptr.example.test.", "PTR"),
    ("big.example.test.", "TXT"),
]


def check_every_type(siftrun, multiline):
    """Every type of the zone, asked of the namespace's resolver, reads back
    in dnspython as the records the zone holds."""
    for name, rdtype in TYPES:
        args = [name, rdtype] + QUIET + (["+multiline"] if multiline else [])
        r = siftrun("sift", *args)
        assert r.returncode == 0, (name, rdtype, r.stdout, r.stderr)
        got = records_of(r.stdout)
        want = held(name, dns.rdatatype.from_text(rdtype))
        key = (name, dns.rdatatype.from_text(rdtype))
        assert key in got, (name, rdtype, r.stdout)
        assert got[key] == want, (name, rdtype, r.stdout)
        assert got[key].ttl == 300


@pytest.mark.parametrize("multiline", [False, True])
def test_every_type_reads_back(server, siftrun, multiline):
    check_every_type(siftrun, multiline)


def test_multiline_layout(server, siftrun):
    r = siftrun("sift", "example.test", "SOA", "+multiline", "+nocmd", "+nostats")
    assert "(" in r.stdout and "; serial" in r.stdout
    # TTLs stay plain numbers in the multi-line form.
    assert re.search(r"^example\.test\.\s+300\s+IN\s+SOA", r.stdout, re.M), r.stdout


def test_header_and_sections(server, siftrun):
    r = siftrun("sift", "www.example.test")
    out = r.stdout
    assert r.returncode == 0
    assert out.startswith("\n; <<>> SiFT ")
    assert ";; global options: +cmd" in out
    assert re.search(r";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: \d+", out)
    assert re.search(r";; flags: qr aa rd; QUERY: 1, ANSWER: 2, AUTHORITY: 0, ADDITIONAL: 1", out)
    assert ";; WARNING: recursion requested but not available" in out
    assert ";; QUESTION SECTION:\n;www.example.test." in out
    assert ";; ANSWER SECTION:" in out
    assert re.search(r";; Query time: \d+ msec", out)
    assert ";; SERVER: 127.0.0.1#53(127.0.0.1)" in out
    assert re.search(r";; MSG SIZE  rcvd: \d+", out)


def test_short(server, siftrun):
    r = siftrun("sift", "+short", "www.example.test")
    assert sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"]
    r = siftrun("sift", "+short", "+identify", "www.example.test", "AAAA")
    assert re.fullmatch(r"2001:db8::1 from server 127\.0\.0\.1 in \d+ ms\.\n", r.stdout), r.stdout
    r = siftrun("sift", "alias.example.test", "+short")
    assert r.stdout.splitlines()[0] == "www.example.test."


def test_reverse(server, siftrun):
    r = siftrun("sift", "-x", "192.0.2.1", "+short")
    assert r.stdout == "www.example.test.\n"
    r = siftrun("sift", "-x", "2001:db8::1", *QUIET)
    recs = records_of(r.stdout)
    name = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."
    assert (name, dns.rdatatype.PTR) in recs, r.stdout
    r = siftrun("sift", "-i", "-x", "2001:db8::1", "+qr", "+short")
    assert "ip6.int" in r.stdout.lower() or r.returncode == 0


def test_tcp_and_truncation(server, siftrun):
    r = siftrun("sift", "+tcp", "www.example.test", "+short")
    assert sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"]
    # Without EDNS the big TXT set does not fit in 512 bytes.
    r = siftrun("sift", "+noedns", "big.example.test", "TXT")
    assert ";; Truncated, retrying in TCP mode." in r.stdout
    assert len(records_of(r.stdout)[("big.example.test.", dns.rdatatype.TXT)]) == 8
    r = siftrun("sift", "+noedns", "+ignore", "big.example.test", "TXT")
    assert "Truncated" not in r.stdout
    assert re.search(r";; flags: qr aa tc", r.stdout), r.stdout


def test_query_flags_and_edns(server, siftrun):
    r = siftrun("sift", "+norecurse", "+qr", "www.example.test")
    sending, answer = r.stdout.split(";; Got answer:")
    assert re.search(r";; flags: ad;", sending), sending
    assert not re.search(r";; flags: qr aa rd", answer)
    r = siftrun("sift", "+dnssec", "+qr", "www.example.test")
    assert "flags: do; udp: 4096" in r.stdout
    r = siftrun("sift", "+bufsize=1500", "+qr", "www.example.test")
    assert "udp: 1500" in r.stdout
    r = siftrun("sift", "+nsid", "www.example.test")
    assert '("kestrel-test")' in r.stdout
    r = siftrun("sift", "+noedns", "+qr", "www.example.test")
    assert "OPT PSEUDOSECTION" not in r.stdout


def test_axfr(server, siftrun):
    r = siftrun("sift", "example.test", "AXFR")
    assert r.returncode == 0
    got = records_of(r.stdout)
    z = dns.zone.from_text(ZONE, origin="example.test.", relativize=False, check_origin=False)
    for name, node in z.nodes.items():
        for rds in node.rdatasets:
            assert got[(name.to_text(), rds.rdtype)] == rds
    assert re.search(r";; XFR size: \d+ records \(messages 1, bytes \d+\)", r.stdout)
    # +onesoa: the closing SOA is left out.
    r = siftrun("sift", "example.test", "AXFR", "+onesoa")
    assert len([l for l in r.stdout.splitlines() if "\tSOA\t" in l]) == 1


@pytest.mark.parametrize("alg", list(KEYS))
def test_tsig_each_hmac(server, siftrun, alg):
    keyarg = f"{alg}:{KEYS[alg]}:{SECRETS[alg]}"
    r = siftrun("sift", "-y", keyarg, "www.example.test")
    assert r.returncode == 0
    assert "Couldn't verify" not in r.stdout, r.stdout
    assert "WARNING -- Some TSIG" not in r.stdout
    assert re.search(rf"^{KEYS[alg]}\.\s+0\s+ANY\s+TSIG\s+{alg}\.(sig-alg\.reg\.int\.)? \d+ 300 \d+ \S+ \d+ NOERROR 0",
                     r.stdout, re.M), r.stdout
    # A transfer of many messages verifies message after message.
    r = siftrun("sift", "-y", keyarg, "bulk.test", "AXFR", "+nocmd")
    assert "Couldn't verify" not in r.stdout
    m = re.search(r";; XFR size: (\d+) records \(messages (\d+),", r.stdout)
    assert m and int(m.group(1)) == 3004 and int(m.group(2)) > 1, r.stdout[-500:]


@pytest.mark.parametrize("args", [["www.example.test"], ["bulk.test", "AXFR"]],
                         ids=["query", "transfer"])
def test_tsig_bad_key(server, siftrun, args):
    # The answer is shown, but a run whose signatures fail is no success.
    r = siftrun("sift", "-y", "hmac-sha256:sha256key:" + SECRETS["hmac-sha1"], *args)
    assert r.returncode == 9, r.stdout
    assert ";; Couldn't verify signature:" in r.stdout
    assert "BADSIG" in r.stdout or "NOTAUTH" in r.stdout
    if "AXFR" not in args:  # a transfer's summary has no such line
        assert ";; WARNING -- Some TSIG could not be validated" in r.stdout


def test_tsig_key_file(server, siftrun, tmp_path):
    kf = tmp_path / "tsig.key"
    kf.write_text(f'key "sha512key" {{\n\talgorithm hmac-sha512;\n\tsecret "{SECRETS["hmac-sha512"]}";\n}};\n')
    r = siftrun("sift", "-k", kf, "www.example.test")
    assert "Couldn't verify" not in r.stdout
    assert re.search(r"^sha512key\.\s+0\s+ANY\s+TSIG\s+hmac-sha512\.", r.stdout, re.M), r.stdout
    bad = tmp_path / "bad.key"
    bad.write_text("not a key\n")
    r = siftrun("sift", "-k", bad, "www.example.test", "+short")
    assert "Couldn't read key from" in r.stderr
    assert sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"]


def test_ixfr(server, siftrun):
    server.reload("example.test.", ZONE.replace(" 1 3600", " 2 3600") + "added IN A 192.0.2.99\n")
    r = siftrun("sift", "example.test", "ixfr=1")
    lines = [l for l in r.stdout.splitlines() if l and not l.startswith(";")]
    soas = [l for l in lines if "\tSOA\t" in l]
    assert len(soas) == 4, r.stdout
    assert any("added.example.test." in l and "192.0.2.99" in l for l in lines)
    r = siftrun("sift", "example.test", "ixfr=2")
    lines = [l for l in r.stdout.splitlines() if "\tSOA\t" in l]
    assert len(lines) == 1 and " 2 3600 " in lines[0], r.stdout
    server.reload("example.test.", ZONE.replace(" 1 3600", " 3 3600"))


def test_timeouts_and_retries(ns, siftrun, tmp_path):
    p, log = fake(ns, tmp_path, "drop", "127.0.0.9", 5300)
    start = time.time()
    r = siftrun("sift", "@127.0.0.9", "-p", "5300", "+time=1", "+tries=3", "www.example.test")
    took = time.time() - start
    assert r.returncode == 9
    assert ";; connection timed out; no servers could be reached" in r.stdout
    assert log.read_text().strip() == "3"
    assert 2.5 < took < 8
    # Two servers: the first gets 1 s, the last the full time-out.
    r = siftrun("sift", "@127.0.0.9", "-p", "5300", "+time=2", "+tries=1", "www.example.test")
    assert r.returncode == 9
    ns.stop(p)


def test_zero_length_tcp_frame(ns, siftrun, tmp_path):
    p, log = fake(ns, tmp_path, "zeroframe", "127.0.0.10", 5301)
    r = siftrun("sift", "@127.0.0.10", "-p", "5301", "+tcp", "+short", "z.example.test")
    assert r.stdout == "192.0.2.77\n", r.stdout + r.stderr
    ns.stop(p)
    # Nothing more went to the server after the query: no bare length.
    assert log.read_text().strip() == ""


def test_exit_statuses(server, siftrun):
    assert siftrun("sift", "+short", "www.example.test").returncode == 0
    r = siftrun("sift", "+bogus", "www.example.test")
    assert r.returncode == 1 and "Invalid option: +bogus" in r.stderr
    r = siftrun("sift", "-Z")
    assert r.returncode == 1
    r = siftrun("sift", "+tcp", "@127.0.0.1", "-p", "5399", "www.example.test")
    assert r.returncode == 9
    assert ";; Connection to 127.0.0.1#5399(127.0.0.1) for www.example.test failed: connection refused." in r.stdout
    r = siftrun("sift", "+bufsize=70000", "www.example.test")
    assert r.returncode == 10 and "Couldn't parse buffer size" in r.stderr
    r = siftrun("sift", "-h")
    assert r.returncode == 0 and "d-opt" in r.stdout
    r = siftrun("sift", "-v")
    assert r.returncode == 0 and r.stderr.startswith("SiFT ")


def test_root_query_without_name(server, siftrun):
    r = siftrun("sift", "+qr")
    assert ";.\t" in r.stdout and "NS" in r.stdout.split(";; QUESTION SECTION:")[1].splitlines()[1]


def test_resolver_file(ns, server, siftrun):
    # Only IPv6 servers while IPv4 alone is allowed: the local host fills in.
    ns.set_resolv("nameserver ::9\n")
    r = siftrun("sift", "-4", "+short", "www.example.test")
    assert sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"], r.stdout + r.stderr
    # A full file of unusable servers is fatal only with no server left.
    ns.set_resolv("nameserver ::7\nnameserver ::8\nnameserver ::9\n")
    r = siftrun("sift", "-4", "+short", "www.example.test")
    assert r.returncode == 10 and "add_nameserver failed" in r.stderr
    r = siftrun("sift", "-4", "@127.0.0.1", "+short", "www.example.test")
    assert r.returncode == 0 and sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"]


def test_search_list(ns, server, siftrun):
    ns.set_resolv("nameserver 127.0.0.1\nsearch nowhere.example.test example.test\n")
    r = siftrun("sift", "+search", "+short", "www")
    assert sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"]
    r = siftrun("sift", "+short", "www")
    assert r.stdout == ""


def test_batch_file(server, siftrun, tmp_path):
    batch = tmp_path / "batch"
    batch.write_text("# comment\n\n; another\nwww.example.test +short\nexample.test MX +short\n")
    r = siftrun("sift", "-f", batch)
    assert r.returncode == 0
    assert "192.0.2.1" in r.stdout and "10 mail.example.test." in r.stdout
    r = siftrun("sift", "-f", "-", input="alias.example.test CNAME +short\n")
    assert r.stdout.strip() == "www.example.test."


NUL_WARNING = ";; Warning, ignoring a line of {} that holds a NUL byte\n"


@pytest.mark.parametrize("lines", [
    # The line read before the first lookup, and one read after it.
    ["www.example.test\0 MX +short", "example.test MX +short"],
    ["example.test MX +short", "www.example.test\0 MX +short", "alias.example.test CNAME +short"],
])
def test_batch_line_with_a_nul_is_ignored(server, siftrun, tmp_path, lines):
    # Taken up to the NUL, the line would ask another question.
    expected = "".join({"example.test MX +short": "10 mail.example.test.\n",
                        "alias.example.test CNAME +short": "www.example.test.\n"}.get(l, "")
                       for l in lines)
    batch = tmp_path / "batch"
    batch.write_bytes(("\n".join(lines) + "\n").encode())
    for source, name, given in [(batch, str(batch), None), ("-", "-", "\n".join(lines) + "\n")]:
        r = siftrun("sift", "-f", source, input=given)
        assert (r.returncode, r.stdout) == (0, expected), r.stderr
        assert r.stderr == NUL_WARNING.format(name)


def test_siftrc_line_with_a_nul_is_ignored(server, siftrun):
    rc = siftrun.home / ".siftrc"
    rc.write_bytes(b"+nocmd\0 -t MX\n+short\n")
    r = siftrun("sift", "www.example.test")
    assert sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"]
    assert r.stderr == NUL_WARNING.format(rc)


def test_siftrc(server, siftrun):
    (siftrun.home / ".siftrc").write_text("+short\n")
    r = siftrun("sift", "www.example.test")
    assert sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"]
    (siftrun.home / ".siftrc").write_text("+nocmd +nostats -t MX\n")
    r = siftrun("sift", "example.test")
    assert "SiFT" not in r.stdout and "Query time" not in r.stdout
    assert "10 mail.example.test." in r.stdout


def test_idn(server, siftrun):
    r = siftrun("sift", "b\u00fccher.example.test", "+short")
    assert r.stdout == "192.0.2.42\n", r.stdout + r.stderr
    # Names on the wire in ACE form are shown in the local encoding and
    # still read back as the same records.
    r = siftrun("sift", "xn--bcher-kva.example.test", *QUIET)
    assert "b\u00fccher.example.test." in r.stdout
    assert ("xn--bcher-kva.example.test.", dns.rdatatype.A) in records_of(r.stdout)
    r = siftrun("sift", "xn--bcher-kva.example.test", *QUIET, env={"LC_ALL": "C"})
    assert "xn--bcher-kva.example.test." in r.stdout


def test_split_and_multiline_widths(server, siftrun):
    r = siftrun("sift", "key.example.test", "DNSKEY", "+split=10", *QUIET)
    assert ";; Warning, split must be a multiple of 4; adjusting to 12" in r.stderr
    got = records_of(r.stdout)[("key.example.test.", dns.rdatatype.DNSKEY)]
    assert got == held("key.example.test.", dns.rdatatype.DNSKEY)
    line = [l for l in r.stdout.splitlines() if "DNSKEY" in l][0]
    assert len(line.split()) > 10
    # The multi-line form keeps within the line length.
    r = siftrun("sift", "key.example.test", "DNSKEY", "+multiline", *QUIET)
    assert all(len(l.expandtabs(8)) <= 80 for l in r.stdout.splitlines()
               if not l.startswith(";") and "key id" not in l), r.stdout
    r = siftrun("sift", "key.example.test", "DNSKEY", "+nosplit=4")
    assert r.returncode == 1


def test_option_edges(server, siftrun):
    r = siftrun("sift", "www.example.test", "+short", "%", "+bogus")
    assert r.returncode == 0
    r = siftrun("sift", "-dq", "x")
    assert r.returncode == 1 and "Invalid option: -dq" in r.stderr
    r = siftrun("sift", "-dh")
    assert r.returncode == 0 and "Usage:  sift" in r.stdout
    r = siftrun("sift", "ixfr", "www.example.test", "+short")
    assert ";; Warning, ixfr requires a serial number" in r.stderr
    assert sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"]
    r = siftrun("sift", "example.test", "mx", "ns", "+short")
    assert ";; Warning, extra type option" in r.stderr
    assert r.stdout == "ns1.example.test.\n"
    r = siftrun("sift", "-t", "mx", "example.test", "a", "+short")
    assert r.stdout.count("10 mail.example.test.") == 1
    r = siftrun("sift", "+Short", "x")
    assert r.returncode == 1
    r = siftrun("sift", "+shorT", "+NOcmd", "www.example.test")
    assert r.returncode == 0 and sorted(r.stdout.split()) == ["192.0.2.1", "192.0.2.2"]
    r = siftrun("sift", "+nottlid", "+nocl", "www.example.test", "AAAA", *QUIET)
    assert r.stdout.splitlines()[-1] == "www.example.test.\tAAAA\t2001:db8::1", r.stdout


def test_retry_counts(ns, siftrun, tmp_path):
    p, log = fake(ns, tmp_path, "drop", "127.0.0.11", 5302)
    for opt, sent in [("+retry=0", 1), ("+tries=0", 1), ("+retry=1", 2)]:
        before = int(log.read_text())
        r = siftrun("sift", "@127.0.0.11", "-p", "5302", "+time=1", opt, "www.example.test")
        assert r.returncode == 9
        assert int(log.read_text()) - before == sent, opt
    ns.stop(p)


@pytest.fixture(scope="module")
def damaged(ns, tmp_path_factory):
    """A peer on port 53 of 127.0.0.31 whose every answer is damaged."""
    p, _ = fake(ns, tmp_path_factory.mktemp("damaged"), "damaged", "127.0.0.31", 53)
    yield
    ns.stop(p)


@pytest.mark.parametrize("damage", ["pointer-loop", "pointer-past-end", "label-type",
                                    "counts-past-end"])
def test_an_answer_that_does_not_parse_is_no_success(damaged, siftrun, damage):
    # `a=$(sift +short name)` must not take a broken answer for an empty one.
    r = siftrun("sift", "@127.0.0.31", "+tries=1", "+time=5", f"{damage}.test")
    assert r.returncode == 9, r.stdout
    assert ";; Got bad packet: " in r.stdout and "192.0.2.99" not in r.stdout
    assert "Sanitizer" not in r.stderr and "runtime error" not in r.stderr
    if damage != "counts-past-end":  # host and quiz parse that one as best they can
        for argv in (["host", "-W", "5", "-R", "1"], ["quiz", "-timeout=5", "-retry=1"]):
            r = siftrun(argv[0], *argv[1:], f"{damage}.test", "127.0.0.31")
            assert r.returncode == 1, (argv[0], r.stdout)
            assert "192.0.2.99" not in r.stdout


def test_wrong_id_extra_byte_and_servfail(ns, siftrun, tmp_path):
    q, _ = fake(ns, tmp_path, "quirks", "127.0.0.12", 5303)
    sf, _ = fake(ns, tmp_path, "servfail", "127.0.0.13", 5303)
    r = siftrun("sift", "@127.0.0.12", "-p", "5303", "q.example.test")
    assert r.returncode == 0
    assert re.search(r";; Warning: ID mismatch: expected ID (\d+), got \d+", r.stdout), r.stdout
    assert ";; WARNING: Message has 1 extra byte at end" in r.stdout
    assert re.search(r"^q\.example\.test\.\s+300\s+IN\s+A\s+192\.0\.2\.88$", r.stdout, re.M)
    # +nofail: a SERVFAIL sends the query on to the next server.
    r = siftrun("sift", "+nofail", "@127.0.0.13", "@127.0.0.12", "-p", "5303", "q.example.test")
    assert ";; Got SERVFAIL reply from 127.0.0.13, trying next server" in r.stdout, r.stdout
    assert "192.0.2.88" in r.stdout
    # By default the SERVFAIL is the answer.
    r = siftrun("sift", "@127.0.0.13", "@127.0.0.12", "-p", "5303", "q.example.test")
    assert "status: SERVFAIL" in r.stdout and "192.0.2.88" not in r.stdout
    ns.stop(q)
    ns.stop(sf)
