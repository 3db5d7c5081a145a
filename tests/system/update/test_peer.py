"""The same update sequences sent to kestrel and to knotd make the same
zone: both transferred by AXFR and compared as record sets, rcode by
rcode on the way."""
import dns.rcode
import dns.update

from conftest import ORIGIN, records_of_zone


def sequence():
    """Updates covering the record rules: per-record TTLs at one name, a
    new TTL for the rrset, single and rrset deletions, a name deleted, a
    value-dependent prerequisite, ignored additions, a redundant update
    and a serial set by the client."""
    out = []

    def new():
        u = dns.update.UpdateMessage(ORIGIN)
        out.append(u)
        return u

    u = new()
    u.add("two", 300, "A", "192.0.2.10")
    u.add("two", 600, "A", "192.0.2.11")
    new().add("www", 60, "A", "192.0.2.80")
    new().delete("www", "A", "192.0.2.81")
    u = new()
    u.present("two", "A", "192.0.2.10", "192.0.2.11")
    u.delete("two", "A")
    u.add("two", 300, "TXT", '"after the rrset"')
    new().delete("ns.sub")  # the glue of sub: see RCODES_BY_DESIGN
    u = new()
    u.add("alias", 300, "A", "192.0.2.5")  # beside a CNAME: ignored
    u.add("mail", 300, "MX", "10 www.dyn.test.")
    new().add("mail", 300, "MX", "10 www.dyn.test.")  # redundant
    new().add(ORIGIN, 300, "SOA", "ns1.dyn.test. hostmaster.dyn.test. 1000 3600 600 86400 300")
    u = new()
    u.absent("nobody")
    u.add("nobody", 300, "AAAA", "2001:db8::7")
    u = new()
    u.present("www", "A", "192.0.2.99")  # NXRRSET: nothing applied
    u.add("never", 300, "A", "192.0.2.1")
    return out


# Where the two differ by design: re-adding a record that is there with a
# new TTL gives the whole rrset that TTL here (one TTL per rrset, as the
# record rules have it); knotd keeps the old TTL.  Deleting the only glue
# of a delegation below it is refused here, as the zone would not load
# again without it; knotd takes it.
RCODES_BY_DESIGN = {4: ("REFUSED", "NOERROR")}
OURS_ONLY = {("www.dyn.test.", 60, "A", "192.0.2.80"),
             ("ns.sub.dyn.test.", 300, "A", "192.0.2.53")}
THEIRS_ONLY = {("www.dyn.test.", 300, "A", "192.0.2.80")}


def test_same_updates_same_zone(master, knot):
    m = master()
    for i, u in enumerate(sequence()):
        ours, theirs = m.send(u).rcode(), knot.send(u).rcode()
        want = RCODES_BY_DESIGN.get(i)
        got = (dns.rcode.to_text(ours), dns.rcode.to_text(theirs))
        assert got == want if want else got[0] == got[1], (i, got)
    ours, theirs = records_of_zone(m.axfr()), records_of_zone(knot.axfr())
    assert ours - theirs == OURS_ONLY
    assert theirs - ours == THEIRS_ONLY
