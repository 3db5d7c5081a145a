"""Lookaside validation over the signed hierarchy: signed zones whose
parent holds no DS for them ("islands") are proven by the DLV records of
the lookaside zone "dlv.lab.", both with the root's key (the island sits
below a proven unsigned delegation) and with the lookaside zone's key
alone (no trust anchor above the islands at all).  Without lookaside the
same islands are plainly unsigned, as a validator without lookaside
(Unbound) says too."""
import re

import pytest

from conftest import UNBOUND, kestrel_anchor, rec, unbound_extra
from test_badcache import CTL_PORT, ctlutil
from test_validate import ask

LOOKASIDE = "  dnssec-lookaside . trust-anchor dlv.lab.;\n"

# (name, type, (rcode, AD) with the root key and lookaside,
#  (rcode, AD) with the lookaside zone's key alone and lookaside)
CASES = [
    # A registered island: data, no such name, no such type, a wildcard
    # answer with its proof, its keys.
    ("www.isle.lab.", "A", ("NOERROR", True), ("NOERROR", True)),
    ("nothere.isle.lab.", "A", ("NXDOMAIN", True), ("NXDOMAIN", True)),
    ("www.isle.lab.", "TXT", ("NOERROR", True), ("NOERROR", True)),
    ("x.wild.isle.lab.", "TXT", ("NOERROR", True), ("NOERROR", True)),
    ("isle.lab.", "DNSKEY", ("NOERROR", True), ("NOERROR", True)),
    # A DLV that matches none of the island's keys.
    ("www.badisle.lab.", "A", ("SERVFAIL", False), ("SERVFAIL", False)),
    # A signed island the lookaside zone does not know: unsigned.
    ("www.lone.lab.", "A", ("NOERROR", False), ("NOERROR", False)),
    ("www.unsigned.lab.", "A", ("NOERROR", False), ("NOERROR", False)),
    # Zones the chain from the root reaches: lookaside leaves them alone;
    # without the root's key nothing vouches for them.
    ("www.sec.lab.", "A", ("NOERROR", True), ("NOERROR", False)),
    ("nothere.n3.lab.", "A", ("NXDOMAIN", True), ("NXDOMAIN", False)),
    ("www.badds.lab.", "A", ("SERVFAIL", False), ("NOERROR", False)),
    # The lookaside zone's own records.
    ("isle.lab.dlv.lab.", "DLV", ("NOERROR", True), ("NOERROR", True)),
    ("lone.lab.dlv.lab.", "DLV", ("NXDOMAIN", True), ("NXDOMAIN", True)),
]

CONFIGS = ["root key", "lookaside key alone"]


# These two run their own daemons on the module's address, so before the
# module's own.
def test_without_lookaside_islands_are_unsigned(hierarchy, tmp_path):
    """The fixture's islands really are unsigned delegations from the
    root's side: Unbound and kestrel without lookaside agree."""
    unbound = rec.Unbound(tmp_path / "unbound", hierarchy.hint,
                          extra=unbound_extra(hierarchy.root_key), addr=UNBOUND)
    k = rec.Kestrel(tmp_path / "k", hierarchy.hint, validation="yes",
                    body=kestrel_anchor(hierarchy.root_key))
    try:
        for name in ("www.isle.lab.", "www.badisle.lab.", "www.lone.lab."):
            for r in (unbound, k):
                assert ask(r.addr, name, "A")[:2] == ("NOERROR", False), (name, r)
    finally:
        k.stop()
        unbound.stop()


def test_lookaside_auto_loads_the_built_in_key(hierarchy, tmp_path):
    """"auto" names the built-in registry and loads its key (shown by
    the secure-roots dump); "no" leaves lookaside off."""
    keyfile, keyname, secret = ctlutil.make_key(tmp_path)
    body = (kestrel_anchor(hierarchy.root_key) + ctlutil.key_statement(keyname, secret)
            + f"controls {{ inet 127.0.0.1 port {CTL_PORT} allow {{ 127.0.0.1; }} "
            f'keys {{ "{keyname}"; }}; }};\n')
    k = rec.Kestrel(tmp_path / "k", hierarchy.hint, validation="yes",
                    extra_options="  dnssec-lookaside auto;\n", body=body)
    try:
        assert "using built-in DLV key for view _default" in k.log()
        r = ctlutil.kctl(["secroots"], keyfile=keyfile, port=CTL_PORT)
        assert r.returncode == 0, r.stderr
        text = (k.dir / "kestrel.secroots").read_text()
        assert re.search(r"^dlv\.example\.net\.?/RSASHA1/\d+ ; managed$", text, re.M), text
        # What the chain from the root proves stays as it was.
        assert ask(k.addr, "www.sec.lab.", "A")[:2] == ("NOERROR", True)
    finally:
        k.stop()
    k = rec.Kestrel(tmp_path / "k2", hierarchy.hint, validation="yes",
                    extra_options="  dnssec-lookaside no;\n",
                    body=kestrel_anchor(hierarchy.root_key))
    try:
        assert "built-in DLV key" not in k.log()
        assert ask(k.addr, "www.isle.lab.", "A")[:2] == ("NOERROR", False)
    finally:
        k.stop()


@pytest.fixture(scope="module", params=CONFIGS)
def lookaside(request, hierarchy, tmp_path_factory):
    base = tmp_path_factory.mktemp("lookaside")
    if request.param == "root key":
        anchor = kestrel_anchor(hierarchy.root_key)
    else:
        anchor = kestrel_anchor(hierarchy.dlv_key, owner="dlv.lab.")
    k = rec.Kestrel(base / "kestrel", hierarchy.hint, validation="yes", extra_options=LOOKASIDE,
                    body=anchor)
    k.config = request.param
    yield k
    k.stop()


@pytest.mark.parametrize("name,rdtype,with_root,alone", CASES,
                         ids=[f"{c[0]}{c[1]}" for c in CASES])
def test_islands_validate_through_the_lookaside_zone(lookaside, name, rdtype, with_root, alone):
    want = with_root if lookaside.config == "root key" else alone
    assert ask(lookaside.addr, name, rdtype)[:2] == want
    # From the cache: the same verdict.
    assert ask(lookaside.addr, name, rdtype)[:2] == want
