"""Validation of answers that come through a forwarder (a non-validating
Unbound over the signed hierarchy, asked with DO): kestrel builds the
chain of trust through the forwarder too, places unsigned rrsets by the
DS records of their parents, and agrees with a validating Unbound that
asks the hierarchy itself."""
import pytest

from conftest import UNBOUND, kestrel_anchor, rec, unbound_extra
from test_validate import ask

FORWARDER = "127.0.0.56"

CASES = [
    ("www.sec.lab.", "A", "NOERROR", True),
    ("nothere.sec.lab.", "A", "NXDOMAIN", True),
    ("www.n3.lab.", "TXT", "NOERROR", True),
    ("x.wild.sec.lab.", "TXT", "NOERROR", True),
    # Unsigned answers: an unsigned delegation, an unsigned child of a
    # signed zone on its parent's server, an alias out to an unsigned zone.
    ("www.unsigned.lab.", "A", "NOERROR", False),
    ("nothere.unsigned.lab.", "A", "NXDOMAIN", False),
    ("www.kid.sec.lab.", "A", "NOERROR", False),
    ("www.kid.n3.lab.", "A", "NOERROR", False),
    ("out.sec.lab.", "A", "NOERROR", False),
    ("www.child.n3out.lab.", "A", "NOERROR", False),
    # Bogus data the forwarder passes on unchecked.
    ("www.expired.lab.", "A", "SERVFAIL", False),
    ("www.badds.lab.", "A", "SERVFAIL", False),
    ("www.stripped.lab.", "A", "SERVFAIL", False),
    ("self.stripped.lab.", "A", "SERVFAIL", False),
    ("nothere.holes.lab.", "A", "SERVFAIL", False),
]


@pytest.fixture(scope="module")
def resolvers(hierarchy, tmp_path_factory):
    base = tmp_path_factory.mktemp("forwarded")
    forwarder = rec.Unbound(base / "forwarder", hierarchy.hint, addr=FORWARDER)
    kestrel = rec.Kestrel(base / "kestrel", hierarchy.hint, validation="yes",
                          body=kestrel_anchor(hierarchy.root_key),
                          extra_options=f"  forwarders {{ {FORWARDER}; }};\n  forward only;\n")
    unbound = rec.Unbound(base / "unbound", hierarchy.hint, addr=UNBOUND,
                          extra=unbound_extra(hierarchy.root_key))
    yield kestrel, unbound
    unbound.stop()
    kestrel.stop()
    forwarder.stop()


@pytest.mark.parametrize("name,rdtype,rcode,ad", CASES, ids=[f"{c[0]}{c[1]}" for c in CASES])
def test_forwarded_answers_are_validated(resolvers, name, rdtype, rcode, ad):
    kestrel, unbound = resolvers
    assert ask(unbound.addr, name, rdtype)[:2] == (rcode, ad)
    assert ask(kestrel.addr, name, rdtype)[:2] == (rcode, ad)
