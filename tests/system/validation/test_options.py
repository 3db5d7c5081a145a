"""The view's validation options over the signed hierarchy:
dnssec-accept-expired takes expired signatures (and only those),
disable-algorithms makes a zone signed with nothing else insecure, and
dnssec-must-be-secure turns insecure answers below its names into
SERVFAIL, the deepest entry deciding."""
import pytest

from conftest import kestrel_anchor, rec
from test_validate import ask

OPTIONS = ("  dnssec-accept-expired yes;\n"
           '  disable-algorithms "sec.lab." { ECDSAP256SHA256; };\n'
           '  dnssec-must-be-secure "lab." yes;\n'
           '  dnssec-must-be-secure "unsigned.lab." no;\n')

CASES = [
    ("www.expired.lab.", "A", "NOERROR", True),
    ("www.future.lab.", "A", "SERVFAIL", False),
    # Only P-256 signs sec.lab.: with it disabled there, nothing can be
    # checked and the zone counts as unsigned; the must-be-secure entry of
    # lab. then refuses it.
    ("www.sec.lab.", "A", "SERVFAIL", False),
    ("www.n3.lab.", "A", "NOERROR", True),
    ("nothere.n3.lab.", "A", "NXDOMAIN", True),
    # Proven unsigned, below a name that must be secure...
    ("www.child.n3out.lab.", "A", "SERVFAIL", False),
    ("nothere.n3iter.lab.", "A", "SERVFAIL", False),
    # ...and below a deeper entry that says it need not be.
    ("www.unsigned.lab.", "A", "NOERROR", False),
]


# First: it runs its own daemon on the same address, before the module's.
def test_disabled_algorithm_alone_is_insecure(hierarchy, tmp_path):
    """Without a must-be-secure name above it, a zone whose only algorithm
    is disabled answers as unsigned: data without AD."""
    k = rec.Kestrel(tmp_path / "k", hierarchy.hint, validation="yes",
                    extra_options='  disable-algorithms "sec.lab." { 13; };\n',
                    body=kestrel_anchor(hierarchy.root_key))
    try:
        assert ask(k.addr, "www.sec.lab.", "A")[:2] == ("NOERROR", False)
        assert ask(k.addr, "nothere.sec.lab.", "A")[:2] == ("NXDOMAIN", False)
        assert ask(k.addr, "www.n3.lab.", "A")[:2] == ("NOERROR", True)
    finally:
        k.stop()


@pytest.fixture(scope="module")
def kestrel(hierarchy, tmp_path_factory):
    k = rec.Kestrel(tmp_path_factory.mktemp("options"), hierarchy.hint, validation="yes",
                    extra_options=OPTIONS, body=kestrel_anchor(hierarchy.root_key))
    yield k
    k.stop()


@pytest.mark.parametrize("name,rdtype,rcode,ad", CASES, ids=[f"{c[0]}{c[1]}" for c in CASES])
def test_view_options(kestrel, name, rdtype, rcode, ad):
    assert ask(kestrel.addr, name, rdtype)[:2] == (rcode, ad)


@pytest.mark.parametrize("name,rdtype", [(c[0], c[1]) for c in CASES if c[2] == "SERVFAIL"])
def test_refused_insecure_answers_stay_refused_from_the_cache(kestrel, name, rdtype):
    """Asked again (the data is in the cache by now, asked or not), a name
    that must be secure still gets no unproven answer."""
    for _ in range(2):
        assert ask(kestrel.addr, name, rdtype)[:2] == ("SERVFAIL", False)
