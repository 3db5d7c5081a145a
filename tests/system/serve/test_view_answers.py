"""Which view answers (match-clients, match-destinations, order), the
query ACL of a zone, the built-in CHAOS view, automatic empty zones and a
broken zone file beside zones that serve."""
import re


def test_broken_zone_is_reported_with_file_and_line(served):
    log = served.log()
    assert re.search(r"zone bad\.test/IN/public: bad\.test\.db:6: ns\.bad\.test/A: ", log), \
        log[-3000:]
    assert "zone bad.test/IN/public: not loaded due to errors." in log
    # The zones beside it loaded.
    for zone in ("example.test", "other.test", "closed.test", "secure.test"):
        assert re.search(rf"zone {re.escape(zone)}/IN/public: loaded serial \d+", log), zone
    assert "zone example.test/IN/lab: loaded serial 2026122611" in log
