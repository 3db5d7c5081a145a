"""The validator's counters in the statistics channel, and the bad cache
over the signed hierarchy: a bogus answer is remembered for a short time
(asked again, it is refused without being fetched and judged again),
questions with CD are not refused by it, and a cache flush empties it;
an answer unproven only because its zone's keys could not be fetched
for a moment is not remembered."""
import re
import time
import urllib.request
import xml.etree.ElementTree as ET

import dns.name
import dns.rdatatype
import pytest

from conftest import HERE, kestrel_anchor, rec
from loadmodule import load
from test_validate import ask

# The control tests' helpers, which take the harness's own conftest.
ctlutil = load("ctlutil", HERE.parent / "control" / "ctlutil.py", conftest=rec._system)

STATS_PORT = 8053
CTL_PORT = 9953


@pytest.fixture(scope="module")
def kestrel(hierarchy, tmp_path_factory):
    base = tmp_path_factory.mktemp("badcache")
    keyfile, name, secret = ctlutil.make_key(base)
    body = (kestrel_anchor(hierarchy.root_key) + ctlutil.key_statement(name, secret)
            + f"controls {{ inet 127.0.0.1 port {CTL_PORT} allow {{ 127.0.0.1; }} "
            f'keys {{ "{name}"; }}; }};\n'
            f"statistics-channels {{ inet {rec.KESTREL} port {STATS_PORT} "
            "allow { any; }; };\n")
    k = rec.Kestrel(base / "kestrel", hierarchy.hint, validation="yes", body=body)
    k.keyfile = keyfile
    yield k
    k.stop()


def counters(k):
    with urllib.request.urlopen(f"http://{k.addr}:{STATS_PORT}/xml", timeout=30) as r:
        doc = ET.fromstring(r.read())
    for view in doc.iterfind("wren/statistics/views/view"):
        if view.findtext("name") == "_default":
            return {e.findtext("name"): int(e.findtext("counter"))
                    for e in view.iterfind("resstat")}
    return {}


def grew(before, after):
    names = ("ValAttempt", "ValOk", "ValNegOk", "ValFail")
    return {n: after.get(n, 0) - before.get(n, 0) for n in names}


@pytest.mark.parametrize("name,rdtype,rcode,counted", [
    ("www.sec.lab.", "A", "NOERROR", "ValOk"),
    ("nothere.sec.lab.", "A", "NXDOMAIN", "ValNegOk"),
    ("www.sec.lab.", "TXT", "NOERROR", "ValNegOk"),
    ("www.expired.lab.", "A", "SERVFAIL", "ValFail"),
    ("www.unsigned.lab.", "A", "NOERROR", None),   # proven insecure: neither
])
def test_each_verdict_is_counted(kestrel, name, rdtype, rcode, counted):
    before = counters(kestrel)
    assert ask(kestrel.addr, name, rdtype)[0] == rcode
    d = grew(before, counters(kestrel))
    assert d["ValAttempt"] >= 1, d
    for n in ("ValOk", "ValNegOk", "ValFail"):
        if n == counted:
            assert d[n] >= 1, d
    if counted != "ValFail":
        assert d["ValFail"] == 0, d


def test_bogus_answers_are_remembered_until_a_flush(kestrel):
    name = "www.badds.lab."
    assert ask(kestrel.addr, name, "A")[0] == "SERVFAIL"
    before = counters(kestrel)
    # Asked again: refused at once, nothing fetched or judged anew.
    assert ask(kestrel.addr, name, "A")[0] == "SERVFAIL"
    assert grew(before, counters(kestrel))["ValAttempt"] == 0
    # With CD the data is given, unvalidated.
    rcode, ad, msg = ask(kestrel.addr, name, "A", cd=True)
    assert (rcode, ad) == ("NOERROR", False) and msg.answer
    # Flushed, the name is fetched and judged again.
    r = ctlutil.kctl(["flush"], keyfile=kestrel.keyfile, port=CTL_PORT)
    assert r.returncode == 0, r.stderr
    before = counters(kestrel)
    assert ask(kestrel.addr, name, "A")[0] == "SERVFAIL"
    after = grew(before, counters(kestrel))
    assert after["ValAttempt"] >= 1 and after["ValFail"] >= 1, after


@pytest.mark.parametrize("command,name,judged_again", [
    ("flushname", "www.badds.lab.", True),
    ("flushname", "badds.lab.", False),      # only that name
    ("flushtree", "badds.lab.", True),
    ("flushtree", "lab.", True),
    ("flushtree", "sec.lab.", False),        # another tree
    ("flushtree", "ww.badds.lab.", False),   # not a label boundary
])
def test_flushing_names_forgets_their_bogus_answers(kestrel, command, name, judged_again):
    bogus = "www.badds.lab."
    assert ask(kestrel.addr, bogus, "A")[0] == "SERVFAIL"
    r = ctlutil.kctl([command, name], keyfile=kestrel.keyfile, port=CTL_PORT)
    assert r.returncode == 0, r.stderr
    before = counters(kestrel)
    assert ask(kestrel.addr, bogus, "A")[0] == "SERVFAIL"
    assert (grew(before, counters(kestrel))["ValAttempt"] > 0) == judged_again


@pytest.mark.parametrize("failure", ["servfail", "silent"])
def test_a_key_fetch_failing_for_a_moment_is_not_remembered_as_bogus(kestrel, hierarchy,
                                                                     trap_server, failure):
    """The server of a signed zone fails its DNSKEY queries for a while:
    its answers cannot be proven then (SERVFAIL), but once the keys come
    again they validate, not refused as bogus for the bad cache's time."""
    zone = hierarchy.traps["flaky"]
    name = f"www{failure}.flaky.lab."
    zone.www = dns.name.from_text(name)
    zone.a = zone.rrset(zone.www, dns.rdatatype.A, ["192.0.2.77"])
    zone.asigs = zone.sigs(zone.a, zone.zsk_priv, zone.zsk, 0)
    r = ctlutil.kctl(["flush"], keyfile=kestrel.keyfile, port=CTL_PORT)
    assert r.returncode == 0, r.stderr
    zone.keys_fail = failure
    try:
        assert ask(kestrel.addr, name, "A", timeout=30)[0] == "SERVFAIL"
    finally:
        zone.keys_fail = None
    rcode, ad, msg = ask(kestrel.addr, name, "A", timeout=30)
    assert (rcode, ad) == ("NOERROR", True), msg.to_text()


def test_dump_file_lists_the_bad_cache(kestrel):
    """kctl dumpdb writes the bad cache after the view's cache: each bogus
    name and type with the seconds it is still refused; after a flush the
    heading stands alone."""
    bogus = {("www.expired.lab", "A"), ("www.future.lab", "AAAA")}
    for name, rdtype in bogus:
        assert ask(kestrel.addr, name + ".", rdtype)[0] == "SERVFAIL"

    def listed():
        dump = kestrel.dir / "kestrel_dump.db"
        dump.unlink(missing_ok=True)
        r = ctlutil.kctl(["dumpdb", "-cache"], keyfile=kestrel.keyfile, port=CTL_PORT)
        assert r.returncode == 0, r.stderr
        deadline = time.monotonic() + 60
        while not (dump.exists() and "; Dump complete" in dump.read_text()):
            assert time.monotonic() < deadline, "no complete dump file"
            time.sleep(0.2)
        # The default view's part (the CHAOS view's follows it).
        text = dump.read_text().split("; Start view _wren\n", 1)[0]
        assert text.count("; Bad cache\n") == 1, text
        tail = text.split("; Bad cache\n;\n", 1)[1]
        return {(n.rstrip("."), t): int(ttl) for n, t, ttl in
                re.findall(r"^; (\S+)/(\S+) \[ttl (\d+)\]$", tail, re.M)}

    entries = listed()
    assert bogus <= set(entries), entries
    assert all(0 < entries[e] <= 30 for e in bogus), entries
    # Good answers never enter it.
    assert ("www.sec.lab", "A") not in entries
    r = ctlutil.kctl(["flush"], keyfile=kestrel.keyfile, port=CTL_PORT)
    assert r.returncode == 0, r.stderr
    assert listed() == {}
