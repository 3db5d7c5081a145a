"""Delegations that name their servers without glue.  Ordinary ones, also
nested (the server's own zone is delegated without glue as well), are
followed; two that name each other's servers fail at once.  A hostile server that answers each lookup of a server's
address with yet another delegation to four new glueless names cannot
make one question start more than a bounded number of lookups: the
question is answered SERVFAIL once they are spent."""
import itertools
import re
import threading

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from conftest import SPOOF, FakeServer, Kestrel, _system

FINAL = "127.0.7.4"  # the server the ordinary chains end at
SILENT = "127.0.7.5"  # nothing answers there
ADDRESS = "192.0.2.90"
# What one question may start, and a little room for the question itself.
MAX_LOOKUPS = 64


class Spoof:
    """spoof.lab.'s server.  Below fan.spoof.lab. every name is a zone cut
    with four new servers named without glue; deep.spoof.lab. is
    delegated without glue to a server in deep2.spoof.lab., itself
    delegated without glue to one in deep3.spoof.lab., whose address is
    given; wide.spoof.lab. names four glueless servers of which only one
    has an address; cyc1.spoof.lab. and cyc2.spoof.lab. each name a
    server of the other, without glue; pair.spoof.lab. names a silent
    server, found at once, and one that answers, found a little later."""

    def __init__(self):
        self.counter = itertools.count()
        self.lock = threading.Lock()
        self.names = set()

    def referral(self, q, cut, targets):
        r = dns.message.make_response(q)
        r.authority.append(dns.rrset.from_text(cut, 3600, "IN", "NS", *targets))
        return r

    def __call__(self, q, sock, peer):
        name = q.question[0].name.to_text().lower()
        rdtype = q.question[0].rdtype
        with self.lock:
            self.names.add(name)
        if name.endswith(".fan.spoof.lab."):
            with self.lock:
                n = next(self.counter)
            r = self.referral(q, name, [f"{c}-{n}.fan.spoof.lab." for c in "abcd"])
        elif name.endswith(".deep.spoof.lab."):
            r = self.referral(q, "deep.spoof.lab.", ["ns.deep2.spoof.lab."])
        elif name.endswith(".deep2.spoof.lab."):
            r = self.referral(q, "deep2.spoof.lab.", ["ns.deep3.spoof.lab."])
        elif name.endswith(".pair.spoof.lab."):
            r = self.referral(q, "pair.spoof.lab.", ["ns.p1.spoof.lab.", "ns.p2.spoof.lab."])
        elif name == "ns.p2.spoof.lab.":
            # Found a little later than the other server, which is silent.
            r = dns.message.make_response(q)
            r.flags |= dns.flags.AA
            if rdtype == dns.rdatatype.A:
                r.answer.append(dns.rrset.from_text(name, 3600, "IN", "A", FINAL))
            threading.Timer(0.3, sock.sendto, (r.to_wire(), peer)).start()
            return
        elif name.endswith(".cyc1.spoof.lab."):
            r = self.referral(q, "cyc1.spoof.lab.", ["ns.cyc2.spoof.lab."])
        elif name.endswith(".cyc2.spoof.lab."):
            r = self.referral(q, "cyc2.spoof.lab.", ["ns.cyc1.spoof.lab."])
        elif name.endswith(".wide.spoof.lab."):
            r = self.referral(q, "wide.spoof.lab.",
                              [f"ns{i}.nowhere{i}.spoof.lab." for i in range(3)] +
                              ["ns.deep3.spoof.lab."])
        else:
            r = dns.message.make_response(q)
            r.flags |= dns.flags.AA
            if rdtype == dns.rdatatype.A and name == "ns.spoof.lab.":
                r.answer.append(dns.rrset.from_text(name, 3600, "IN", "A", SPOOF))
            elif rdtype == dns.rdatatype.A and name == "ns.deep3.spoof.lab.":
                r.answer.append(dns.rrset.from_text(name, 3600, "IN", "A", FINAL))
            elif rdtype == dns.rdatatype.A and name == "ns.p1.spoof.lab.":
                r.answer.append(dns.rrset.from_text(name, 3600, "IN", "A", SILENT))
            else:
                r.set_rcode(dns.rcode.NXDOMAIN)
                r.authority.append(dns.rrset.from_text(
                    "spoof.lab.", 300, "IN", "SOA",
                    "ns.spoof.lab. host.spoof.lab. 1 3600 600 86400 300"))
        sock.sendto(r.to_wire(), peer)


def final(q, sock, peer):
    """The server of deep.spoof.lab., deep2.spoof.lab. and wide.spoof.lab."""
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    name = q.question[0].name.to_text().lower()
    if q.question[0].rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "A",
                                            FINAL if name.startswith("ns.") else ADDRESS))
    sock.sendto(r.to_wire(), peer)


@pytest.fixture(scope="module")
def servers(hierarchy):
    handler = Spoof()
    spoof = FakeServer(handler)
    other = FakeServer(final, addr=FINAL)
    yield handler
    other.close()
    spoof.close()


@pytest.fixture(scope="module")
def kestrel(hierarchy, servers, tmp_path_factory):
    # Failed fetches are logged (SERVFAIL at debug level 2, others at 4).
    k = Kestrel(tmp_path_factory.mktemp("glueless"), hierarchy.hint, args=("-d", "4"))
    yield k
    k.stop()


@pytest.mark.parametrize("name", ["www.deep.spoof.lab.", "www.wide.spoof.lab.",
                                  "www.pair.spoof.lab."])
def test_glueless_delegations_are_followed(kestrel, servers, name):
    r = kestrel.query(name, "A", timeout=30)
    assert r.rcode() == dns.rcode.NOERROR, r.to_text()
    assert [rd.to_text() for rrs in r.answer for rd in rrs] == [ADDRESS], r.to_text()


def test_glueless_fan_out_is_bounded(kestrel, servers):
    r = kestrel.query("www.fan.spoof.lab.", "A", timeout=30)
    assert r.rcode() == dns.rcode.SERVFAIL, r.to_text()
    # Each lookup asks its own name: without a bound, four at each of
    # five levels (341 names).
    asked = {n for n in servers.names if n.endswith(".fan.spoof.lab.")}
    assert len(asked) <= MAX_LOOKUPS + 1, len(asked)
    # And the daemon goes on answering.
    assert kestrel.query("www.deep.spoof.lab.", "A", timeout=30).rcode() == dns.rcode.NOERROR


def test_delegations_naming_each_others_servers_fail_at_once(kestrel, servers):
    """Neither server's address can be found but through the other's: the
    lookups that would wait for each other are not made, so the question
    fails as SERVFAIL by itself, not by its time running out."""
    r = kestrel.query("www.cyc1.spoof.lab.", "A", timeout=30)
    assert r.rcode() == dns.rcode.SERVFAIL, r.to_text()

    def line():
        return re.search(r"fetch of www\.cyc1\.spoof\.lab/A ended after \d+\.\d+ ms: (.*) "
                         r"\(queries", kestrel.log())
    _system.wait_until(line, 60, "the fetch's log line")
    assert line().group(1) == "SERVFAIL", line().group(0)
