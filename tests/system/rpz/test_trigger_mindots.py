"""min-ns-dots: the servers of names with fewer labels than it asks for
are not looked at."""
import dns.rcode
import pytest

from conftest import policy_kestrel, rec

netns = rec.netns
hierarchy = rec.hierarchy


@pytest.fixture(scope="module")
def kestrel(hierarchy, tmp_path_factory):
    k = policy_kestrel(hierarchy, tmp_path_factory.mktemp("kestrel"), ["addr.rpz", "servers.rpz"],
                       options=" min-ns-dots 2")
    yield k
    k.stop()


def test_two_label_zones_servers_not_walked(kestrel):
    """With min-ns-dots 2 the servers of example.lab. (two labels) are not
    looked at: the second zone's server address no longer applies to its
    names, the first zone's answer address still does."""
    r = kestrel.query("www.example.lab.", "TXT")
    assert r.rcode() == dns.rcode.NOERROR
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == ['"the www host"']
    assert kestrel.query("www.example.lab.").rcode() == dns.rcode.NXDOMAIN
