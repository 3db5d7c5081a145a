"""Signatures are made again before they expire.  With the daemon's test
timers (-T sigtimers=30: signatures valid 30 s, made again in their last
15 s, the signing timer looking every few seconds) a maintained zone is
asked over three validity periods: no RRSIG it serves, in answers, in
negative answers or in a transfer, has ever expired, and the signatures
are indeed new ones by the end.
"""
import calendar
import time
from pathlib import Path

import dns.message
import dns.query
import dns.rdatatype
import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent

_t = _load("signed_update_tests", HERE / "test_update_signed.py")
master = _t.master  # the fixture
ORIGIN, keygen, verify, zone_text = _t.ORIGIN, _t.keygen, _t.verify, _t.zone_text
MAIN = _t._upd.MAIN

VALIDITY = 30
# (name, type): an answer, the DNSKEY set, a name that does not exist, a
# type that does not exist, a delegation's proof of no DS.
QUESTIONS = [("www.dyn.test.", "A"), ("dyn.test.", "DNSKEY"), ("nothere.dyn.test.", "A"),
             ("www.dyn.test.", "TXT"), ("sub.dyn.test.", "DS")]


def expirations(message):
    out = []
    for section in (message.answer, message.authority):
        for rrset in section:
            if rrset.rdtype == dns.rdatatype.RRSIG:
                out += [(rrset.name.to_text(), rd.type_covered, rd.expiration) for rd in rrset]
    return out


@pytest.mark.parametrize("chain", ["nsec", "nsec3"])
def test_no_served_signature_is_ever_expired(master, tmp_path, chain):
    d = tmp_path / "keys"
    d.mkdir()
    keygen(d, "ECDSAP256SHA256", True)
    keygen(d, "ECDSAP256SHA256", False)
    zone = zone_text() + ("@ 0 NSEC3PARAM 1 0 5 ab12\n" if chain == "nsec3" else "")
    m = master(zone=zone, args=("-T", f"sigtimers={VALIDITY}"),
               zoneopts=(f'allow-update {{ 127.0.0.1; }}; key-directory "{d}"; '
                         "auto-dnssec maintain;"))
    first = None
    last_axfr = 0.0
    started = time.time()
    while time.time() - started < 3 * VALIDITY:
        now = int(time.time())
        seen = []
        for name, rdtype in QUESTIONS:
            q = dns.message.make_query(name, rdtype, want_dnssec=True)
            seen += expirations(dns.query.udp(q, MAIN, port=m.port, timeout=10))
        assert seen, "no signatures served"
        expired = [s for s in seen if s[2] <= now]
        assert not expired, f"expired signatures served at {now}: {expired}"
        if first is None:
            first = max(s[2] for s in seen)
        if time.time() - last_axfr > VALIDITY / 2:
            last_axfr = time.time()
            text = verify(m, d, f"at-{int(last_axfr - started)}")
            now = int(time.time())
            for line in text.splitlines():
                f = line.split()
                if f[3:4] == ["RRSIG"]:
                    expiry = calendar.timegm(time.strptime(f[8], "%Y%m%d%H%M%S"))
                    assert expiry > now, f"expired in the transfer: {line}"
        time.sleep(1)
    assert min(s[2] for s in seen) > first, "the signatures were never made again"
