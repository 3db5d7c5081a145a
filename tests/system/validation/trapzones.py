"""Signed zones served by the test itself (dnspython signs them, RSA keys)
whose replies make a validator check many signatures: a DNSKEY rrset with
many signatures of the key-signing key's tag before the true one, and a
DNSKEY rrset with many keys sharing the zone-signing key's tag (an A
rrset there carrying a few signatures of that tag before the true one).
A third zone has one such collision only, as real zones may; a fourth
an answer whose signature soon ends, served with a longer TTL than its
signature's (and its denials alike).  A fifth answers a name below a
wildcard alias with the alias, proven, and then, for the alias's
target (a name that exists), the expansion of another wildcard, with
no proof that the target does not exist.  Another fails its key
queries for as long as a test asks it to; another serves its keys
with a TTL of 0; the last has many keys of its key-signing key's tag,
and many DS records of that tag in its parent matching none."""
import datetime
import os
import struct

import dns.dnssec
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.renderer
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.DNSKEY
import dns.rrset
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

ADDR = "127.0.7.2"   # their server, ns.trap.lab.
TTL = 3600


def key_tag(wire):
    ac = 0
    for i, b in enumerate(wire):
        ac += b << 8 if i % 2 == 0 else b
    ac += (ac >> 16) & 0xFFFF
    return ac & 0xFFFF


def same_tag_key(tag, flags=256):
    """A DNSKEY (RSA/SHA-256, a modulus of random bytes) with that tag:
    the modulus's last two bytes are chosen to make it.  It starts low, so
    it comes before the true keys also in sorted order."""
    modulus = bytearray(b"\x80\x00" + os.urandom(126))
    head = struct.pack("!HBB", flags, 3, dns.dnssec.Algorithm.RSASHA256) + b"\x03\x01\x00\x01"
    modulus[-2:] = b"\0\0"
    rest = sum(b << 8 if i % 2 == 0 else b for i, b in enumerate(head + modulus))
    # The last word adds to the sum, whose high half is folded back in.
    high = rest >> 16
    for w in ((tag - rest - high) % 65536, (tag - rest - high - 1) % 65536):
        modulus[-2:] = w.to_bytes(2, "big")
        if key_tag(head + modulus) == tag:
            break
    return dns.rdtypes.ANY.DNSKEY.DNSKEY(dns.rdataclass.IN, dns.rdatatype.DNSKEY, flags, 3,
                                         dns.dnssec.Algorithm.RSASHA256, head[4:] + bytes(modulus))


class TrapZone:
    def __init__(self, label, *, dnskey_junk_sigs=0, same_tag_keys=0, a_junk_sigs=0,
                 lifetime=30 * 86400, served_ttl=TTL, wildcard_chain=False, key_ttl=TTL,
                 ksk_tag_keys=0, junk_ds=0):
        self.origin = dns.name.from_text(f"{label}.lab.")
        self.ksk_priv = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.zsk_priv = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.ksk = dns.dnssec.make_dnskey(self.ksk_priv.public_key(),
                                          dns.dnssec.Algorithm.RSASHA256, flags=257)
        self.zsk = dns.dnssec.make_dnskey(self.zsk_priv.public_key(),
                                          dns.dnssec.Algorithm.RSASHA256)
        zsk_tag = dns.dnssec.key_id(self.zsk)
        self.ksk_tag = dns.dnssec.key_id(self.ksk)
        self.junk_ds = junk_ds
        keys = [same_tag_key(zsk_tag) for _ in range(same_tag_keys)] + \
            [same_tag_key(self.ksk_tag, flags=257) for _ in range(ksk_tag_keys)] + \
            [self.ksk, self.zsk]
        assert all(dns.dnssec.key_id(k) == zsk_tag for k in keys[:same_tag_keys])
        self.lifetime = 30 * 86400
        self.keyset = self.rrset(self.origin, dns.rdatatype.DNSKEY, keys)
        self.keysigs = self.sigs(self.keyset, self.ksk_priv, self.ksk, dnskey_junk_sigs)
        self.keyset.ttl = self.keysigs.ttl = key_ttl
        self.www = dns.name.from_text("www", self.origin)
        self.lifetime = lifetime
        self.a = self.rrset(self.www, dns.rdatatype.A, ["192.0.2.77"])
        self.asigs = self.sigs(self.a, self.zsk_priv, self.zsk, a_junk_sigs)
        # Served with another TTL than the one signed (TTLs are not signed).
        self.a.ttl = self.asigs.ttl = served_ttl
        self.soa = self.rrset(self.origin, dns.rdatatype.SOA,
                              [f"ns.trap.lab. hostmaster.{self.origin} 1 3600 600 86400 86400"])
        self.soasigs = self.sigs(self.soa, self.zsk_priv, self.zsk, 0)
        # The denials: the apex's NSEC covers every other name (and the
        # wildcard), www's closes the chain.
        self.nsec = {
            self.origin: self.rrset(self.origin, dns.rdatatype.NSEC,
                                    [f"{self.www} NS SOA RRSIG NSEC DNSKEY"]),
            self.www: self.rrset(self.www, dns.rdatatype.NSEC, [f"{self.origin} A RRSIG NSEC"]),
        }
        # Set by a test: its DNSKEY queries answered SERVFAIL ("servfail")
        # or not at all ("silent"), as by a server in trouble.
        self.keys_fail = None
        self.chain = None
        if wildcard_chain:
            self.chain = self.wildcard_chain()
        self.nsecsigs = {n: self.wildcard_sigs(rrs) if n.is_wild()
                         else self.sigs(rrs, self.zsk_priv, self.zsk, 0)
                         for n, rrs in self.nsec.items()}
        for rrs in [self.soa, self.soasigs, *self.nsec.values(), *self.nsecsigs.values()]:
            rrs.ttl = served_ttl

    def wildcard_chain(self):
        """The zone holds *.a CNAME www, * A and www A; the NSEC chain is
        the apex, *, *.a, www."""
        o = self.origin
        star, alias = dns.name.from_text("*", o), dns.name.from_text("*.a", o)
        self.nsec = {
            o: self.rrset(o, dns.rdatatype.NSEC, [f"{star} NS SOA RRSIG NSEC DNSKEY"]),
            star: self.rrset(star, dns.rdatatype.NSEC, [f"{alias} A RRSIG NSEC"]),
            alias: self.rrset(alias, dns.rdatatype.NSEC, [f"{self.www} CNAME RRSIG NSEC"]),
            self.www: self.rrset(self.www, dns.rdatatype.NSEC, [f"{o} A RRSIG NSEC"]),
        }
        cname = self.rrset(alias, dns.rdatatype.CNAME, [str(self.www)])
        other = self.rrset(star, dns.rdatatype.A, ["192.0.2.66"])
        return {"asked": dns.name.from_text("x.a", o),
                "cname": (cname, self.wildcard_sigs(cname)),
                "other": (other, self.wildcard_sigs(other))}

    def wildcard_sigs(self, rrset):
        """The signature of a wildcard's rrset: its label count leaves the
        "*" out (which dnspython's sign does not)."""
        sig = self.sigs(rrset, self.zsk_priv, self.zsk, 0)[0]
        sig = sig.replace(labels=len(rrset.name) - 2, signature=b"")
        data = dns.dnssec._make_rrsig_signature_data(rrset, sig)
        sig = sig.replace(signature=self.zsk_priv.sign(data, padding.PKCS1v15(),
                                                       hashes.SHA256()))
        rrs = dns.rrset.RRset(rrset.name, dns.rdataclass.IN, dns.rdatatype.RRSIG,
                              rrset.rdtype)
        rrs.add(sig, TTL)
        return rrs

    def chain_answer(self):
        """x.a's alias from *.a (with the NSEC that proves x.a does not
        exist), then www's address as the expansion of * instead of its own."""
        c = self.chain
        out = []
        for rrs, sigs, owner in ((*c["cname"], c["asked"]), (*c["other"], self.www)):
            for x in (rrs, sigs):
                y = x.copy()
                y.name = owner
                out.append(y)
        alias = dns.name.from_text("*.a", self.origin)
        return out, [self.nsec[alias], self.nsecsigs[alias]]

    def ds(self):
        """The parent's DS lines: the key-signing key's, after `junk_ds` of
        its tag whose digests match no key.  The junk digests are just below
        the true one, so the true record comes last both in the file and in
        the canonical order the parent may serve."""
        label = self.origin.relativize(dns.name.from_text("lab."))
        ds = dns.dnssec.make_ds(self.origin, self.ksk, "SHA256")
        true_digest = int.from_bytes(ds.digest, "big")
        junk = [f"{label} DS {self.ksk_tag} {ds.algorithm} 2 "
                f"{(true_digest - 1 - i).to_bytes(32, 'big').hex()}"
                for i in range(self.junk_ds)]
        return "\n".join(junk + [f"{label} DS {ds.to_text()}"])

    @staticmethod
    def rrset(name, rdtype, rdatas):
        rrs = dns.rrset.RRset(name, dns.rdataclass.IN, rdtype)
        for rd in rdatas:
            if isinstance(rd, str):
                rd = dns.rdata.from_text(dns.rdataclass.IN, rdtype, rd)
            rrs.add(rd, TTL)
        return rrs

    def sigs(self, rrset, priv, key, junk):
        """The true signature, after `junk` of the same key tag that sign
        nothing."""
        now = datetime.datetime.now(datetime.timezone.utc)
        sig = dns.dnssec.sign(rrset, priv, self.origin, key,
                              inception=now - datetime.timedelta(hours=1),
                              expiration=now + datetime.timedelta(seconds=self.lifetime))
        rrs = dns.rrset.RRset(rrset.name, dns.rdataclass.IN, dns.rdatatype.RRSIG,
                              rrset.rdtype)
        for _ in range(junk):
            rrs.add(sig.replace(signature=os.urandom(len(sig.signature))), TTL)
        rrs.add(sig, TTL)
        return rrs

    def answer(self, q):
        """The reply in wire form, each rrset's records in the order they
        were made (the junk signatures first)."""
        name = q.question[0].name
        rdtype = q.question[0].rdtype
        if name == self.origin and rdtype == dns.rdatatype.DNSKEY and self.keys_fail:
            if self.keys_fail == "silent":
                return None
            r = dns.message.make_response(q)
            r.set_rcode(dns.rcode.SERVFAIL)
            return r.to_wire()
        if name == self.origin and rdtype == dns.rdatatype.DNSKEY:
            answer, authority = [self.keyset, self.keysigs], []
        elif name == self.www and rdtype == dns.rdatatype.A:
            answer, authority = [self.a, self.asigs], []
        elif self.chain and name == self.chain["asked"] and rdtype == dns.rdatatype.A:
            answer, authority = self.chain_answer()
        else:
            # No data, or no such name: the NSEC at or before it says so.
            owner = name if name in self.nsec else self.origin
            answer = []
            authority = [self.soa, self.soasigs, self.nsec[owner], self.nsecsigs[owner]]
        rcode = dns.rcode.NOERROR if name in (self.origin, self.www) else dns.rcode.NXDOMAIN
        if answer:
            rcode = dns.rcode.NOERROR
        r = dns.renderer.Renderer(q.id, dns.flags.QR | dns.flags.AA | (q.flags & dns.flags.RD) |
                                  rcode, 4096)
        r.add_question(name, rdtype)
        for rrs in answer:
            r.add_rrset(dns.renderer.ANSWER, rrs, want_shuffle=False)
        for rrs in authority:
            r.add_rrset(dns.renderer.AUTHORITY, rrs, want_shuffle=False)
        r.add_edns(0, q.ednsflags & dns.flags.DO, 4096)
        r.write_header()
        return r.get_wire()


ZONES = {
    "manysigs": dict(dnskey_junk_sigs=18),
    "sametag": dict(same_tag_keys=17, a_junk_sigs=3),
    "onetag": dict(same_tag_keys=1),
    # An answer whose signature ends in 30 minutes, served with a TTL of a
    # day where its signature says an hour.
    "shortsig": dict(lifetime=1800, served_ttl=86400),
    "twowild": dict(wildcard_chain=True),
    # Its server fails its key queries while a test says so.
    "flaky": dict(),
    # Its keys served with a TTL of 0 (signed with the usual one).
    "zerokey": dict(key_ttl=0),
    # Twelve more keys of the key-signing key's tag, and twelve DS records
    # of that tag in the parent that match none of them.
    "manyds": dict(ksk_tag_keys=12, junk_ds=12),
}


def trap_zones():
    return {label: TrapZone(label, **kw) for label, kw in ZONES.items()}


def handler(zones):
    def serve(q, sock, peer):
        name = q.question[0].name
        for z in zones.values():
            if name.is_subdomain(z.origin):
                wire = z.answer(q)
                if wire is not None:
                    sock.sendto(wire, peer)
                return
    return serve
