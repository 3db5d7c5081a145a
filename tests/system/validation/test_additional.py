"""Signed addresses in the additional section of validated answers: an
address the cache holds as proven is given with its signature to a
client that asked for DNSSEC and without it to one that did not, with
the additional-data cache on or off; an address still waiting for
validation (learnt by a checking-disabled question) is given once its
signature proves it."""
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from conftest import CLIENT, kestrel_anchor, rec


def ask_once(addr, name, rdtype, dnssec, cd):
    q = dns.message.make_query(name, rdtype, want_dnssec=dnssec, use_edns=0, payload=4096)
    if cd:
        q.flags |= dns.flags.CD
    r = dns.query.udp(q, addr, port=53, timeout=20, source=CLIENT, ignore_unexpected=True)
    if r.flags & dns.flags.TC:
        r = dns.query.tcp(q, addr, port=53, timeout=20, source=CLIENT)
    return r


def ask(addr, name, rdtype, *, dnssec, cd=False):
    """The answer, asked again while it is SERVFAIL: each zone here has one
    server, and on a loaded machine it can miss all of the resolver's
    tries.  A bogus answer stays SERVFAIL (and an insecure one never
    turns secure), so nothing checked below is let through by this."""
    deadline = time.monotonic() + 45
    while True:
        r = ask_once(addr, name, rdtype, dnssec, cd)
        if r.rcode() != dns.rcode.SERVFAIL or time.monotonic() > deadline:
            return r
        time.sleep(0.5)


def additional(msg, owner):
    """The types of the additional rrsets at owner (RRSIGs by what they cover)."""
    out = set()
    for rrs in msg.additional:
        if rrs.name.to_text().lower() != owner:
            continue
        if rrs.rdtype == dns.rdatatype.RRSIG:
            out.add("RRSIG " + dns.rdatatype.to_text(rrs.covers))
        else:
            out.add(dns.rdatatype.to_text(rrs.rdtype))
    return out


@pytest.mark.parametrize("acache", [False, True], ids=["plain", "acache"])
def test_signed_addresses_from_the_cache(hierarchy, tmp_path, acache):
    k = rec.Kestrel(tmp_path / "k", hierarchy.hint, validation="yes",
                    extra_options="  acache-enable yes;\n" if acache else "",
                    body=kestrel_anchor(hierarchy.root_key))
    try:
        # Proven by its own question.
        r = ask(k.addr, "www.sec.lab.", "A", dnssec=True)
        assert r.answer, r.to_text()
        signed = ask(k.addr, "mail.sec.lab.", "MX", dnssec=True)
        assert signed.flags & dns.flags.AD, signed.to_text()
        assert additional(signed, "www.sec.lab.") == {"A", "RRSIG A"}, signed.to_text()
        plain = ask(k.addr, "mail.sec.lab.", "MX", dnssec=False)
        assert additional(plain, "www.sec.lab.") == {"A"}, plain.to_text()

        # Learnt unchecked, proven when it is wanted as additional data.
        r = ask(k.addr, "www.n3.lab.", "A", dnssec=True, cd=True)
        assert r.answer, r.to_text()
        r = ask(k.addr, "mail.n3.lab.", "MX", dnssec=True)
        assert r.flags & dns.flags.AD, r.to_text()
        assert additional(r, "www.n3.lab.") == {"A", "RRSIG A"}, r.to_text()
        r = ask(k.addr, "mail.n3.lab.", "MX", dnssec=False)
        assert additional(r, "www.n3.lab.") == {"A"}, r.to_text()
    finally:
        k.stop()
