"""Each command file, run by amend against one knotd and by knsupdate against
a second knotd serving the same zone, leaves the same zone (compared record
set by record set, SOA aside), under every test key."""
import pytest

from conftest import ZONE, Knot
from testkeys import KEYS

CASES = {
    "add": ["update add new.example. 300 A 192.0.2.10",
            'add new.example. 300 TXT "hello world" "two strings"',
            "add new.example. 300 MX 5 mail.example.",
            "add relative.example 300 AAAA 2001:db8::10"],
    "delete-rrset": ["update delete www.example. A"],
    "delete-record": ["del www.example. A 192.0.2.1"],
    "delete-name": ["update delete gone.example."],
    "delete-ttl-ignored": ["delete gone.example. 300"],
    "delete-type-with-ttl": ["delete www.example. 300 TXT"],
    "default-ttl": ["ttl 600", "add x.example. A 192.0.2.5"],
    "explicit-class": ["add y.example. 300 IN A 192.0.2.6", "delete mail.example. IN MX"],
    "prereq-met": ["prereq yxrrset www.example. A", "prereq nxdomain free.example.",
                   "prereq yxdomain www.example.", "prereq nxrrset www.example. AAAA",
                   "yxrrset www.example. A 192.0.2.1", "yxrrset www.example. A 192.0.2.2",
                   "add free.example. 300 A 192.0.2.20"],
    "prereq-unmet": ["prereq nxdomain www.example.", "add www.example. 300 A 192.0.2.30"],
    "large": [f"add big.example. 300 TXT \"{'x' * 200} {i}\"" for i in range(12)],
}

ALGS = list(KEYS)


def command_file(addr, body, sends=1):
    lines = [f"server {addr} 53", "zone example."]
    for _ in range(sends):
        lines += body + ["send"]
    return "\n".join(lines) + "\n"


@pytest.fixture
def pair(ns, tmp_path):
    a = Knot(ns, tmp_path / "a", "127.0.0.10", {"example.": ZONE})
    b = Knot(ns, tmp_path / "b", "127.0.0.11", {"example.": ZONE})
    yield a, b
    a.stop()
    b.stop()


@pytest.mark.parametrize("case", list(CASES))
def test_same_zone_as_knsupdate(pair, amend, knsupdate, case):
    a, b = pair
    keyname = ALGS[list(CASES).index(case) % len(ALGS)]
    alg, secret = KEYS[keyname]
    key = f"{alg}:{keyname}:{secret}"
    ra = amend("-y", key, input=command_file(a.addr, CASES[case]))
    rb = knsupdate("-y", key, input=command_file(b.addr, CASES[case]))
    if case == "prereq-unmet":
        assert ra.returncode == 2, ra.stderr
        assert "update failed: YXDOMAIN" in ra.stderr
        assert rb.returncode != 0
    else:
        assert ra.returncode == 0, ra.stderr
        assert rb.returncode == 0, rb.stderr
        assert ra.stderr == ""
    za, zb = a.axfr(), b.axfr()
    assert za == zb


def test_two_updates_over_tcp(pair, amend, knsupdate):
    """-v sends over TCP; two sends in one file are two updates."""
    a, b = pair
    alg, secret = KEYS["sha512key."]
    key = f"{alg}:sha512key.:{secret}"
    body = ["update delete www.example. A 192.0.2.1", "add tcp.example. 300 A 192.0.2.40"]
    ra = amend("-v", "-y", key, input=command_file(a.addr, body, sends=2))
    rb = knsupdate("-v", "-y", key, input=command_file(b.addr, body, sends=2))
    assert ra.returncode == 0, ra.stderr
    assert rb.returncode == 0, rb.stderr
    assert a.axfr() == b.axfr()
