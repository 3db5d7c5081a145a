"""A server that answers REFUSED for a zone delegated to it does not serve
the zone: it is lame for that zone for lame-ttl, so the next fetch for a
name of the zone does not ask it again (with lame-ttl 0 it does).  The
fetch log (debug level 2) gives the queries and lame answers of each
fetch."""
import re

import dns.rcode
import pytest

from conftest import LAME, Kestrel, _system

FETCH = (r"fetch of {name} ended after \S+ ms: .* \(queries (\d+), referrals \d+, "
         r"timeouts \d+, lame (\d+); last server asked (\S+)\)")


def fetch(k, name):
    """(queries, lame answers, last server asked) of the one fetch of name."""
    pattern = re.compile(FETCH.format(name=re.escape(name)))
    _system.wait_until(lambda: pattern.search(k.log()), 60, f"the fetch of {name} logged")
    found = pattern.findall(k.log())
    assert len(found) == 1, found
    queries, lame, last = found[0]
    return int(queries), int(lame), last


@pytest.mark.parametrize("lame_ttl, asked_again", [(None, False), (600, False), (0, True)])
def test_a_refusing_server_is_lame_for_the_zone(netns, hierarchy, tmp_path, lame_ttl,
                                                asked_again):
    options = "" if lame_ttl is None else f"  lame-ttl {lame_ttl};\n"
    k = Kestrel(tmp_path / "k", hierarchy.hint, args=("-d", "2"), extra_options=options)
    try:
        assert k.query("www.lame.lab.", timeout=30).rcode() == dns.rcode.SERVFAIL
        queries, lame, last = fetch(k, "www.lame.lab/A")
        assert lame == 1 and last == f"{LAME}#53", (queries, lame, last)
        # The delegation is cached: the next fetch goes straight to the
        # zone's one server, unless it is known to be lame.
        assert k.query("ftp.lame.lab.", timeout=30).rcode() == dns.rcode.SERVFAIL
        queries, lame, _ = fetch(k, "ftp.lame.lab/A")
        if asked_again:
            assert queries >= 1 and lame == 1, (queries, lame)
        else:
            assert queries == 0 and lame == 0, (queries, lame)
    finally:
        k.stop()
