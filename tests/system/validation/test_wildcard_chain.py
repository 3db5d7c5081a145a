"""An alias chain whose every link came from a wildcard needs each
link's proof that its own name does not exist: a reply that proves it
for the first link only, and gives the target (a name that exists) the
expansion of another wildcard, is bogus, and the target's own address
stays what the zone says."""
import pytest

from conftest import kestrel_anchor, rec
from test_validate import ask


@pytest.fixture(scope="module")
def kestrel(hierarchy, trap_server, tmp_path_factory):
    k = rec.Kestrel(tmp_path_factory.mktemp("wildchain"), hierarchy.hint, validation="yes",
                    body=kestrel_anchor(hierarchy.root_key))
    yield k
    k.stop()


def addresses(r):
    return sorted(rd.to_text() for rrs in r.answer if rrs.rdtype == 1 for rd in rrs)


def test_each_wildcard_link_needs_its_proof(kestrel):
    rcode, ad, r = ask(kestrel.addr, "x.a.twowild.lab.", "A")
    assert rcode == "SERVFAIL", r.to_text()
    rcode, ad, r = ask(kestrel.addr, "www.twowild.lab.", "A")
    assert (rcode, ad, addresses(r)) == ("NOERROR", True, ["192.0.2.77"]), r.to_text()
