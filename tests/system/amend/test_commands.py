"""The command language: every refusal with its message (in a command file
each ends the program with "syntax error"), what the accepted forms put in
the update, and "show" output that dnspython reads back."""
import dns.message
import dns.name
import dns.opcode
import dns.rdataclass
import dns.rdatatype
import dns.update
import pytest


CAP = "127.0.0.60"
HEAD = f"server {CAP}\nzone example.\n"


def fields(section):
    """(owner, TTL, class, type, rdata) of each record; dnspython keeps the
    class of a deletion or prerequisite (ANY, NONE) apart from the zone's."""
    return [(rr.name.to_text(), rr.ttl, dns.rdataclass.to_text(rr.deleting or rr.rdclass),
             dns.rdatatype.to_text(rr.rdtype), rr[0].to_text() if len(rr) else None)
            for rr in section]


def message_text(shown):
    """The text amend shows in dnspython's own layout: the header's opcode,
    section markers, and the zone line without its comment mark."""
    out, section = [], None
    for line in shown.splitlines():
        if line.startswith(";; ->>HEADER<<-"):
            out.append("opcode " + line.split("opcode: ")[1].split(",")[0])
        elif line.startswith(";; ") and line.endswith(" SECTION:"):
            section = line[3:].split()[0]
            out.append(";" + {"PREREQUISITE": "PREREQ"}.get(section, section))
        elif line.startswith(";") and section == "ZONE":
            out.append(line[1:])
        elif line and not line.startswith(";"):
            out.append(line)
    return "\n".join(out) + "\n"


@pytest.fixture
def cap(capture):
    capture.clear()
    return capture


REFUSALS = [
    ("prereq", "could not read operation code\n"),
    ("prereq maybe a.example.", "incorrect operation code: maybe\n"),
    ("update", "could not read operation code\n"),
    ("update replace a.example.", "incorrect operation code: replace\n"),
    ("add", "could not read owner name\n"),
    ("add a.example.", "could not read owner ttl\n"),
    ("add a.example. 300", "could not read class or type\n"),
    ("add a.example. 300 IN", "could not read type\n"),
    ("add a.example. 300 IN BOGUS", "'BOGUS' is not a valid type: unknown class/type\n"),
    ("add a.example. 300 BOGUS", "'BOGUS' is not a valid class or type: unknown class/type\n"),
    ("add a.example. 300 A", "could not read rdata\n"),
    ("add a.example. 300 A not-an-address", "invalid rdata format: bad dotted quad\n"),
    ("add a.example. IN A 192.0.2.1", "ttl 'IN': not a valid number\n"),
    ("add a.example. 2147483648 A 192.0.2.1",
     "ttl '2147483648' is out of range (0 to 2147483647)\n"),
    ("add a.example. 300 CH TXT x\nadd b.example. 300 IN A 192.0.2.1", "class mismatch: IN\n"),
    ("yxrrset a.example.", "could not read class or type\n"),
    ("yxrrset a.example. IN", "could not read type\n"),
    ("nxrrset a.example. BOGUS", "invalid type: BOGUS\n"),
    ("add a.example. 300 CH TXT x\nyxrrset b.example. IN A", "class mismatch: IN\n"),
    ("server", "could not read server name\n"),
    (f"server {CAP} 0", "port '0' is out of range (1 to 65535)\n"),
    (f"server {CAP} 65536", "port '65536' is out of range (1 to 65535)\n"),
    (f"server {CAP} 53x", "port '53x' is not numeric\n"),
    ("local", "could not read server name\n"),
    ("local host.example", "invalid address host.example"),  # no newline
    ("zone", "could not read zone name\n"),
    ("zone bad..name", "could not parse zone name\n"),
    ("class", "could not read class name\n"),
    ("class WHAT", "could not parse class name: WHAT\n"),
    ("class ANY", "bad default class: ANY\n"),
    ("class NONE", "bad default class: NONE\n"),
    ("ttl", "could not ttl\n"),
    ("ttl soon", ""),
    ("ttl 2147483648", "ttl '2147483648' is out of range (0 to 2147483647)\n"),
    ("key", "could not read key name\n"),
    ("key name.", "could not read key secret\n"),
    ("key bad..name c2VjcmV0", "could not parse key name\n"),
    ("key name. !!!!", "could not create key from name.: bad base64 encoding\n"),
    ("realm EXAMPLE.COM", ""),
    ("frobnicate", "incorrect section name: frobnicate\n"),
    # The words after a NUL would be lost: not a delete of the whole name.
    ("delete h.example.\0 A", "a command line holds a NUL byte\n"),
    ("add a.example. 300 A 192.0.2.1\0", "a command line holds a NUL byte\n"),
]


@pytest.mark.parametrize("line, message", REFUSALS, ids=[l for l, _ in REFUSALS])
def test_refusal_ends_a_command_file(cap, amend, line, message):
    r = amend(input=HEAD + line + "\nadd never.example. 300 A 192.0.2.1\nsend\n")
    assert r.returncode == 1
    assert r.stderr == message + "syntax error\n"
    assert cap.updates() == []


ACCEPTED = [
    # (lines, [(owner, ttl, class, type, rdata text or None)] of the update section)
    (["add host.example 300 A 192.0.2.1"], [("host.example.", 300, "IN", "A", "192.0.2.1")]),
    (["ttl 3600", "add host.example. IN A 192.0.2.1"],
     [("host.example.", 3600, "IN", "A", "192.0.2.1")]),
    (["add host.example. 2147483647 A 192.0.2.1"],
     [("host.example.", 2147483647, "IN", "A", "192.0.2.1")]),
    (["ttl 60", "ttl none", "ttl 120", "add h.example. A 192.0.2.1"],
     [("h.example.", 120, "IN", "A", "192.0.2.1")]),
    (["delete h.example. 300"], [("h.example.", 0, "ANY", "ANY", None)]),
    (["delete h.example. A"], [("h.example.", 0, "ANY", "A", None)]),
    (["delete h.example. A 192.0.2.1"], [("h.example.", 0, "NONE", "A", "192.0.2.1")]),
    (["delete h.example. IN"], [("h.example.", 0, "ANY", "ANY", None)]),
    (["del h.example. 300 IN A 192.0.2.1"], [("h.example.", 0, "NONE", "A", "192.0.2.1")]),
    (["class CH", "add v.example. 300 TXT x"], [("v.example.", 300, "CH", "TXT", '"x"')]),
    (["   ", "add late.example. 300 A 192.0.2.1"], []),  # a blank line sends (nothing)
    (["; add no.example. 300 A 192.0.2.1", "ADD Yes.Example. 300 a 192.0.2.1"],
     [("Yes.Example.", 300, "IN", "A", "192.0.2.1")]),
    (["gsstsig", "oldgsstsig", "add g.example. 300 A 192.0.2.1"],
     [("g.example.", 300, "IN", "A", "192.0.2.1")]),
]


@pytest.mark.parametrize("lines, expect", ACCEPTED, ids=[" / ".join(l) for l, _ in ACCEPTED])
def test_accepted_forms(cap, amend, lines, expect):
    r = amend(input=HEAD + "\n".join(lines) + "\nsend\n")
    assert r.returncode == 0, r.stderr
    ups = cap.updates()
    if not expect:
        # The blank line sent the empty update; the add after it was sent by "send".
        assert len(ups) == 2 and ups[0].update == []
        return
    (u,) = ups
    assert fields(u.update) == expect
    if "gsstsig" in lines:
        assert r.stderr == "gsstsig not supported\n" * 2


def test_prerequisites(cap, amend):
    lines = ["nxdomain a.example.", "yxdomain b.example.", "prereq nxrrset c.example. AAAA extra",
             "yxrrset d.example. MX", "yxrrset e.example. A 192.0.2.5",
             "prereq yxrrset f.example. IN TXT \"t\""]
    r = amend(input=HEAD + "\n".join(lines) + "\nsend\n")
    assert r.returncode == 0, r.stderr
    (u,) = cap.updates()
    assert fields(u.prerequisite) == [("a.example.", 0, "NONE", "ANY", None), ("b.example.", 0, "ANY", "ANY", None),
                   ("c.example.", 0, "NONE", "AAAA", None), ("d.example.", 0, "ANY", "MX", None),
                   ("e.example.", 0, "IN", "A", "192.0.2.5"),
                   ("f.example.", 0, "IN", "TXT", '"t"')]


def test_class_is_free_again_after_send(cap, amend):
    text = HEAD + "add v.example. 300 CH TXT x\nsend\nadd w.example. 300 IN A 192.0.2.1\nsend\n"
    r = amend(input=text)
    assert r.returncode == 0, r.stderr
    a, b = cap.updates()
    assert a.zone[0].rdclass == dns.rdataclass.CH
    assert b.zone[0].rdclass == dns.rdataclass.IN


@pytest.mark.parametrize("end", ["", "quit\n"])
def test_pending_update_is_not_sent_at_the_end(cap, amend, end):
    r = amend(input=HEAD + "add p.example. 300 A 192.0.2.1\n" + end)
    assert r.returncode == 0, r.stderr
    assert cap.updates() == []


def test_long_lines_are_read_in_pieces(cap, amend):
    """A line of more than 4,095 characters is two lines: the rest of this
    comment becomes a command word of its own."""
    r = amend(input=HEAD + ";" + "x" * 4094 + "tail\n")
    assert r.returncode == 1
    assert r.stderr == "incorrect section name: tail\nsyntax error\n"


def test_help(amend):
    r = amend(input="help\n")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[0] == "local address [port]      (set local resolver)"
    assert lines[6] == "help                      (display this message_"
    assert len(lines) == 18 and all(line[26] == "(" for line in lines)


def test_show_reads_back_with_dnspython(cap, amend):
    lines = ["prereq nxdomain new.example.", "yxrrset www.example. A",
             "add new.example. 300 A 192.0.2.1", 'add new.example. 300 TXT "a b"',
             "delete www.example. A 192.0.2.2", "delete old.example."]
    r = amend(input=HEAD + "\n".join(lines) + "\nshow\nsend\nanswer\n")
    assert r.returncode == 0, r.stderr
    shown, answer = r.stdout.split("Answer:\n")
    assert shown.startswith("Outgoing update query:\n")
    msg = dns.message.from_text(message_text(shown.split("\n", 1)[1]))
    assert isinstance(msg, dns.update.UpdateMessage)
    (sent,) = cap.updates()
    assert msg.zone == sent.zone
    assert [rr.to_text() for rr in msg.prerequisite] == [rr.to_text() for rr in sent.prerequisite]
    assert [rr.to_text() for rr in msg.update] == [rr.to_text() for rr in sent.update]
    assert "opcode: UPDATE, status: NOERROR" in answer
    reply = dns.message.from_text(message_text(answer.split("TSIG PSEUDOSECTION")[0]))
    assert reply.zone == sent.zone
