"""Addresses by name through the view's address database: aliases the
service follows itself (in the zones, and learnt by resolving), names
that do not exist apart from names without addresses, alias loops, and
a recursing requester asking the same names once resolved and again
from the cache."""
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pbclient  # noqa: E402
from conftest import binary, free_port  # noqa: E402
from test_service import Daemon, sanitizer_clean  # noqa: E402

LOCAL_EXTRA = ("dangling CNAME nothere\n"
               "loop1 CNAME loop2\nloop2 CNAME loop1\n"
               "toempty CNAME empty\n")

REMOTE = """$TTL 300
@ SOA ns hostmaster 1 3600 900 604800 300
  NS ns
ns A 127.0.0.1
www A 198.51.100.20
www AAAA 2001:db8::20
alias CNAME www
deep CNAME alias
v4 A 198.51.100.21
dead CNAME nothing
out CNAME www.example.test.
"""


def add_local_records(tmp):
    with open(tmp / "example.db", "a") as f:
        f.write(LOCAL_EXTRA)


@pytest.fixture
def local(program, tmp_path):
    d = Daemon(program, tmp_path, before_start=add_local_records)
    yield d
    assert d.p.stop() == 0
    sanitizer_clean(d.log())


@pytest.mark.parametrize("name,addrtypes,result,realname,aliases,addrs", [
    # an alias to a name the zone does not have: the chain is told, and
    # the name it ends at
    ("dangling.example.test.", 0x3, pbclient.NOTFOUND, "nothere.example.test",
     ["dangling.example.test"], []),
    # an alias to a name with records but no addresses
    ("toempty.example.test.", 0x3, pbclient.NOTFOUND, "empty.example.test",
     ["toempty.example.test"], []),
    # a name that does not exist, and one with only the other family
    ("nothere.example.test.", 0x3, pbclient.NOTFOUND, "nothere.example.test", [], []),
    ("v6only.example.test.", 0x1, pbclient.NOTFOUND, "v6only.example.test", [], []),
    ("v6only.example.test.", 0x2, pbclient.SUCCESS, "v6only.example.test", [],
     ["2001:db8::66"]),
    # an alias out of one zone into another: the chain crosses zones
    ("c1.example.test.", 0x1, pbclient.SUCCESS, "www.example.test",
     ["c1.example.test", "c2.example.test"], ["192.0.2.10", "192.0.2.11", "192.0.2.12"]),
])
def test_aliases_and_denials_in_the_zones(local, name, addrtypes, result, realname, aliases,
                                          addrs):
    c = local.client()
    r, g = c.gabn(name, addrtypes=addrtypes)
    assert r.result == result
    assert (g["realname"], g["aliases"], sorted(g["addrs"])) == (realname, aliases, addrs)


def test_alias_loop_gets_the_error_reply_and_the_service_goes_on(local):
    c = local.client()
    r, g = c.gabn("loop1.example.test.")
    assert (r.result, g) == (pbclient.FAILURE, None)
    assert c.gabn("www.example.test.")[0].result == pbclient.SUCCESS


@pytest.fixture
def resolving(program, tmp_path):
    """A daemon that resolves through a forwarder (a second daemon, the
    only server of remote.test) for its requester."""
    peerdir = tmp_path / "peer"
    peerdir.mkdir()
    (peerdir / "remote.db").write_text(REMOTE)
    peerport = free_port()
    (peerdir / "k.conf").write_text(
        "options {\n"
        f'  directory "{peerdir}";\n'
        "  pid-file none;\n"
        "  listen-on { 127.0.0.1; };\n"
        "  listen-on-v6 { none; };\n"
        "  recursion no;\n"
        "};\n"
        'zone "remote.test" { type master; file "remote.db"; };\n')
    peer = program([binary("kestrel"), "-g", "-n", "1", "-p", peerport, "-c",
                    peerdir / "k.conf"], cwd=peerdir)
    peer.wait_for(lambda: "running" in peer.stderr(), what="running")
    d = Daemon(program, tmp_path, recursion=True,
               options_extra=("  dnssec-validation no;\n  forward only;\n"
                              f"  forwarders {{ 127.0.0.1 port {peerport}; }};\n"))
    yield d
    assert d.p.stop() == 0
    sanitizer_clean(d.log())
    assert peer.stop() == 0
    sanitizer_clean(peer.stderr_path.read_text(errors="replace"))


def test_resolved_names_then_the_same_from_the_cache(resolving):
    c = resolving.client()
    want = {
        "www.remote.test.": (pbclient.SUCCESS, "www.remote.test", [],
                             ["198.51.100.20", "2001:db8::20"]),
        # aliases the resolver learns: each is followed by the service
        "alias.remote.test.": (pbclient.SUCCESS, "www.remote.test", ["alias.remote.test"],
                               ["198.51.100.20", "2001:db8::20"]),
        "deep.remote.test.": (pbclient.SUCCESS, "www.remote.test",
                              ["deep.remote.test", "alias.remote.test"],
                              ["198.51.100.20", "2001:db8::20"]),
        # an alias from what was resolved into the view's own zone
        "out.remote.test.": (pbclient.SUCCESS, "www.example.test", ["out.remote.test"],
                             ["192.0.2.10", "192.0.2.11", "192.0.2.12", "2001:db8::10",
                              "2001:db8::11"]),
        # one family only: the other is looked for and not found
        "v4.remote.test.": (pbclient.SUCCESS, "v4.remote.test", [], ["198.51.100.21"]),
        "nothing.remote.test.": (pbclient.NOTFOUND, "nothing.remote.test", [], []),
        "dead.remote.test.": (pbclient.NOTFOUND, "nothing.remote.test", ["dead.remote.test"],
                              []),
    }
    for round_ in ("resolved", "cached"):
        for name, (result, realname, aliases, addrs) in want.items():
            r, g = c.gabn(name)
            got = (r.result, g["realname"], g["aliases"], sorted(g["addrs"]))
            assert got == (result, realname, aliases, addrs), (round_, name)
