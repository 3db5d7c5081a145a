"""TSIG (RFC 8945) built and checked by hand, so that requests can carry
what no ordinary client sends: a MAC cut to any length, a time far off,
a key of any name. Replies are checked the same way, truncated MACs too.
"""
import hashlib
import hmac
import struct
import time

import dns.name

DIGESTS = {
    "hmac-md5.sig-alg.reg.int.": hashlib.md5,
    "hmac-sha1.": hashlib.sha1,
    "hmac-sha224.": hashlib.sha224,
    "hmac-sha256.": hashlib.sha256,
    "hmac-sha384.": hashlib.sha384,
    "hmac-sha512.": hashlib.sha512,
}
# The configuration's algorithm words and the names on the wire.
WORDS = {
    "hmac-md5": "hmac-md5.sig-alg.reg.int.",
    "hmac-sha1": "hmac-sha1.",
    "hmac-sha224": "hmac-sha224.",
    "hmac-sha256": "hmac-sha256.",
    "hmac-sha384": "hmac-sha384.",
    "hmac-sha512": "hmac-sha512.",
}


def wire_name(text):
    return dns.name.from_text(text).canonicalize().to_wire()


def digest_size(algname):
    return DIGESTS[algname]().digest_size


def variables(keyname, algname, signed, fudge, error, other=b""):
    """The TSIG variables of the MAC (RFC 8945 4.3.3)."""
    return (wire_name(keyname) + struct.pack("!HI", 255, 0) + wire_name(algname)
            + struct.pack("!HI", signed >> 32, signed & 0xffffffff)
            + struct.pack("!HHH", fudge, error, len(other)) + other)


def tsig_rr(keyname, algname, signed, fudge, mac, origid, error=0, other=b""):
    rdata = (wire_name(algname) + struct.pack("!HI", signed >> 32, signed & 0xffffffff)
             + struct.pack("!HH", fudge, len(mac)) + mac
             + struct.pack("!HHH", origid, error, len(other)) + other)
    return wire_name(keyname) + struct.pack("!HHIH", 250, 255, 0, len(rdata)) + rdata


def sign(wire, keyname, algword, secret, *, maclen=None, signed=None, fudge=300, mac=None):
    """The message `wire` (unsigned) with a TSIG appended. maclen cuts the
    MAC; mac replaces it outright."""
    algname = WORDS.get(algword, algword)
    if signed is None:
        signed = int(time.time())
    full = hmac.new(secret, wire + variables(keyname, algname, signed, fudge, 0),
                    DIGESTS[algname]).digest()
    if mac is None:
        mac = full if maclen is None else full[:maclen]
    origid = struct.unpack("!H", wire[:2])[0]
    arcount = struct.unpack("!H", wire[10:12])[0]
    head = wire[:10] + struct.pack("!H", arcount + 1)
    return head + wire[12:] + tsig_rr(keyname, algname, signed, fudge, mac, origid), full


class Reply:
    """A reply's header and its TSIG, as read off the wire."""

    def __init__(self, wire):
        self.wire = wire
        self.id, self.flags = struct.unpack("!HH", wire[:4])
        self.rcode = self.flags & 0xf
        self.tsig = None
        ar = struct.unpack("!H", wire[10:12])[0]
        if ar == 0:
            return
        # The TSIG is the last record: walk the message to find it.
        pos, counts = 12, struct.unpack("!HHHH", wire[4:12])
        pos = _skip_question(wire, pos, counts[0])
        total = counts[1] + counts[2] + counts[3]
        last = None
        for _ in range(total):
            start = pos
            pos = _skip_name(wire, pos)
            rtype, _, _, rdlen = struct.unpack("!HHIH", wire[pos:pos + 10])
            last = (start, pos, rtype, pos + 10, rdlen)
            pos += 10 + rdlen
        start, owner_end, rtype, rd, rdlen = last
        if rtype != 250:
            return
        self.tsig_start = start
        self.keyname = dns.name.from_wire(wire, start)[0].to_text()
        alg, used = dns.name.from_wire(wire, rd)
        p = rd + used
        hi, lo, fudge, maclen = struct.unpack("!HIHH", wire[p:p + 10])
        p += 10
        self.algname = alg.to_text().lower()
        self.signed = (hi << 32) | lo
        self.fudge = fudge
        self.mac = wire[p:p + maclen]
        p += maclen
        self.origid, self.error, olen = struct.unpack("!HHH", wire[p:p + 6])
        self.other = wire[p + 6:p + 6 + olen]
        self.tsig = True

    def without_tsig(self):
        """The message as it was before it was signed."""
        if not self.tsig:
            return self.wire
        body = bytearray(self.wire[:self.tsig_start])
        ar = struct.unpack("!H", body[10:12])[0]
        body[10:12] = struct.pack("!H", ar - 1)
        return bytes(body)

    def verify(self, secret, request_mac):
        """Whether the MAC is right over the request's MAC, the reply and
        its variables (RFC 8945 4.3.1); a cut MAC is compared as cut."""
        if not self.tsig or not self.mac:
            return False
        body = bytearray(self.without_tsig())
        body[0:2] = struct.pack("!H", self.origid)
        data = (struct.pack("!H", len(request_mac)) + request_mac + bytes(body)
                + variables(self.keyname, self.algname, self.signed, self.fudge,
                            self.error, self.other))
        full = hmac.new(secret, data, DIGESTS[self.algname]).digest()
        return hmac.compare_digest(full[:len(self.mac)], self.mac)


def _skip_name(wire, pos):
    while True:
        n = wire[pos]
        if n == 0:
            return pos + 1
        if n & 0xc0 == 0xc0:
            return pos + 2
        pos += 1 + n


def _skip_question(wire, pos, count):
    for _ in range(count):
        pos = _skip_name(wire, pos) + 4
    return pos
