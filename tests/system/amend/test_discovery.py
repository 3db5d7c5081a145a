"""Finding the zone and its master: SOA queries to the resolver file's
servers or to the server given, label stripping, the DS-parent rule, the
fail-over between resolver-file servers and the replies that end it."""
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rdataclass
import pytest

from conftest import ZONE, Capture, Knot
from testkeys import KEYS

CAP = "127.0.0.31"
KNOT = "127.0.0.30"
NOBODY = "127.0.0.40"  # nothing listens there
KEYNAME = "sha256key."
KEY = f"{KEYS[KEYNAME][0]}:{KEYNAME}:{KEYS[KEYNAME][1]}"


@pytest.fixture
def cap(ns, capture):
    """The capture listener, empty, as the only resolver-file server and the
    address of every master it names."""
    capture.clear()
    ns.set_resolv(f"nameserver {CAP}\n")
    ns.set_hosts(f"{CAP} ns.example\n")
    return capture


def test_neither_zone_nor_server_asks_the_resolver_file_server(cap, amend):
    r = amend("-y", KEY, input="update add new.deep.example. 300 A 192.0.2.1\nsend\n")
    assert r.returncode == 0, r.stderr
    (q,) = cap.queries()
    assert q.question[0].name == dns.name.from_text("new.deep.example.")
    assert q.flags & dns.flags.RD
    assert not q.had_tsig  # the resolver file's servers do not know the key
    (u,) = cap.updates()
    # The SOA came in the authority section of an NXDOMAIN; its owner is the zone.
    assert u.zone[0].name == dns.name.from_text("example.")
    assert u.had_tsig and u.keyname == dns.name.from_text(KEYNAME)


def test_only_server_asks_it_without_rd_and_signed(cap, ns, amend):
    ns.set_resolv(f"nameserver {NOBODY}\n")
    r = amend("-y", KEY, input=f"server {CAP}\nadd new.example. 300 A 192.0.2.1\nsend\n")
    assert r.returncode == 0, r.stderr
    (q,) = cap.queries()
    assert not q.flags & dns.flags.RD
    assert q.had_tsig
    (u,) = cap.updates()
    assert u.zone[0].name == dns.name.from_text("example.")


def test_only_zone_asks_for_the_zone(cap, amend):
    r = amend(input="zone example.\nadd new.example. 300 A 192.0.2.1\nsend\n")
    assert r.returncode == 0, r.stderr
    (q,) = cap.queries()
    assert q.question[0].name == dns.name.from_text("example.")
    assert len(cap.updates()) == 1


def test_zone_that_does_not_exist_is_reported_and_reading_goes_on(cap, amend):
    text = ("zone nothere.example.\nadd a.nothere.example. 300 A 192.0.2.1\nsend\n"
            "zone example.\nadd b.example. 300 A 192.0.2.2\nsend\n")
    r = amend(input=text)
    assert r.returncode == 2
    assert "specified zone 'nothere.example' does not exist (NXDOMAIN)\n" in r.stderr
    (u,) = cap.updates()  # only the second update was sent
    assert u.update[0].name == dns.name.from_text("b.example.")


@pytest.mark.parametrize("owner, asked", [("child.example.", "example."), (".", ".")])
def test_ds_record_is_looked_up_in_the_parent(cap, amend, owner, asked):
    text = f"server {CAP}\nadd {owner} 300 DS 12345 8 2 {'ab' * 32}\nsend\n"
    r = amend(input=text)
    q = cap.queries()[0]
    assert q.question[0].name == dns.name.from_text(asked)
    if asked == ".":
        # The listener serves only example.: the root is refused.
        assert r.returncode == 1
        assert "response to SOA query was unsuccessful" in r.stderr


def test_cname_leads_up_to_the_root_and_no_zone(ns, tmp_path, amend):
    c = Capture(ns, tmp_path, "127.0.0.32", mode="cname")
    try:
        ns.set_resolv("nameserver 127.0.0.32\n")
        r = amend(input="add a.b.example. 300 A 192.0.2.1\nsend\n")
        assert r.returncode == 1
        assert r.stderr.endswith("could not find enclosing zone\n")
        asked = [q.question[0].name.to_text() for q in c.queries()]
        assert asked == ["a.b.example.", "b.example.", "example.", "."]
        assert c.updates() == []
    finally:
        c.stop()


def test_soa_of_an_unrelated_zone_is_no_answer(ns, tmp_path, amend):
    # The update must not go to the master a stray SOA names, for its zone.
    c = Capture(ns, tmp_path, "127.0.0.33", mode="stray")
    try:
        ns.set_resolv("nameserver 127.0.0.33\n")
        ns.set_hosts("127.0.0.33 ns.example\n")
        r = amend("-y", KEY, input="add a.b.example. 300 A 192.0.2.1\nsend\n")
        assert r.returncode == 1
        assert r.stderr.endswith("could not find enclosing zone\n")
        asked = [q.question[0].name.to_text() for q in c.queries()]
        assert asked == ["a.b.example.", "b.example.", "example.", "."]
        assert c.updates() == []
    finally:
        c.stop()


def test_empty_update_without_zone_sends_nothing(cap, amend):
    r = amend(input="send\n\nshow\n")
    assert r.returncode == 0, r.stderr
    assert cap.messages() == []
    assert "Outgoing update query:" in r.stdout


def test_failover_keeps_the_class_of_the_update(cap, ns, amend):
    ns.set_resolv(f"nameserver {NOBODY}\nnameserver {CAP}\n")
    r = amend(input="add v.example. 300 CH TXT \"x\"\nsend\n", timeout=180)
    assert r.returncode == 0, r.stderr
    assert f"; Communication with {NOBODY}#53 failed: " in r.stderr
    (q,) = cap.queries()
    assert q.question[0].rdclass == dns.rdataclass.CH
    (u,) = cap.updates()
    assert u.zone[0].rdclass == dns.rdataclass.CH
    assert u.update[0].rdclass == dns.rdataclass.CH


@pytest.mark.parametrize("resolv, tried", [
    ("", ["127.0.0.1"]),  # the local fallback only: no read past the list
    # A line that cannot be read: the file names no servers at all.
    ("nameserver 127.0.0.41\nnameserver not-an-address\n", ["127.0.0.1"]),
    ("nameserver 127.0.0.41\nnameserver 127.0.0.42\nnameserver 127.0.0.43\n"
     "nameserver 127.0.0.44\n", ["127.0.0.41", "127.0.0.42", "127.0.0.43"]),
])
def test_no_default_server_answers(ns, amend, resolv, tried):
    ns.set_resolv(resolv)
    r = amend(input="add a.example. 300 A 192.0.2.1\nsend\n", timeout=400)
    assert r.returncode == 1, r.stderr
    assert "AddressSanitizer" not in r.stderr
    failed = [line.split()[3].split("#")[0] for line in r.stderr.splitlines()
              if line.startswith("; Communication with ")]
    assert failed == tried
    assert r.stderr.endswith("could not talk to any default name server\n")


def test_specified_server_that_does_not_answer_is_fatal(ns, amend):
    r = amend(input=f"server {NOBODY}\nadd a.example. 300 A 192.0.2.1\nsend\n", timeout=200)
    assert r.returncode == 1
    assert r.stderr.endswith("could not talk to specified name server\n")


def test_tsig_error_on_soa_query_is_retried_unsigned(ns, tmp_path, amend):
    """knotd does not know the key: the signed SOA query gets BADKEY, the
    unsigned retry finds the zone, and the update itself fails BADKEY."""
    k = Knot(ns, tmp_path / "k", KNOT, {"example.": ZONE})
    try:
        stranger = f"hmac-sha256:stranger.:{KEYS[KEYNAME][1]}"
        r = amend("-D", "-y", stranger,
                  input=f"server {KNOT}\nadd a.example. 300 A 192.0.2.1\nsend\n")
        assert r.returncode == 2
        assert "retrying soa request without TSIG" in r.stderr
        r = amend("-y", stranger, input=f"server {KNOT}\nadd a.example. 300 A 192.0.2.1\nsend\n")
        assert r.returncode == 2
        assert "; TSIG error with server: " in r.stderr
        assert "update failed: NOTAUTH(BADKEY)\n" in r.stderr
    finally:
        k.stop()


def test_discovered_master_from_hosts_gets_the_update(ns, tmp_path, amend):
    k = Knot(ns, tmp_path / "k", KNOT, {"example.": ZONE})
    try:
        ns.set_resolv(f"nameserver {KNOT}\n")
        ns.set_hosts(f"{KNOT} ns.example\n")
        r = amend("-d", "-y", KEY, input="add found.example. 300 A 192.0.2.77\nsend\n")
        assert r.returncode == 0, r.stderr
        assert "Found zone name: example\n" in r.stderr
        assert "The master is: ns.example\n" in r.stderr
        assert ("found.example.", 1) in k.axfr()
    finally:
        k.stop()


def test_refused_update_is_one_line_or_the_whole_reply(ns, tmp_path, amend):
    c = Capture(ns, tmp_path, "127.0.0.33", mode="refused")
    try:
        text = "server 127.0.0.33\nzone example.\nadd a.example. 300 A 192.0.2.1\nsend\n"
        r = amend(input=text)
        assert r.returncode == 2
        assert r.stderr == "update failed: REFUSED\n"
        r = amend("-d", input=text)
        assert r.returncode == 2
        assert "update failed" not in r.stderr
        assert "\nReply from update query:\n" in r.stderr
        assert "status: REFUSED" in r.stderr
    finally:
        c.stop()



GIVEN = "server 127.0.0.34\nzone example.\n"
MISMATCHED = [
    # mode, the zone and server given or found, status, what amend says
    ("query-opcode", GIVEN, 2, "; reply is not the answer to the update: it is not an update reply\n"),
    ("query-opcode", "", 2, "; reply is not the answer to the update: it is not an update reply\n"),
    ("other-zone", GIVEN, 2, "; reply is not the answer to the update: it names another zone\n"),
    ("other-zone", "", 2, "; reply is not the answer to the update: it names another zone\n"),
    # The SOA query's answer in a NOTIFY reply: no update is sent.
    ("notify-opcode", "", 1, "response to SOA query was unsuccessful\n"),
]


@pytest.mark.parametrize("mode, given, status, text", MISMATCHED)
def test_a_reply_that_does_not_match_its_request_is_no_answer(ns, tmp_path, amend, mode, given,
                                                              status, text):
    c = Capture(ns, tmp_path, "127.0.0.34", mode=mode)
    try:
        ns.set_resolv("nameserver 127.0.0.34\n")
        ns.set_hosts("127.0.0.34 ns.example\n")
        r = amend(input=given + "add a.example. 300 A 192.0.2.1\nsend\n")
        assert (r.returncode, r.stderr) == (status, text), r.stderr
        assert len(c.updates()) == (1 if status == 2 else 0)
    finally:
        c.stop()
