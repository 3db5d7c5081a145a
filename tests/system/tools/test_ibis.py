"""ibis: reverse-lookup names of addresses, checked against dnspython."""
import ipaddress
import subprocess

import dns.reversename
import pytest

from conftest import binary


def run(*args, **kw):
    return subprocess.run([binary("ibis"), *args], capture_output=True, text=True, **kw)


ADDRESSES = [
    "192.0.2.1", "0.0.0.0", "255.255.255.255", "10.1.2.3",
    "::1", "::", "2001:db8::1", "2001:db8:abcd:12::ff00:42",
    "fe80::1:2:3:4", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
]


@pytest.mark.parametrize("address", ADDRESSES)
def test_matches_dnspython(address):
    r = run(address)
    assert r.returncode == 0
    expected = dns.reversename.from_address(address).to_text(omit_final_dot=True)
    assert r.stdout.rstrip("\n").lower() == expected.lower()
    # Upper-case digits and suffix, one line.
    assert r.stdout == r.stdout.upper()
    assert r.stdout.count("\n") == 1


def test_documented_examples():
    r = run("192.0.2.1", "::1")
    assert r.returncode == 0
    assert r.stdout == ("1.2.0.192.IN-ADDR.ARPA\n"
                        "1.0." + "0." * 30 + "IP6.ARPA\n")


def test_mapped_address_is_an_ipv6_name():
    # It parses as IPv6 first, so it gets the nibble form.
    r = run("::ffff:192.0.2.1")
    assert r.returncode == 0
    packed = ipaddress.IPv6Address("::ffff:192.0.2.1").packed
    nibbles = "".join("%X.%X." % (b & 0xF, b >> 4) for b in reversed(packed))
    assert r.stdout == nibbles + "IP6.ARPA\n"


def test_no_operands():
    r = run()
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


@pytest.mark.parametrize("bad", ["example.com", "1.2.3", "1.2.3.256", "::1::", "",
                                 "fe80::1%lo", "192.0.2.1/24"])
def test_stops_at_first_non_address(bad):
    r = run("192.0.2.1", bad, "192.0.2.2")
    assert r.returncode == 1
    assert r.stdout == "1.2.0.192.IN-ADDR.ARPA\n"
    assert r.stderr == f"ibis: '{bad}' is not an IPv4 or IPv6 address\n"


def test_write_error_is_the_exit_status():
    with open("/dev/full", "w") as full:
        r = subprocess.run([binary("ibis"), "192.0.2.1"], stdout=full,
                           stderr=subprocess.PIPE)
    assert (r.returncode, r.stderr) == (1, b"ibis: write error\n")
