"""host and quiz against knotd: phrases, listings, verbose forms, commands
and exit statuses."""
import re

import pytest

from conftest import Knot, tool

ZONE = """$ORIGIN hq.test.
$TTL 600
@       IN SOA ns hostmaster 9 3600 900 604800 600
@       IN NS ns
@       IN MX 5 mx1
@       IN MX 10 mx2
ns      IN A 127.0.0.20
mx1     IN A 192.0.2.11
mx2     IN A 192.0.2.12
www     IN A 192.0.2.10
www     IN AAAA 2001:db8::10
web     IN CNAME www
txt     IN TXT "some text"
srv     IN SRV 1 2 3 www
hinfo   IN HINFO "box" "os"
"""

REV = """$ORIGIN 2.0.192.in-addr.arpa.
$TTL 600
@ IN SOA ns.hq.test. hostmaster.hq.test. 1 3600 900 604800 600
@ IN NS ns.hq.test.
10 IN PTR www.hq.test.
"""


@pytest.fixture(scope="module")
def server(ns, tmp_path_factory):
    k = Knot(ns, tmp_path_factory.mktemp("knothq"), "127.0.0.20",
             {"hq.test.": ZONE, "2.0.192.in-addr.arpa.": REV})
    yield k
    ns.stop(k.proc)


@pytest.fixture(autouse=True)
def resolver(ns):
    ns.set_resolv("nameserver 127.0.0.20\n")


@pytest.mark.parametrize("args, lines", [
    (["www.hq.test"], ["www.hq.test has address 192.0.2.10",
                       "www.hq.test has IPv6 address 2001:db8::10"]),
    (["web.hq.test"], ["web.hq.test is an alias for www.hq.test.",
                       "www.hq.test has address 192.0.2.10",
                       "www.hq.test has IPv6 address 2001:db8::10"]),
    (["hq.test"], ["hq.test mail is handled by 5 mx1.hq.test.",
                   "hq.test mail is handled by 10 mx2.hq.test."]),
    (["-t", "NS", "hq.test"], ["hq.test name server ns.hq.test."]),
    (["-t", "TXT", "txt.hq.test"], ['txt.hq.test descriptive text "some text"']),
    (["-t", "SRV", "srv.hq.test"], ["srv.hq.test has SRV record 1 2 3 www.hq.test."]),
    (["-t", "HINFO", "hinfo.hq.test"], ['hinfo.hq.test host information "box" "os"']),
    (["-t", "SOA", "hq.test"],
     ["hq.test has SOA record ns.hq.test. hostmaster.hq.test. 9 3600 900 604800 600"]),
    (["192.0.2.10"], ["10.2.0.192.in-addr.arpa domain name pointer www.hq.test."]),
    (["-t", "A", "txt.hq.test"], ["txt.hq.test has no A record"]),
])
def test_host_phrases(server, siftrun, args, lines):
    r = siftrun("host", *args)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == lines


def test_host_listing(server, siftrun):
    r = siftrun("host", "-l", "hq.test")
    assert r.returncode == 0
    out = r.stdout.splitlines()
    assert "hq.test name server ns.hq.test." in out
    assert "www.hq.test has address 192.0.2.10" in out
    assert "www.hq.test has IPv6 address 2001:db8::10" in out
    assert not any("mail is handled" in l or "alias" in l for l in out)
    r = siftrun("host", "-l", "-t", "MX", "hq.test")
    assert r.stdout.splitlines() == ["hq.test mail is handled by 5 mx1.hq.test.",
                                     "hq.test mail is handled by 10 mx2.hq.test."]
    r = siftrun("host", "-l", "-a", "hq.test")
    assert re.search(r"^web\.hq\.test\.\s+600\s+IN\s+CNAME\s+www\.hq\.test\.$", r.stdout, re.M)
    assert r.stdout.count("\tSOA\t") == 2


def test_host_verbose(server, siftrun):
    r = siftrun("host", "-a", "www.hq.test")
    out = r.stdout
    assert out.startswith('Trying "www.hq.test"\n')
    assert re.search(r";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: \d+", out)
    assert re.search(r";; flags: qr aa rd; QUERY: 1, ANSWER: \d+", out)
    assert re.search(r";; QUESTION SECTION:\n;www\.hq\.test\.\s+IN\s+ANY\n", out), out
    assert re.search(r";; ANSWER SECTION:\nwww\.hq\.test\.\s+600\s+IN\s+A", out), out
    assert re.search(r"Received \d+ bytes from 127\.0\.0\.20#53 in \d+ ms", out)


def test_host_server_operand(server, siftrun):
    r = siftrun("host", "www.hq.test", "127.0.0.20")
    out = r.stdout
    assert out.startswith("Using domain server:\nName: 127.0.0.20\n"
                          "Address: 127.0.0.20#53\nAliases: \n\n")
    assert "www.hq.test has address 192.0.2.10" in out


def test_host_exit_statuses(server, siftrun):
    r = siftrun("host", "nope.hq.test")
    assert r.returncode == 1
    assert r.stdout == "Host nope.hq.test not found: 3(NXDOMAIN)\n"
    r = siftrun("host")
    assert r.returncode == 1 and r.stderr.startswith("Usage: host [-aCdlriTwv]")
    r = siftrun("host", "-x", "www.hq.test")
    assert r.returncode == 1 and "Usage: host" in r.stderr
    r = siftrun("host", "-t", "BOGUS", "www.hq.test")
    assert r.returncode == 2 and "invalid type: BOGUS" in r.stderr
    r = siftrun("host", "-c", "BOGUS", "www.hq.test")
    assert r.returncode == 2 and "invalid class: BOGUS" in r.stderr
    # A reverse zone lists its pointers.
    r = siftrun("host", "-l", "2.0.192.in-addr.arpa")
    assert r.returncode == 0
    r = siftrun("host", "-W", "1", "-R", "0", "www.hq.test", "127.0.0.99")
    assert r.returncode == 1
    assert ";; connection timed out; no servers could be reached" in r.stdout
    # Retries at the top of the range: no overflow, one answer is enough.
    for retries in ["2147483647", "99999999999"]:
        r = siftrun("host", "-R", retries, "www.hq.test")
        assert (r.returncode, r.stderr) == (0, "")
        assert "www.hq.test has address 192.0.2.10" in r.stdout


def test_quiz_one_shot(server, siftrun):
    r = siftrun("quiz", "www.hq.test")
    assert r.returncode == 0
    assert r.stdout == ("Server:\t\t127.0.0.20\nAddress:\t127.0.0.20#53\n\n"
                        "Name:\twww.hq.test\nAddress: 192.0.2.10\n\n")
    r = siftrun("quiz", "-type=mx", "hq.test", "127.0.0.20")
    assert "hq.test\tmail exchanger = 5 mx1.hq.test." in r.stdout
    r = siftrun("quiz", "nope.hq.test")
    assert r.returncode == 1
    assert "** server can't find nope.hq.test: NXDOMAIN" in r.stdout


def test_quiz_interactive(server, siftrun):
    script = ("set type=soa\nhq.test\nset type=bogus\nset vcx\nset all\n"
              "server 127.0.0.20\nset type=a\nset debug\nweb.hq.test\nhelp\nls\n"
              "192.0.2.10\nexit\nwww.hq.test\n")
    r = siftrun("quiz", input=script)
    out = r.stdout
    assert r.returncode == 0, out
    assert "hq.test\n\torigin = ns.hq.test\n\tmail addr = hostmaster.hq.test\n\tserial = 9\n" in out
    assert "unknown query type: bogus" in out
    assert "*** Invalid option: vcx" in out
    assert "Set options:\n  novc\t\t\tnodebug\t\tnod2\n" in out
    assert "  querytype = soa     \tclass = IN\n" in out
    assert "Default server: 127.0.0.20\nAddress: 127.0.0.20#53\n" in out
    assert "------------\n    QUESTIONS:\n\tweb.hq.test, type = A, class = IN\n" in out
    assert "    ->  web.hq.test\n\tcanonical name = www.hq.test.\n\tttl = 600\n" in out
    assert "The 'help' command is not yet implemented." in out
    assert "The 'ls' command is not implemented." in out
    assert "10.2.0.192.in-addr.arpa\tname = www.hq.test." in out
    # Nothing after "exit" ran; the end prints an empty line.
    assert out.count("Name:\twww.hq.test") == 1 and out.endswith("\n\n")


def test_quiz_refuses_a_command_with_a_nul(server, siftrun):
    # "set type=mx" alone would turn the next lookup into an MX one.
    r = siftrun("quiz", input="set type=mx\0 ignored\nwww.hq.test\n")
    assert r.returncode == 0
    assert r.stderr == "a command line holds a NUL byte\n"
    assert "Name:\twww.hq.test\nAddress: 192.0.2.10\n" in r.stdout


def test_quiz_server_after_dash(server, siftrun):
    r = siftrun("quiz", "-", "127.0.0.20", input="www.hq.test\n")
    assert "Name:\twww.hq.test\nAddress: 192.0.2.10\n" in r.stdout


@pytest.mark.parametrize("argv, status", [
    (["host", "www.hq.test"], 1),
    (["quiz", "www.hq.test"], 1),
    (["sift", "@127.0.0.20", "www.hq.test", "+short"], 10),
])
def test_an_answer_that_cannot_be_printed_fails(server, ns, siftrun, argv, status):
    # A full disk under a redirected output: the answer is lost, so the
    # run must not end as if it had been shown.
    cmd = " ".join([tool(argv[0])] + argv[1:]) + " > /dev/full"
    r = ns.run(["sh", "-c", cmd], env=siftrun.env)
    assert r.returncode == status, r.stderr
    assert r.stderr.endswith("write error\n")
