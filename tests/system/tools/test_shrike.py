"""shrike: NSEC3 hashes of names (RFC 5155 Appendix A vectors)."""
import subprocess

import pytest

from conftest import binary


def run(*args):
    return subprocess.run([binary("shrike"), *args], capture_output=True, text=True, timeout=60)


RFC5155 = [
    ("example", "0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM"),
    ("a.example", "35MTHGPGCU1QG68FAB165KLNSNK3DPVL"),
    ("ns1.example", "2T7B4G4VSA5SMI47K61MV5BV1A22BOJR"),
    ("*.w.example", "R53BQ7CC2UVMUBFU5OCMM6PERS9TK9EN"),
    ("x.y.w.example", "2VPTU5TIMAMQTTGL4LUU9KG21E0AOR3S"),
]


@pytest.mark.parametrize("name,hashed", RFC5155)
def test_rfc5155_vectors(name, hashed):
    r = run("aabbccdd", "1", "12", name)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{hashed} (salt=aabbccdd, hash=1, iterations=12)\n"


def test_case_is_ignored_and_salt_shown_as_typed():
    a = run("AABBCCDD", "1", "12", "EXAMPLE.")
    assert a.returncode == 0
    assert a.stdout == "0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM (salt=AABBCCDD, hash=1, iterations=12)\n"


def test_empty_salt_and_no_iterations():
    r = run("-", "1", "0", "example.com")
    assert r.returncode == 0
    hashed, rest = r.stdout.split(" ", 1)
    assert rest == "(salt=-, hash=1, iterations=0)\n"
    assert len(hashed) == 32
    dns = pytest.importorskip("dns.dnssec")
    expect = dns.nsec3_hash("example.com.", None, 0, 1)
    assert hashed == expect.upper()


@pytest.mark.parametrize("args,message", [
    (("-", "1", "65536", "x"), "shrike: iterations to large\n"),
    (("-", "256", "1", "x"), "shrike: hash algorithm too large\n"),
    (("-", "-1", "1", "x"), "shrike: hash algorithm too large\n"),
    (("abc", "1", "1", "x"), "shrike: kel_hex_decodestring(salt): "),
    (("00" * 256, "1", "1", "x"), "shrike: kel_hex_decodestring(salt): "),
    (("-", "1", "1", "a..b"), "shrike: dns_name_fromtext() failed: "),
    (("-", "2", "1", "x"), "shrike: kel_iterated_hash failed\n"),
])
def test_failures(args, message):
    r = run(*args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(message)


@pytest.mark.parametrize("args", [(), ("a",), ("a", "b", "c"), ("a", "b", "c", "d", "e")])
def test_usage(args):
    r = run(*args)
    assert r.returncode == 1
    assert r.stdout == "Usage: shrike salt algorithm iterations domain\n"


def test_output_that_does_not_fit_fails():
    with open("/dev/full", "w") as full:
        r = subprocess.run([binary("shrike"), "aabbccdd", "1", "12", "example"], stdout=full,
                           stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 1
