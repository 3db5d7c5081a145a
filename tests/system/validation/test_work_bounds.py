"""The work one reply can make the validator do is bounded: a DNSKEY
rrset carrying many signatures of one key tag, or keys sharing the tag
of the key that signs an answer, fail validation (SERVFAIL) rather than
having every signature checked against every key, even when the true
signature comes last; so do many DS records and keys of one tag, whose
digests would otherwise be made for every pair."""
import pytest

from conftest import kestrel_anchor, rec
from test_validate import ask


@pytest.fixture(scope="module")
def kestrel(hierarchy, trap_server, tmp_path_factory):
    k = rec.Kestrel(tmp_path_factory.mktemp("bounds"), hierarchy.hint, validation="yes",
                    body=kestrel_anchor(hierarchy.root_key))
    yield k
    k.stop()


@pytest.mark.parametrize("name,rcode,ad", [
    ("www.manysigs.lab.", "SERVFAIL", False),
    ("www.sametag.lab.", "SERVFAIL", False),
    # DS records and keys of one tag: a digest of each key for each record
    ("www.manyds.lab.", "SERVFAIL", False),
    # one collision, as real zones may have: within the bound
    ("www.onetag.lab.", "NOERROR", True),
])
def test_replies_that_need_many_checks_fail(kestrel, name, rcode, ad):
    for _ in range(2):
        assert ask(kestrel.addr, name, "A")[:2] == (rcode, ad)
