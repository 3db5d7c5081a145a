"""update-policy at kestrel: a zone per common match type (name,
subdomain, wildcard, self, selfsub, tcp-self, zonesub, local with the
session key), granted and refused updates by signed and unsigned
requests, and the UDP/TCP rule: an unsigned update is refused over UDP
before its records are looked at, and over TCP reaches the per-record
rules with the peer's address."""
import base64
import re

import dns.tsig
import dns.tsigkeyring
import dns.update
import pytest

from conftest import KEY_NAME, KEY_SECRET, MAIN, ORIGIN

OTHER_KEY = "h.dyn.test."
OTHER_SECRET = base64.b64encode(b"the second key of the policy tests!").decode()
KEYS = (f'key "{OTHER_KEY}" {{ algorithm hmac-sha256; secret "{OTHER_SECRET}"; }};\n')


def ring(name, secret):
    return dns.tsigkeyring.from_text({name: ("hmac-sha256", secret)})


def signed(zone=ORIGIN, key=KEY_NAME, secret=KEY_SECRET):
    u = dns.update.UpdateMessage(zone, keyring=ring(key, secret), keyname=key,
                                 keyalgorithm=dns.tsig.HMAC_SHA256)
    return u


def signed_other(zone=ORIGIN):
    return signed(zone, OTHER_KEY, OTHER_SECRET)


def add(u, name, rdtype="A", data="192.0.2.7"):
    u.add(name, 300, rdtype, data)
    return u


# (rules, who signs, owner, type, expected)
CASES = [
    (f'grant {KEY_NAME} name www.dyn.test. A;', signed, "www", "A", "NOERROR"),
    (f'grant {KEY_NAME} name www.dyn.test. A;', signed, "mail", "A", "REFUSED"),
    (f'grant {KEY_NAME} name www.dyn.test. A;', signed, "www", "TXT", "REFUSED"),
    (f'grant {KEY_NAME} subdomain hosts.dyn.test.;', signed, "a.b.hosts", "A", "NOERROR"),
    (f'grant {KEY_NAME} subdomain hosts.dyn.test.;', signed, "www", "A", "REFUSED"),
    (f'grant {KEY_NAME} wildcard *.hosts.dyn.test. A;', signed, "x.hosts", "A", "NOERROR"),
    (f'grant {KEY_NAME} wildcard *.hosts.dyn.test. A;', signed, "hosts", "A", "REFUSED"),
    ('grant *.dyn.test. self . A;', signed_other, "h", "A", "NOERROR"),
    ('grant *.dyn.test. self . A;', signed_other, "g", "A", "REFUSED"),
    ('grant *.dyn.test. selfsub . A;', signed_other, "a.h", "A", "NOERROR"),
    ('grant *.dyn.test. selfsub . A;', signed_other, "a.g", "A", "REFUSED"),
    (f'grant {KEY_NAME} zonesub A TXT;', signed, "any.where", "TXT", "NOERROR"),
    (f'grant {KEY_NAME} zonesub A TXT;', signed, "any.where", "MX", "REFUSED"),
    # no type list: everything but the zone's structure
    (f'grant {KEY_NAME} zonesub;', signed, ORIGIN, "NS", "REFUSED"),
    # the first matching rule decides
    (f'deny {KEY_NAME} name www.dyn.test.; grant {KEY_NAME} zonesub;', signed, "www", "A",
     "REFUSED"),
    (f'deny {KEY_NAME} name www.dyn.test.; grant {KEY_NAME} zonesub;', signed, "ftp", "A",
     "NOERROR"),
]


@pytest.mark.parametrize("rules,sign,owner,rdtype,rcode", CASES)
def test_match_types(master, rules, sign, owner, rdtype, rcode):
    m = master(zoneopts=f"update-policy {{ {rules} }};", extra=KEYS)
    data = {"A": "192.0.2.7", "TXT": '"t"', "MX": "10 mail.dyn.test.",
            "NS": "ns3.dyn.test."}[rdtype]
    assert m.rcode(add(sign(), owner, rdtype, data)) == rcode
    fq = owner if owner.endswith(".") else f"{owner}.{ORIGIN}"
    present = [r for r in m.rrset(fq, rdtype) if data.strip('"') in r]
    assert bool(present) == (rcode == "NOERROR")


def test_unsigned_udp_is_refused_before_the_records(master, tmp_path):
    m = master(zoneopts='update-policy { grant . tcp-self . PTR; };',
               extra='zone "127.in-addr.arpa." { type master; file "rev.db"; '
                     'update-policy { grant . tcp-self . PTR; }; };\n',
               files={"rev.db": "$TTL 300\n@ SOA ns.dyn.test. hostmaster.dyn.test. 1 3600 600 "
                                "86400 300\n@ NS ns.dyn.test.\n"})
    # The unsigned request over UDP is refused whatever it holds; the log
    # says so before any record rule.
    u = dns.update.UpdateMessage("127.in-addr.arpa.")
    u.add("1.0.0", 300, "PTR", "me.dyn.test.")
    assert m.rcode(u) == "REFUSED"
    assert "update '127.in-addr.arpa/IN' denied" in m.log()
    # Over TCP it reaches the rules, with the peer's address: its own
    # reverse name is granted, another one is not.
    assert m.rcode(u, tcp=True) == "NOERROR"
    assert m.rrset("1.0.0.127.in-addr.arpa.", "PTR") == ["300 me.dyn.test."]
    u = dns.update.UpdateMessage("127.in-addr.arpa.")
    u.add("2.0.0", 300, "PTR", "other.dyn.test.")
    assert m.rcode(u, tcp=True) == "REFUSED"
    assert "rejected by secure update" in m.log()


KEYCLAUSE = re.compile(r'key "([^"]+)" \{\s*algorithm ([^;]+);\s*secret "([^"]+)";\s*\};')


def test_local_policy_grants_the_session_key(master):
    m = master(zoneopts="update-policy local;",
               options='  session-keyfile "session.key";\n')
    text = (m.dir / "session.key").read_text()
    name, alg, secret = KEYCLAUSE.search(text).groups()
    assert alg == "hmac-sha256"
    assert m.rcode(add(signed(ORIGIN, name + ".", secret), "viasession")) == "NOERROR"
    assert m.rrset(f"viasession.{ORIGIN}") == ["300 192.0.2.7"]
    # Another key of the view is not the session key.
    assert m.rcode(add(signed(), "viaother")) == "REFUSED"
    assert m.rrset(f"viaother.{ORIGIN}") == []
