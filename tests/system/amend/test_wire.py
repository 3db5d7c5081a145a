"""The update amend sends, captured by a dnspython listener, equals the one
knsupdate sends for the same commands: the zone, prerequisite and update
sections record by record in order, and the key that signed it."""
import dns.message
import dns.name
import dns.rdataclass
import pytest

from testkeys import KEYRING, KEYS

CAP = "127.0.0.20"

CASES = {
    "relative-owner": ["add host.example 300 A 192.0.2.1"],
    "delete-name-ttl-ignored": ["delete www.example. 300"],
    "delete-rrset": ["delete www.example. A"],
    "delete-record": ["delete www.example. A 192.0.2.1"],
    "delete-name": ["update delete www.example."],
    "yxrrset-value-independent": ["yxrrset www.example. A", "add a.example. 300 A 192.0.2.9"],
    "yxrrset-value-dependent": ["yxrrset www.example. A 192.0.2.1",
                                "add a.example. 300 A 192.0.2.9"],
    "nxrrset": ["prereq nxrrset www.example. AAAA", "add a.example. 300 A 192.0.2.9"],
    "nxdomain-yxdomain": ["nxdomain free.example.", "yxdomain www.example.",
                          "add free.example. 300 A 192.0.2.9"],
    "default-ttl-class-word": ["ttl 3600", "add www.example. IN A 192.0.2.7"],
    "largest-ttl": ["add big.example. 2147483647 A 192.0.2.8"],
    "order-kept": ["add b.example. 300 A 192.0.2.2", "add a.example. 300 A 192.0.2.1",
                   "add b.example. 300 A 192.0.2.3", "delete c.example. TXT"],
    "class-ch": ["class CH", "add version.example. 300 TXT \"one\""],
    "rdata-types": ["add s.example. 300 SRV 0 5 5060 sip.example.",
                    'add s.example. 300 TXT "a b" c', "add s.example. 300 CAA 0 issue \"ca.test\"",
                    "add s.example. 300 SSHFP 1 1 0123456789abcdef0123456789abcdef01234567"],
}


def records(msg):
    out = []
    for section in msg.sections:
        out.append([(r.name, r.ttl, r.rdclass, r.rdtype, r.deleting,
                     [rd.to_wire() for rd in r]) for r in section])
    return out


def sent_update(capture):
    updates = [m for m in capture.messages() if (m[2] >> 3) & 0xf == 5]
    assert len(updates) == 1
    return dns.message.from_wire(updates[0], keyring=KEYRING, one_rr_per_rrset=True)


@pytest.mark.parametrize("case", list(CASES))
def test_same_update_as_knsupdate(capture, amend, knsupdate, case):
    keyname = list(KEYS)[list(CASES).index(case) % len(KEYS)]
    alg, secret = KEYS[keyname]
    text = "\n".join([f"server {CAP} 53", "zone example."] + CASES[case] + ["send"]) + "\n"
    capture.clear()
    r = amend("-y", f"{alg}:{keyname}:{secret}", input=text)
    assert r.returncode == 0, r.stderr
    ours = sent_update(capture)
    capture.clear()
    r = knsupdate("-y", f"{alg}:{keyname}:{secret}", input=text)
    assert r.returncode == 0, r.stderr
    theirs = sent_update(capture)
    assert records(ours) == records(theirs)
    assert ours.keyname == theirs.keyname == dns.name.from_text(keyname)
    assert ours.keyalgorithm == theirs.keyalgorithm
    if case == "class-ch":
        assert ours.zone[0].rdclass == dns.rdataclass.CH
