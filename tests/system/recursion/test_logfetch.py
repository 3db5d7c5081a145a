"""A query that fails after its fetch logs the fetch's details once, at
debug level 2 for SERVFAIL (category query-errors): the name and type,
how long it took, what it ended with, the queries, referrals, timeouts
and lame answers on the way and the last server asked."""
import re

import dns.rcode

from conftest import DEAD, LAME, Kestrel, _system


def fetch_lines(k, name):
    return [line for line in k.log().splitlines() if f"fetch of {name} ended after" in line]


def test_a_failed_fetch_is_logged_once_with_its_details(netns, hierarchy, tmp_path):
    k = Kestrel(tmp_path / "k", hierarchy.hint, args=("-d", "2"))
    try:
        assert k.query("www.dead.lab.", timeout=30).rcode() == dns.rcode.SERVFAIL
        assert k.query("www.lame.lab.", timeout=30).rcode() == dns.rcode.SERVFAIL
        # The line follows the answer.
        _system.wait_until(lambda: fetch_lines(k, "www.lame.lab/A") and
                           fetch_lines(k, "www.dead.lab/A"), 60, "the fetches' lines")
        dead = fetch_lines(k, "www.dead.lab/A")
        assert len(dead) == 1, dead
        m = re.search(r"ended after (\d+)\.\d{3} ms: (.*) \(queries (\d+), referrals (\d+), "
                      r"timeouts (\d+), lame (\d+); last server asked (\S+)\)", dead[0])
        assert m, dead[0]
        assert int(m.group(3)) >= 3 and int(m.group(4)) >= 1 and int(m.group(5)) >= 1
        assert m.group(7) == f"{DEAD}#53"
        lame = fetch_lines(k, "www.lame.lab/A")
        assert len(lame) == 1, lame
        assert f"last server asked {LAME}#53" in lame[0], lame[0]
        # Answered queries log nothing of the kind.
        assert k.query("www.example.lab.").rcode() == dns.rcode.NOERROR
        assert not fetch_lines(k, "www.example.lab/A")
    finally:
        k.stop()
