"""Updates sent to a kestrel slave go to its master (knotd) as they came,
after the slave's allow-update-forwarding: the master's zone changes, the
client gets the master's answer with its own id and a TSIG it verifies;
a refusal comes back byte for byte; a master that cannot be reached
gives SERVFAIL, the next master is tried, and the slave keeps answering
queries while a forward waits."""
import socket
import threading

import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.tsig
import dns.update
import pytest

from conftest import (KEY_CLAUSE, KEY_NAME, KEY_SECRET, KEYRING, MAIN, ORIGIN, Kestrel, Knot,
                      free_port, knsupdate, sanitizer_clean, wait_until)
from udp_responder import UdpResponder

KEY_ARG = f"hmac-sha256:{KEY_NAME}:{KEY_SECRET}"


def slave_body(masters, forward_acl):
    """dyn.test as a slave of `masters` (ports on loopback, in order);
    static.test as a master zone for queries meanwhile."""
    ms = " ".join(f"{MAIN} port {p};" for p in masters)
    fwd = f"allow-update-forwarding {{ {forward_acl} }};" if forward_acl else ""
    return (KEY_CLAUSE +
            f'zone "{ORIGIN}" {{ type slave; masters {{ {ms} }}; file "dyn.bk"; {fwd} }};\n'
            'zone "static.test." { type master; file "static.db"; };\n')


class Slave:
    def __init__(self, workdir, masters, forward_acl, port=None):
        workdir.mkdir(parents=True, exist_ok=True)
        (workdir / "static.db").write_text(
            "$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\nns A 192.0.2.9\n")
        self.k = Kestrel(workdir, slave_body(masters, forward_acl), port=port, listen6=False)
        self.port = self.k.port

    def send(self, msg, tcp=False, timeout=60):
        q = dns.query.tcp if tcp else dns.query.udp
        return q(msg, MAIN, port=self.port, timeout=timeout)

    def query(self, name, rdtype="A"):
        return dns.query.udp(dns.message.make_query(name, rdtype), MAIN, port=self.port,
                             timeout=10)

    def close(self):
        self.k.stop()
        sanitizer_clean(self.k.log())


@pytest.fixture
def slaves(tmp_path):
    made = []

    def make(*args, **kw):
        s = Slave(tmp_path / f"slave{len(made)}", *args, **kw)
        made.append(s)
        return s
    yield make
    for s in made:
        s.close()


@pytest.fixture
def signed_knot(tmp_path):
    """knotd taking updates signed with the test key only, telling the
    slave (its port chosen now) of every change."""
    slave_port = free_port()
    k = Knot(tmp_path / "knot", signed_updates=True, notify_port=slave_port)
    k.slave_port = slave_port
    yield k
    k.stop()


def has_a(server_query, name, addr):
    r = server_query(name, "A")
    return any(rd.to_text() == addr for rrset in r.answer for rd in rrset)


def knot_query(knot):
    return lambda name, rdtype: dns.query.udp(dns.message.make_query(name, rdtype), MAIN,
                                              port=knot.port, timeout=10)


def signed_update(name, addr):
    u = dns.update.UpdateMessage(ORIGIN, keyring=KEYRING, keyname=KEY_NAME,
                                 keyalgorithm=dns.tsig.HMAC_SHA256)
    u.add(name, 300, "A", addr)
    return u


# The forwarding ACL by the client's key (the slave knows it) or by address.
@pytest.mark.parametrize("forward_acl", [f"key {KEY_NAME};", f"{MAIN};"])
def test_signed_updates_reach_the_master_and_its_answer_comes_back(slaves, signed_knot,
                                                                   forward_acl):
    s = slaves([signed_knot.port], forward_acl, port=signed_knot.slave_port)
    wait_until(lambda: s.query(ORIGIN, "SOA").rcode() == dns.rcode.NOERROR, 60,
               "the slave's first transfer")
    kq = knot_query(signed_knot)

    # dnspython over UDP and TCP: it checks the id and the master's TSIG.
    for i, tcp in enumerate((False, True)):
        u = signed_update(f"fwd{i}", f"192.0.2.{10 + i}")
        r = s.send(u, tcp=tcp)
        assert r.rcode() == dns.rcode.NOERROR
        assert r.id == u.id
        assert r.had_tsig
        assert has_a(kq, f"fwd{i}.{ORIGIN}", f"192.0.2.{10 + i}")

    # knsupdate checks the reply's signature as well (it fails otherwise).
    for i, extra in enumerate(("", "-v")):
        p = knsupdate(s.port, f"update add ks{i}.{ORIGIN} 300 A 192.0.2.{20 + i}", key=KEY_ARG,
                      flags=[extra] if extra else [])
        assert p.returncode == 0, p.stdout + p.stderr
        assert "NOERROR" in p.stdout, p.stdout
        assert has_a(kq, f"ks{i}.{ORIGIN}", f"192.0.2.{20 + i}")

    # The slave follows its master by NOTIFY and transfer.
    wait_until(lambda: has_a(s.query, f"ks1.{ORIGIN}", "192.0.2.21"), 60,
               "the change at the slave")
    assert "forwarding update for zone 'dyn.test/IN'" in s.k.log()


def raw_exchange(port, wire, timeout=60):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        sock.sendto(wire, (MAIN, port))
        data, _ = sock.recvfrom(65535)
    return data


def test_a_refusal_is_relayed_byte_for_byte(slaves, signed_knot):
    s = slaves([signed_knot.port], f"{MAIN};", port=signed_knot.slave_port)
    u = dns.update.UpdateMessage(ORIGIN)  # unsigned: the master refuses it
    u.add("nope", 300, "A", "192.0.2.66")
    wire = u.to_wire()
    direct = raw_exchange(signed_knot.port, wire)
    relayed = raw_exchange(s.port, wire)
    # knotd refuses an update its ACL does not allow with NOTAUTH.
    assert dns.message.from_wire(direct).rcode() == dns.rcode.NOTAUTH
    assert relayed == direct
    assert not has_a(knot_query(signed_knot), f"nope.{ORIGIN}", "192.0.2.66")


def test_refused_comes_back_with_the_clients_id(slaves):
    master = ScriptedMaster(dns.rcode.REFUSED)
    try:
        s = slaves([master.port], f"{MAIN};")
        u = signed_update("r", "192.0.2.5")
        wire = u.to_wire()
        relayed = raw_exchange(s.port, wire)
        # What the master sent, with the client's id in place of the slave's.
        assert relayed == wire[:2] + master.sent[0][2:]
        assert master.received[0][2:] == wire[2:]
        assert dns.message.from_wire(relayed, keyring=KEYRING,
                                     request_mac=u.mac).rcode() == dns.rcode.REFUSED
    finally:
        master.close()


def test_forwarding_acl(slaves, signed_knot):
    cases = [
        # (allow-update-forwarding, rcode at the slave)
        (None, dns.rcode.REFUSED),  # not configured: the default, none
        ("127.0.0.9;", dns.rcode.REFUSED),
        ("!127.0.0.1; any;", dns.rcode.REFUSED),
    ]
    for acl, want in cases:
        s = slaves([signed_knot.port], acl)
        assert s.send(signed_update("acl", "192.0.2.77")).rcode() == want, acl
    assert not has_a(knot_query(signed_knot), f"acl.{ORIGIN}", "192.0.2.77")


class SilentMaster:
    """A UDP and TCP port that takes requests and never answers."""

    def __init__(self):
        self.port = free_port()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((MAIN, self.port))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.bind((MAIN, self.port))
        self.tcp.listen(8)

    def close(self):
        self.udp.close()
        self.tcp.close()


class ScriptedMaster(SilentMaster):
    """Answers everything on UDP with `rcode`, signed with the test key
    over the request's MAC as a master would; keeps the updates that came
    and the answers that went."""

    def __init__(self, rcode):
        super().__init__()
        self.rcode = rcode
        self.received, self.sent = [], []
        self.responder = UdpResponder(self.udp, self.answer)

    def answer(self, data):
        req = dns.message.from_wire(data, keyring=KEYRING)
        resp = dns.message.make_response(req)
        resp.set_opcode(dns.opcode.UPDATE)
        resp.set_rcode(self.rcode)
        out = resp.to_wire()
        if req.opcode() == dns.opcode.UPDATE:  # not the slave's SOA queries
            self.received.append(data)
            self.sent.append(out)
        return out

    def close(self):
        self.responder.stop()
        super().close()


def closed_port():
    """A port nothing listens on (UDP sends there are refused)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((MAIN, 0))
        return sock.getsockname()[1]


def test_a_silent_master_gives_servfail_and_queries_go_on(slaves):
    silent = SilentMaster()
    try:
        s = slaves([silent.port], f"{MAIN};")
        answer = {}

        def forward():
            answer["r"] = s.send(signed_update("late", "192.0.2.88"), timeout=120)
        t = threading.Thread(target=forward)
        t.start()
        # The listener handed its slot on: queries are answered meanwhile.
        wait_until(lambda: "forwarding update for zone" in s.k.log(), 30, "the forward")
        answered = 0
        while t.is_alive() and answered < 20:
            r = s.query("ns.static.test.", "A")
            assert r.rcode() == dns.rcode.NOERROR
            answered += 1
        t.join(150)
        assert not t.is_alive()
        assert answered > 0
        assert answer["r"].rcode() == dns.rcode.SERVFAIL
    finally:
        silent.close()


def test_masters_are_tried_in_turn(slaves, signed_knot):
    dead = closed_port()
    s = slaves([dead, signed_knot.port], f"key {KEY_NAME};", port=signed_knot.slave_port)
    r = s.send(signed_update("second", "192.0.2.99"))
    assert r.rcode() == dns.rcode.NOERROR
    assert has_a(knot_query(signed_knot), f"second.{ORIGIN}", "192.0.2.99")
    # Only unreachable masters: SERVFAIL.
    s2 = slaves([closed_port()], f"{MAIN};")
    assert s2.send(signed_update("none", "192.0.2.98")).rcode() == dns.rcode.SERVFAIL
