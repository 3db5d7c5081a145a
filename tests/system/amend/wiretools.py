"""Reading signatures out of captured wire messages by hand, for the MACs
and signatures dnspython does not check itself (truncated TSIG MACs, SIG(0)),
and writing the key-pair files the update client reads."""
import base64
import hashlib
import hmac
import struct
from pathlib import Path

DIGESTS = {"hmac-md5": hashlib.md5, "hmac-sha1": hashlib.sha1,
           "hmac-sha256": hashlib.sha256, "hmac-sha512": hashlib.sha512}


def skip_name(w, off):
    while True:
        n = w[off]
        if n == 0:
            return off + 1
        if n & 0xc0 == 0xc0:
            return off + 2
        off += 1 + n


def read_name(w, off):
    """The name at off in lower-case uncompressed wire form, and the offset after it."""
    out = b""
    end = None
    while True:
        n = w[off]
        if n == 0:
            return out + b"\0", (end if end is not None else off + 1)
        if n & 0xc0 == 0xc0:
            if end is None:
                end = off + 2
            off = ((n & 0x3f) << 8) | w[off + 1]
            continue
        out += bytes([n]) + w[off + 1:off + 1 + n].lower()
        off += 1 + n


def last_record(w):
    """(start of the last record, start of its rdata, its type)."""
    qd, an, ns, ar = struct.unpack("!HHHH", w[4:12])
    off = 12
    for _ in range(qd):
        off = skip_name(w, off) + 4
    start = rdata = rtype = None
    for _ in range(an + ns + ar):
        start = off
        off = skip_name(w, off)
        rtype, _, _, rdlen = struct.unpack("!HHIH", w[off:off + 10])
        rdata = off + 10
        off = rdata + rdlen
    return start, rdata, rtype


def without_last(w, start):
    """The message before its last record, with the additional count one less."""
    body = bytearray(w[:start])
    (ar,) = struct.unpack("!H", body[10:12])
    body[10:12] = struct.pack("!H", ar - 1)
    return body


def tsig_mac_checks(w, alg, secret):
    """Whether the request's TSIG MAC (whole or truncated) is the HMAC of
    the message and the TSIG variables; and the MAC's length."""
    start, o, rtype = last_record(w)
    assert rtype == 250
    keyname, _ = read_name(w, start)
    algname, o = read_name(w, o)
    signed, fudge = w[o:o + 6], w[o + 6:o + 8]
    (maclen,) = struct.unpack("!H", w[o + 8:o + 10])
    mac = w[o + 10:o + 10 + maclen]
    o += 10 + maclen
    origid, error = w[o:o + 2], w[o + 2:o + 4]
    (olen,) = struct.unpack("!H", w[o + 4:o + 6])
    body = without_last(w, start)
    body[0:2] = origid
    data = (bytes(body) + keyname + struct.pack("!HI", 255, 0) + algname + signed + fudge +
            error + struct.pack("!H", olen) + w[o + 6:o + 6 + olen])
    full = hmac.new(base64.b64decode(secret), data, DIGESTS[alg]).digest()
    return full[:maclen] == mac, maclen


def sig0_parts(w):
    """(SIG rdata without the signature, the signature, the message it
    covers) of a message signed with SIG(0)."""
    start, o, rtype = last_record(w)
    assert rtype == 24
    _, signer_end = read_name(w, o + 18)
    (rdlen,) = struct.unpack("!H", w[o - 2:o])
    return w[o:signer_end], w[signer_end:o + rdlen], bytes(without_last(w, start))


def key_tag(rdata):
    ac = 0
    for i, b in enumerate(rdata):
        ac += b << 8 if i % 2 == 0 else b
    ac += (ac >> 16) & 0xffff
    return ac & 0xffff


def write_pair(directory, owner, alg, public, private_fields):
    """K<owner>+<alg>+<tag>.key and .private of a KEY-type pair; returns
    the path without suffix."""
    rdata = struct.pack("!HBB", 512, 3, alg) + public
    tag = key_tag(rdata)
    base = Path(directory) / f"K{owner}+{alg:03d}+{tag:05d}"
    Path(f"{base}.key").write_text(
        f"{owner} IN KEY 512 3 {alg} {base64.b64encode(public).decode()}\n")
    lines = ["Private-key-format: v1.3", f"Algorithm: {alg}"]
    lines += [f"{k}: {v}" for k, v in private_fields]
    Path(f"{base}.private").write_text("\n".join(lines) + "\n")
    return base, tag


def hmac_pair(directory, owner, secret_b64):
    raw = base64.b64decode(secret_b64)
    return write_pair(directory, owner, 165, raw, [("Key", secret_b64), ("Bits", "0")])


def rsa_pair(directory, owner):
    """An RSA/SHA-256 pair; returns (base, tag, private key object)."""
    from cryptography.hazmat.primitives.asymmetric import rsa
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    n = key.private_numbers()
    pub = n.public_numbers

    def b(i):
        return base64.b64encode(i.to_bytes((i.bit_length() + 7) // 8, "big")).decode()
    e = pub.e.to_bytes((pub.e.bit_length() + 7) // 8, "big")
    public = bytes([len(e)]) + e + pub.n.to_bytes((pub.n.bit_length() + 7) // 8, "big")
    fields = [("Modulus", b(pub.n)), ("PublicExponent", b(pub.e)), ("PrivateExponent", b(n.d)),
              ("Prime1", b(n.p)), ("Prime2", b(n.q)), ("Exponent1", b(n.dmp1)),
              ("Exponent2", b(n.dmq1)), ("Coefficient", b(n.iqmp))]
    base, tag = write_pair(directory, owner, 8, public, fields)
    return base, tag, key
