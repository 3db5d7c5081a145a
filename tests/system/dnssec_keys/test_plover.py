"""plover: the key pairs it makes, checked with independent tools.

ldns signs and verifies a zone with them, keymgr imports them and reads
back their timers, dnspython computes their key tags; the timing options
are checked against dates computed here from the key's Created time.
"""
import base64
import calendar
import os
import stat
import time
from pathlib import Path

import pytest

from keyfiles import (base_name, keymgr_list, ok, private_fields, record, run,
                      sign_and_verify, times)

# (name, bits, number); DSA at 1024 bits, the one size OpenSSL 3 still makes.
ZONE_ALGORITHMS = [("RSASHA1", 1024, 5), ("NSEC3RSASHA1", 1024, 7), ("RSASHA256", 1024, 8),
                   ("RSASHA512", 1024, 10), ("DSA", 1024, 3), ("NSEC3DSA", 1024, 6),
                   ("ECDSAP256SHA256", None, 13), ("ECDSAP384SHA384", None, 14)]
RSA = {5, 7, 8, 10}
# keymgr has no DSA.
KEYMGR_ALGORITHMS = RSA | {13, 14}


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def rsa_parts(rdata):
    """(exponent, modulus bits) of an RSA DNSKEY (RFC 3110)."""
    key = rdata.key
    if key[0] == 0:
        elen, rest = int.from_bytes(key[1:3], "big"), key[3:]
    else:
        elen, rest = key[0], key[1:]
    return int.from_bytes(rest[:elen], "big"), int.from_bytes(rest[elen:], "big").bit_length()


@pytest.mark.parametrize("name,bits,number", ZONE_ALGORITHMS)
def test_zone_keys_sign_verify_and_import(tmp_path, name, bits, number):
    size = ["-b", bits] if bits else []
    started = int(time.time())
    ksk = base_name(ok("plover", "-a", name, *size, "-f", "KSK", "example.", cwd=tmp_path).stdout)
    zsk = base_name(ok("plover", "-a", name, *size, "example.", cwd=tmp_path).stdout)
    for base, flags in ((ksk, 257), (zsk, 256)):
        assert base.startswith("Kexample.+%03d+" % number)
        rec = record(tmp_path / (base + ".key"))
        assert rec.rdtype == 48 and rec.rdata.flags == flags and rec.rdata.protocol == 3
        assert rec.rdata.algorithm == number
        assert rec.key_id() == int(base[-5:])
        assert rec.ttl is None
        assert mode(tmp_path / (base + ".key")) == 0o644
        assert mode(tmp_path / (base + ".private")) == 0o600
        t = times(tmp_path / base)
        assert set(t) == {"Created", "Publish", "Activate"}
        assert t["Publish"] == t["Activate"] == t["Created"]
        assert started - 5 <= t["Created"] <= time.time() + 5
        if number in RSA:
            exponent, modulus = rsa_parts(rec.rdata)
            assert (exponent, modulus) == (65537, bits)
            assert private_fields(tmp_path / (base + ".private"))["PublicExponent"] == "AQAB"
    sign_and_verify(tmp_path, ksk, zsk)
    if number in KEYMGR_ALGORITHMS:
        listed = keymgr_list(tmp_path, ksk, zsk)
        for base, is_ksk in ((ksk, True), (zsk, False)):
            t = times(tmp_path / base)
            entry = listed[int(base[-5:])]
            assert entry["ksk"] == is_ksk
            assert entry["publish"] == entry["active"] == t["Created"]
            assert entry["revoke"] == entry["retire"] == entry["remove"] == 0


def test_default_key_and_default_ksk(tmp_path):
    zsk = base_name(ok("plover", "example.", cwd=tmp_path).stdout)
    ksk = base_name(ok("plover", "-f", "KSK", "example.", cwd=tmp_path).stdout)
    for base, flags, bits in ((zsk, 256, 1024), (ksk, 257, 2048)):
        rec = record(tmp_path / (base + ".key"))
        assert (rec.rdata.algorithm, rec.rdata.flags) == (5, flags)
        assert rsa_parts(rec.rdata) == (65537, bits)
    nsec3 = base_name(ok("plover", "-3", "example.", cwd=tmp_path).stdout)
    assert record(tmp_path / (nsec3 + ".key")).rdata.algorithm == 7


# Each timing case: options, and the times expected as ("rel", seconds after
# Created) or ("abs", seconds since the epoch); times not listed are unset.
def utc(*fields):
    return calendar.timegm(fields + (0,) * (6 - len(fields)))


TIMING = [
    ([], {"Publish": ("rel", 0), "Activate": ("rel", 0)}),
    (["-P", "none"], {"Activate": ("rel", 0)}),
    (["-A", "none"], {"Publish": ("rel", 0)}),
    (["-P", "none", "-A", "+1d"], {"Publish": ("rel", 86400), "Activate": ("rel", 86400)}),
    (["-A", "now+1w"], {"Publish": ("rel", 604800), "Activate": ("rel", 604800)}),
    (["-i", "1w"], {"Publish": ("rel", 0), "Activate": ("rel", 604800)}),
    (["-P", "now+1d", "-i", "2d"], {"Publish": ("rel", 86400), "Activate": ("rel", 3 * 86400)}),
    (["-A", "now+10d", "-i", "1w"], {"Publish": ("rel", 3 * 86400), "Activate": ("rel", 10 * 86400)}),
    (["-G"], {}),
    (["-G", "-I", "now+1mo", "-D", "now+1y"], {"Inactive": ("rel", 2592000),
                                              "Delete": ("rel", 31536000)}),
    (["-P", "20300101", "-A", "20300101+2h", "-f", "KSK", "-R", "20300201123456",
      "-I", "now+90mi", "-D", "now+2h"],
     {"Publish": ("abs", utc(2030, 1, 1)), "Activate": ("abs", utc(2030, 1, 1, 2)),
      "Revoke": ("abs", utc(2030, 2, 1, 12, 34, 56)), "Inactive": ("rel", 5400),
      "Delete": ("rel", 7200)}),
    (["-P", "0", "-A", "-"], {}),
    (["-A", "now-1w"], {"Publish": ("rel", -604800), "Activate": ("rel", -604800)}),
]


@pytest.mark.parametrize("options,expected", TIMING)
def test_timing_options(tmp_path, options, expected):
    base = base_name(ok("plover", "-a", "ECDSAP256SHA256", *options, "example.",
                        cwd=tmp_path).stdout)
    t = times(tmp_path / base)
    created = t.pop("Created")
    want = {k: v if kind == "abs" else created + v for k, (kind, v) in expected.items()}
    assert t == want
    # The .key comments carry the same times.
    text = (tmp_path / (base + ".key")).read_text()
    for k, v in want.items():
        assert "; %s: %s" % (k, time.strftime("%Y%m%d%H%M%S", time.gmtime(v))) in text


def test_warnings_go_on(tmp_path):
    r = ok("plover", "-a", "ECDSAP256SHA256", "-R", "now+1d", "-I", "now+1w", "-D", "now+1d",
           "-e", "example.", cwd=tmp_path)
    assert "phased-out option -e (was 'use (RSA) large exponent)\n" in r.stderr
    assert ("plover: warning: Key is not flagged as a KSK, but -R was used. Revoking a ZSK is "
            "legal, but undefined.\n") in r.stderr
    assert ("plover: warning: Key is scheduled to be deleted before it is scheduled to be "
            "made inactive.\n") in r.stderr
    t = times(tmp_path / base_name(r.stdout))
    assert t["Delete"] == t["Revoke"] == t["Created"] + 86400


@pytest.mark.parametrize("options,ttl", [([], None), (["-L", "1h"], 3600), (["-L", "300"], 300),
                                         (["-L", "none"], None), (["-L", "2w"], 1209600)])
def test_default_ttl(tmp_path, options, ttl):
    base = base_name(ok("plover", "-a", "ECDSAP256SHA256", *options, "example.",
                        cwd=tmp_path).stdout)
    assert record(tmp_path / (base + ".key")).ttl == ttl


def test_old_style_key_has_no_dates(tmp_path):
    base = base_name(ok("plover", "-C", "-a", "RSASHA256", "-b", "1024", "example.",
                        cwd=tmp_path).stdout)
    fields = private_fields(tmp_path / (base + ".private"))
    assert fields["Private-key-format"] == "v1.2"
    assert times(tmp_path / base) == {}
    assert "Created" not in (tmp_path / (base + ".key")).read_text()
    sign_and_verify(tmp_path, base)


HMAC = [("HMAC-MD5", 157, 512), ("HMAC-SHA1", 161, 160), ("HMAC-SHA224", 162, 224),
        ("HMAC-SHA256", 163, 256), ("HMAC-SHA384", 164, 384), ("HMAC-SHA512", 165, 512)]


@pytest.mark.parametrize("name,number,bits", HMAC)
def test_hmac_keys(tmp_path, name, number, bits):
    for size in (bits, 9):
        base = base_name(ok("plover", "-a", name.lower(), "-b", size, "-n", "HOST",
                            "host.example.", cwd=tmp_path).stdout)
        rec = record(tmp_path / (base + ".key"))
        assert (rec.rdtype, rec.rdata.flags, rec.rdata.algorithm) == (25, 0x0200, number)
        assert len(rec.rdata.key) == (size + 7) // 8
        # The secret is in the .key file too.
        assert mode(tmp_path / (base + ".key")) == 0o600
        assert mode(tmp_path / (base + ".private")) == 0o600
        key = private_fields(tmp_path / (base + ".private"))["Key"]
        assert base64.b64decode(key) == rec.rdata.key


def test_key_type_keys(tmp_path):
    cases = [(["-T", "KEY", "-n", "ENTITY", "-a", "ECDSAP256SHA256"], 0x0200),
             (["-T", "KEY", "-n", "USER", "-s", "5", "-a", "ECDSAP256SHA256"], 0x0005),
             (["-T", "KEY", "-n", "HOST", "-t", "NOCONF", "-a", "ECDSAP256SHA256"], 0x4200),
             (["-T", "KEY", "-n", "ZONE", "-t", "NOAUTH", "-f", "KSK", "-a", "ECDSAP256SHA256"],
              0x8101),
             (["-T", "dnskey", "-n", "OTHER", "-a", "ECDSAP256SHA256"], 0x0000)]
    for options, flags in cases:
        base = base_name(ok("plover", *options, "host.example.", cwd=tmp_path).stdout)
        rec = record(tmp_path / (base + ".key"))
        assert rec.rdata.flags == flags, options
        assert rec.rdtype == (25 if "KEY" in options else 48), options


def test_null_key(tmp_path):
    base = base_name(ok("plover", "-T", "KEY", "-n", "HOST", "-t", "NOAUTHCONF", "-a",
                        "RSASHA256", "host.example.", cwd=tmp_path).stdout)
    rec = record(tmp_path / (base + ".key"))
    assert rec.rdata.flags == 0xc200 and rec.rdata.key == b""


def test_diffie_hellman_key(tmp_path):
    base = base_name(ok("plover", "-a", "DH", "-b", "1024", "-n", "HOST", "host.example.",
                        cwd=tmp_path).stdout)
    rec = record(tmp_path / (base + ".key"))
    assert (rec.rdtype, rec.rdata.algorithm, rec.rdata.flags) == (25, 2, 0x0200)
    assert rec.key_id() == int(base[-5:])
    fields = private_fields(tmp_path / (base + ".private"))
    assert {"Prime(p)", "Generator(g)", "Private_value(x)", "Public_value(y)"} <= set(fields)


def test_random_file_is_mixed_in_not_the_only_seed(tmp_path):
    (tmp_path / "zeros").write_bytes(b"\0" * 4096)
    keys = set()
    for _ in range(2):
        base = base_name(ok("plover", "-r", "zeros", "-a", "ECDSAP256SHA256", "example.",
                            cwd=tmp_path).stdout)
        keys.add(record(tmp_path / (base + ".key")).rdata.key)
    assert len(keys) == 2
    r = run("plover", "-r", "absent", "example.", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.startswith("plover: fatal: could not initialize entropy source: ")


USAGE = "Usage:\n    plover [options] name\n\n"
REFUSED = [
    ([], 255, USAGE),
    (["-h"], 255, USAGE),
    (["-z", "example."], 255, "plover: invalid argument -z\n" + USAGE),
    (["-F", "example."], 255, "plover: invalid argument -F\n" + USAGE),
    (["-?"], 255, USAGE),
    (["-k", "example."], 1, "plover: fatal: The -k option has been deprecated.\n"
     "To generate a key-signing key, use -f KSK.\nTo generate a key with TYPE=KEY, use -T KEY.\n"),
    ([], 1, "plover: fatal: the key name was not specified\n"),
    (["example.", "extra."], 1, "plover: fatal: extraneous arguments\n"),
    (["-a", "RSA", "example."], 1, "The use of RSA (RSAMD5) is not recommended.\n"
     "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n"),
    (["-a", "BOGUS", "example."], 1, "plover: fatal: unknown algorithm BOGUS\n"),
    (["-3", "-a", "RSASHA1", "example."], 1,
     "plover: fatal: RSASHA1 is incompatible with NSEC3; do not use the -3 option\n"),
    (["-a", "DSA", "-b", "800", "example."], 1, "plover: fatal: invalid DSS key size: 800\n"),
    (["-a", "RSASHA256", "-b", "256", "example."], 1,
     "plover: fatal: RSA key size 256 out of range\n"),
    (["-a", "RSASHA512", "-b", "768", "example."], 1,
     "plover: fatal: RSA key size 768 out of range\n"),
    (["-a", "DH", "-b", "5000", "-n", "HOST", "h."], 1, "plover: fatal: DH key size 5000 out of range\n"),
    (["-a", "RSASHA256", "example."], 1, "plover: fatal: key size not specified (-b option)\n"),
    (["-a", "HMAC-SHA256", "-b", "257", "-n", "HOST", "h."], 1,
     "plover: fatal: HMAC-SHA256 key size 257 out of range\n"),
    (["-a", "HMAC-SHA384", "-b", "385", "-n", "HOST", "h."], 1,
     "plover: fatal: HMAC-384 key size 385 out of range\n"),
    (["-a", "HMAC-SHA256", "-b", "256", "-d", "120", "-n", "HOST", "h."], 1,
     "plover: fatal: HMAC-SHA256 digest bits 120 out of range\n"),
    (["-a", "HMAC-SHA256", "-b", "256", "-d", "132", "-n", "HOST", "h."], 1,
     "plover: fatal: HMAC-SHA256 digest bits 132 not divisible by 8\n"),
    (["-a", "HMAC-SHA256", "-b", "256", "h."], 1, "plover: fatal: no nametype specified\n"),
    (["-a", "HMAC-SHA256", "-b", "256", "-n", "ZONE", "h."], 1,
     "plover: fatal: a key with algorithm 'HMAC-SHA256' cannot be a zone key\n"),
    (["-a", "ECDSAP256SHA256", "-n", "HOST", "h."], 1,
     "plover: fatal: invalid DNSKEY nametype HOST\n"),
    (["-T", "KEY", "-a", "ECDSAP256SHA256", "-n", "OTHER", "h."], 1,
     "plover: fatal: invalid KEY nametype OTHER\n"),
    (["-T", "KEY", "-a", "ECDSAP256SHA256", "-n", "HOST", "-t", "BOTH", "h."], 1,
     "plover: fatal: invalid type BOTH\n"),
    (["-T", "KEY", "-n", "HOST", "-t", "NOAUTHCONF", "-a", "RSASHA256", "-b", "1024", "h."], 1,
     "plover: fatal: specified null key with non-zero size\n"),
    (["-T", "KEY", "-n", "HOST", "-t", "NOAUTHCONF", "-s", "1", "-a", "RSASHA256", "h."], 1,
     "plover: fatal: specified null key with signing authority\n"),
    (["-a", "RSASHA256", "-b", "1024", "-g", "2", "example."], 1,
     "plover: fatal: specified DH generator for a non-DH key\n"),
    (["-a", "ECDSAP256SHA256", "-p", "4", "example."], 1,
     "plover: fatal: invalid DNSKEY protocol: 4\n"),
    (["-C", "-P", "now", "example."], 1,
     "plover: fatal: cannot use -C together with -P, -A, -R, -I, -D, or -G options\n"),
    (["-C", "-D", "none", "example."], 1,
     "plover: fatal: cannot use -C together with -P, -A, -R, -I, -D, or -G options\n"),
    (["-G", "-A", "now", "example."], 1,
     "plover: fatal: cannot use -G together with -P or -A options\n"),
    (["-P", "now", "-P", "now", "example."], 1, "plover: fatal: -P specified more than once\n"),
    (["-D", "none", "-D", "now", "example."], 1, "plover: fatal: -D specified more than once\n"),
    (["-A", "now+1m", "example."], 1,
     "plover: fatal: 'now+1m' ambiguous: use 'mi' for minutes or 'mo' for months\n"),
    # 32-bit seconds would have wrapped these to 1990 and to 2106.
    (["-A", "now+100y", "example."], 1, "plover: fatal: time value now+100y is out of range\n"),
    (["-I", "now-60y", "example."], 1, "plover: fatal: time value now-60y is out of range\n"),
    (["-L", "200y", "example."], 1, "plover: fatal: TTL 200y is out of range\n"),
    (["-P", "now", "-A", "now+1d", "-i", "2d", "example."], 1,
     "plover: fatal: Activation and publication dates are closer together than the\n"
     "\tprepublication interval.\n"),
    (["-A", "now+1d", "-i", "2d", "example."], 1,
     "plover: fatal: Time until activation is shorter than the\n\tprepublication interval.\n"),
    (["-b", "-5", "example."], 1, "plover: fatal: -b requires a non-negative number\n"),
    (["-b", "12x", "example."], 1, "plover: fatal: -b requires a non-negative number\n"),
    (["-d", "x", "example."], 1, "plover: fatal: -d requires a non-negative number\n"),
    (["-g", "0", "example."], 1, "plover: fatal: -g requires a positive number\n"),
    (["-p", "256", "example."], 1, "plover: fatal: -p must be followed by a number [0..255]\n"),
    (["-s", "16", "example."], 1, "plover: fatal: -s must be followed by a number [0..15]\n"),
    (["-v", "3x", "example."], 1, "plover: fatal: -v must be followed by a number\n"),
    (["-T", "TXT", "example."], 1, "plover: fatal: unknown type 'TXT'\n"),
    (["-f", "ZSK", "example."], 1, "plover: fatal: unknown flag 'ZSK'\n"),
    (["-c", "BOGUS", "example."], 1, "plover: fatal: unknown class BOGUS\n"),
    (["-K", "absent", "example."], 1, "plover: fatal: cannot open directory absent: "),
    (["-i", "abc", "example."], 1, "plover: fatal: TTL must be numeric\n"),
    (["bad..name"], 1, "plover: fatal: invalid key name bad..name: "),
]


@pytest.mark.parametrize("options,status,message", REFUSED)
def test_refusals_write_nothing(tmp_path, options, status, message):
    if options == [] and status == 1:
        options = ["-a", "ECDSAP256SHA256"]  # options, but no name
    r = run("plover", *options, cwd=tmp_path)
    assert r.returncode == status, r.stderr
    assert r.stderr.startswith(message), r.stderr
    assert r.stdout == ""
    assert list(tmp_path.iterdir()) == []


def test_successor(tmp_path):
    old = base_name(ok("plover", "-a", "RSASHA256", "-b", "1024", "-f", "KSK", "example.",
                       cwd=tmp_path).stdout)
    r = run("plover", "-S", old, cwd=tmp_path)
    assert r.returncode == 1
    assert "has no inactivation date.\n\tYou must use avocet -I to set one" in r.stderr

    old = base_name(ok("plover", "-a", "RSASHA256", "-b", "1024", "-f", "KSK", "-I", "now+40d",
                       "-D", "now+50d", "example.", cwd=tmp_path).stdout)
    r = ok("plover", "-S", old + ".key", cwd=tmp_path)
    assert "WARNING" not in r.stderr
    new = base_name(r.stdout)
    old_times, new_times = times(tmp_path / old), times(tmp_path / new)
    assert new_times["Activate"] == old_times["Inactive"]
    assert new_times["Publish"] == old_times["Inactive"] - 30 * 86400
    old_rec, new_rec = record(tmp_path / (old + ".key")), record(tmp_path / (new + ".key"))
    assert (new_rec.owner, new_rec.rdata.algorithm, new_rec.rdata.flags) == \
        (old_rec.owner, old_rec.rdata.algorithm, old_rec.rdata.flags)
    assert rsa_parts(new_rec.rdata)[1] == 1024
    assert new_rec.rdata.key != old_rec.rdata.key

    # Without a removal date, and with a prepublication interval longer
    # than the time left.
    old = base_name(ok("plover", "-a", "ECDSAP256SHA256", "-I", "now+2d", "example.",
                       cwd=tmp_path).stdout)
    r = ok("plover", "-S", old, "-i", "1d", cwd=tmp_path)
    assert ("plover: WARNING: Key example/ECDSAP256SHA256/%d has no removal date;\n\t it will "
            "remain in the zone indefinitely after rollover.\n" % int(old[-5:])) in r.stderr
    r = run("plover", "-S", old, cwd=tmp_path)
    assert r.returncode == 1
    assert "becomes inactive\n\tsooner than the prepublication period" in r.stderr
    for option in (["-a", "RSASHA1"], ["-b", "1024"], ["-n", "ZONE"], ["-t", "NOAUTH"],
                   ["-P", "none"], ["-A", "now"], ["-3"], ["-C"], ["-G"]):
        r = run("plover", "-S", old, *option, cwd=tmp_path)
        assert r.returncode == 1
        assert r.stderr == "plover: fatal: -S and %s cannot be used together\n" % option[0]
    r = run("plover", "-S", "Kexample.+013+00000", cwd=tmp_path)
    assert r.stderr.startswith("plover: fatal: Invalid keyfile Kexample.+013+00000: ")
    os.remove(tmp_path / (old + ".private"))
    (tmp_path / (old + ".private")).write_text("")
    r = run("plover", "-S", old, cwd=tmp_path)
    assert r.returncode == 1 and "Invalid keyfile" in r.stderr


def test_files_of_other_keys_are_never_replaced(tmp_path):
    """Most ids of the owner and algorithm are taken, by public keys without
    private files and by private files without public keys (neither is a
    readable pair); the new key must take an id, and files, of its own."""
    donor = base_name(ok("plover", "-a", "ECDSAP256SHA256", "donor.", cwd=tmp_path).stdout)
    public = (tmp_path / (donor + ".key")).read_text().replace("donor.", "example.")
    keys = tmp_path / "keys"
    keys.mkdir()
    free = range(20000, 24096)      # ids whose revoked ids are free as well
    for i in range(65536):
        if i in free:
            continue
        if 40000 <= i < 41024:
            (keys / ("Kexample.+013+%05d.key" % i)).write_text(public)
        else:
            (keys / ("Kexample.+013+%05d.private" % i)).write_text("junk\n")
    before = {p.name for p in keys.iterdir()}
    for _ in range(2):
        base = base_name(ok("plover", "-a", "ECDSAP256SHA256", "-K", "keys", "example.",
                            cwd=tmp_path).stdout)
        assert int(base[-5:]) in free
        assert base + ".key" not in before and base + ".private" not in before
        rec = record(keys / (base + ".key"))
        assert rec.key_id() == int(base[-5:])
    assert (keys / "Kexample.+013+40000.key").read_text() == public
    assert (keys / "Kexample.+013+00000.private").read_text() == "junk\n"


def test_keymgr_reads_every_timer(tmp_path):
    base = base_name(ok("plover", "-a", "ECDSAP256SHA256", "-f", "KSK", "-P", "now+1d", "-A",
                        "now+2d", "-R", "now+3d", "-I", "now+4d", "-D", "now+5d", "example.",
                        cwd=tmp_path).stdout)
    t = times(tmp_path / base)
    assert [t[k] - t["Created"] for k in ("Publish", "Activate", "Revoke", "Inactive",
                                          "Delete")] == [86400 * d for d in range(1, 6)]
    entry = keymgr_list(tmp_path, base)[int(base[-5:])]
    assert (entry["publish"], entry["active"], entry["revoke"], entry["retire"],
            entry["remove"]) == (t["Publish"], t["Activate"], t["Revoke"], t["Inactive"],
                                 t["Delete"])
