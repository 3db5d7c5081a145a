"""bittern and keys held in a token: SoftHSM2 through the PKCS#11 engine.

The token makes the key pairs (pkcs11-tool); bittern writes key files that
name them, the key library signs a zone with them inside the token, and
ldns-verify-zone accepts the zone.  The public keys in the .key files are
compared with the ones the token exports.
"""
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.serialization import load_der_public_key

from conftest import binary
from keyfiles import base_name, ok, private_fields, record, run, times

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
ENGINE = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so"
pytestmark = pytest.mark.skipif(
    not all(os.path.exists(p) for p in (MODULE, ENGINE)) or
    any(shutil.which(t) is None for t in ("softhsm2-util", "pkcs11-tool", "ldns-verify-zone")),
    reason="softhsm2, the PKCS#11 engine or their tools are not installed")

PIN = "1234"
TOKEN_KEYS = {"ksk": "rsa:2048", "zsk": "EC:prime256v1", "p384": "EC:secp384r1"}


@pytest.fixture
def token(tmp_path):
    """A fresh token with three key pairs; the environment that finds it
    and the file holding its PIN."""
    (tmp_path / "tokens").mkdir()
    conf = tmp_path / "softhsm2.conf"
    conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\n"
                    "log.level = ERROR\n" % (tmp_path / "tokens"))
    env = dict(os.environ, SOFTHSM2_CONF=str(conf))
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "kestrel", "--pin", PIN,
                    "--so-pin", "5678"], env=env, check=True, capture_output=True, timeout=60)
    for i, (label, kind) in enumerate(TOKEN_KEYS.items()):
        subprocess.run(["pkcs11-tool", "--module", MODULE, "--token-label", "kestrel", "--login",
                        "--pin", PIN, "--keypairgen", "--key-type", kind, "--label", label,
                        "--id", "%02x" % (i + 1)], env=env, check=True, capture_output=True,
                       timeout=120)
    pinfile = tmp_path / "pin"
    pinfile.write_text(PIN)
    pinfile.chmod(0o600)
    return env, pinfile


def token_public_key(env, label):
    """The public key object of the token, read by pkcs11-tool (which cannot
    make P-384 keys into DER here: those are read by openssl's own pkey
    command through the engine)."""
    r = subprocess.run(["pkcs11-tool", "--module", MODULE, "--token-label", "kestrel",
                        "--read-object", "--type", "pubkey", "--label", label], env=env,
                       capture_output=True, timeout=60)
    if r.returncode != 0:
        r = subprocess.run(["openssl", "pkey", "-engine", "pkcs11", "-inform", "engine", "-in",
                            "pkcs11:object=%s;type=public" % label, "-pubin", "-pubout",
                            "-outform", "DER"], env=env, check=True, capture_output=True,
                           timeout=60)
    return load_der_public_key(r.stdout)


def dnskey_numbers(rdata):
    """(e, n) of an RSA DNSKEY, or (x, y) of an ECDSA one."""
    key = rdata.key
    if rdata.algorithm in (13, 14):
        half = len(key) // 2
        return int.from_bytes(key[:half], "big"), int.from_bytes(key[half:], "big")
    elen, rest = (key[0], key[1:]) if key[0] else (int.from_bytes(key[1:3], "big"), key[3:])
    return int.from_bytes(rest[:elen], "big"), int.from_bytes(rest[elen:], "big")


def public_numbers(pub):
    n = pub.public_numbers()
    return (n.e, n.n) if hasattr(n, "e") else (n.x, n.y)


def bittern(env, cwd, *args):
    return run("bittern", *args, cwd=cwd, env=env)


def test_key_files_name_the_token_keys(tmp_path, token):
    env, pinfile = token
    cases = [(["-E", "pkcs11", "-a", "RSASHA256", "-f", "KSK", "-l",
               "object=ksk;pin-source=file:%s" % pinfile],
              "ksk", 257, 8, "pkcs11:object=ksk;pin-source=file:%s" % pinfile),
             (["-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l",
               "pkcs11:object=zsk;pin-source=file:%s" % pinfile], "zsk", 256, 13,
              "pkcs11:object=zsk;pin-source=file:%s" % pinfile),
             # The engine named by the label alone.
             (["-a", "ECDSAP384SHA384", "-l",
               "pkcs11:token=kestrel;object=p384;pin-source=file:%s" % pinfile], "p384", 256, 14,
              "pkcs11:token=kestrel;object=p384;pin-source=file:%s" % pinfile)]
    for options, label, flags, alg, stored in cases:
        r = bittern(env, tmp_path, *options, "example.")
        assert r.returncode == 0, r.stderr
        base = base_name(r.stdout)
        rec = record(tmp_path / (base + ".key"))
        assert (rec.rdata.flags, rec.rdata.algorithm) == (flags, alg)
        assert rec.key_id() == int(base[-5:])
        assert dnskey_numbers(rec.rdata) == public_numbers(token_public_key(env, label))
        fields = private_fields(tmp_path / (base + ".private"))
        assert set(fields) == {"Private-key-format", "Algorithm", "Engine", "Label", "Created",
                               "Publish", "Activate"}
        assert (fields["Engine"], fields["Label"]) == ("pkcs11", stored)
        assert stat.S_IMODE(os.stat(tmp_path / (base + ".private")).st_mode) == 0o600
        assert PIN not in (tmp_path / (base + ".private")).read_text()


def signed_zone(cwd, env, keys):
    records = "".join(line + "\n" for k in keys
                      for line in (Path(cwd) / (k + ".key")).read_text().splitlines()
                      if not line.startswith(";"))
    (Path(cwd) / "zone").write_text(
        "$TTL 300\n"
        "example. IN SOA ns.example. hostmaster.example. 1 3600 600 86400 300\n"
        "example. IN NS ns.example.\n" + records +
        "example. IN NSEC ns.example. NS SOA RRSIG NSEC DNSKEY\n"
        "ns.example. IN A 192.0.2.1\n"
        "ns.example. IN NSEC example. A RRSIG NSEC\n")
    r = subprocess.run([binary("kel-signtool"), "zone", "example.", *keys], cwd=cwd, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    (Path(cwd) / "zone.signed").write_text(r.stdout)
    return r.stdout


def test_token_keys_sign_a_zone_that_verifies(tmp_path, token):
    env, pinfile = token
    keys = []
    for options in (["-a", "RSASHA256", "-f", "KSK", "-l", "object=ksk;pin-source=file:%s" %
                     pinfile],
                    ["-a", "ECDSAP256SHA256", "-l", "object=zsk;pin-source=file:%s" % pinfile]):
        r = bittern(env, tmp_path, "-E", "pkcs11", *options, "example.")
        assert r.returncode == 0, r.stderr
        keys.append(base_name(r.stdout))
    signed = signed_zone(tmp_path, env, keys)
    assert signed.count("RRSIG") >= 2 * 6
    v = subprocess.run(["ldns-verify-zone", "zone.signed"], cwd=tmp_path, capture_output=True,
                       text=True, timeout=120)
    assert v.returncode == 0, v.stdout + v.stderr
    # Without the token the key files sign nothing: the material is not in them.
    r = subprocess.run([binary("kel-signtool"), "zone", "example.", *keys], cwd=tmp_path,
                       env=dict(env, SOFTHSM2_CONF=str(tmp_path / "absent.conf")),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode != 0


def test_timing_and_key_type(tmp_path, token):
    env, pinfile = token
    zsk = "object=zsk;pin-source=file:%s" % pinfile
    r = bittern(env, tmp_path, "-E", "pkcs11", "-l", zsk, "-a", "ECDSAP256SHA256", "-P", "none",
                "-A", "+1h", "-I", "+1w", "example.")
    assert r.returncode == 0, r.stderr
    t = times(tmp_path / base_name(r.stdout))
    assert t["Publish"] == t["Activate"] == t["Created"] + 3600
    assert t["Inactive"] == t["Created"] + 604800
    (tmp_path / "k").mkdir()
    r = bittern(env, tmp_path, "-K", "k", "-k", "-n", "host", "-f", "KSK", "-E", "pkcs11", "-l",
                zsk, "-a", "ECDSAP256SHA256", "host.example.")
    assert r.returncode == 0, r.stderr
    rec = record(tmp_path / "k" / (base_name(r.stdout) + ".key"))
    assert (rec.rdtype, rec.rdata.flags) == (25, 0x0200)
    r = bittern(env, tmp_path, "-C", "-E", "pkcs11", "-l",
                "object=p384;pin-source=file:%s" % pinfile, "-a", "ECDSAP384SHA384",
                "old.example.")
    assert r.returncode == 0, r.stderr
    fields = private_fields(tmp_path / (base_name(r.stdout) + ".private"))
    assert fields["Private-key-format"] == "v1.2" and "Created" not in fields


def test_the_same_token_key_twice(tmp_path, token):
    env, pinfile = token
    args = ["-E", "pkcs11", "-l", "object=zsk;pin-source=file:%s" % pinfile, "-a",
            "ECDSAP256SHA256", "example."]
    base = base_name(ok_env(env, tmp_path, *args).stdout)
    for extra in ([], ["-y"]):
        r = bittern(env, tmp_path, *extra, *args)
        assert r.returncode == 1
        assert r.stderr == "bittern: fatal: bittern: ./%s already exists\n\n" % base


def ok_env(env, cwd, *args):
    r = bittern(env, cwd, *args)
    assert r.returncode == 0, r.stderr
    return r


@pytest.mark.parametrize("options,message", [
    (["example."], "bittern: fatal: the key label was not specified\n"),
    (["-l", "zsk"], "bittern: fatal: the key name was not specified\n"),
    (["-E", "pkcs11", "-l", "object=zsk;pin-value=1234", "-a", "ECDSAP256SHA256", "example."],
     "bittern: fatal: failed to get key example/ECDSAP256SHA256: a PIN in a key label would be "
     "stored in the clear (use pin-source)\n"),
    (["-E", "pkcs11", "-l", "nosuchkey", "-a", "ECDSAP256SHA256", "example."],
     "bittern: fatal: failed to get key example/ECDSAP256SHA256: not found\n"),
    (["-E", "pkcs11", "-l", "object=zsk;pin-source=file:PINFILE", "-a", "RSASHA256", "example."],
     "bittern: fatal: failed to get key example/RSASHA256: bad key type\n"),
    (["-l", "zsk", "-a", "ECDSAP256SHA256", "example."],
     "bittern: fatal: failed to get key example/ECDSAP256SHA256: no engine\n"),
    (["-E", "", "-l", "zsk", "-a", "ECDSAP256SHA256", "example."],
     "bittern: fatal: failed to get key example/ECDSAP256SHA256: no engine\n"),
    (["-E", "nosuchengine", "-l", "zsk", "example."],
     "bittern: fatal: could not initialize dst: no engine\n"),
    (["-E", "pkcs11", "-l", "zsk", "-a", "RSA", "example."],
     "The use of RSA (RSAMD5) is not recommended.\n"),
    (["-E", "pkcs11", "-l", "zsk", "-3", "-a", "RSASHA1", "example."],
     "bittern: fatal: RSASHA1 is incompatible with NSEC3; do not use the -3 option\n"),
    (["-E", "pkcs11", "-l", "zsk", "-k", "example."], "bittern: fatal: no nametype specified\n"),
    (["-E", "pkcs11", "-l", "object=zsk;pin-source=file:PINFILE", "-a", "ECDSAP256SHA256", "-G",
      "-P", "now", "example."],
     "bittern: fatal: cannot use -G together with -P or -A options\n"),
    (["-F", "example."], "bittern: invalid argument -F\nUsage:\n    bittern -l label [options] name\n"),
])
def test_refusals(tmp_path, token, options, message):
    options = [o.replace("PINFILE", str(token[1])) for o in options]
    r = bittern(token[0], tmp_path, *options)
    assert r.returncode in (1, 255), r.stderr
    # (The engine may say more first, on a login that cannot get a PIN.)
    assert message in r.stderr, r.stderr
    assert not list(tmp_path.glob("K*"))


def test_other_key_tools_keep_a_token_key_in_the_token(tmp_path, token):
    """avocet and fulmar read a token key's files through the token and
    write them back naming it; curlew reads its public key."""
    env, pinfile = token
    label = "object=ksk;pin-source=file:%s" % pinfile
    r = bittern(env, tmp_path, "-E", "pkcs11", "-a", "RSASHA256", "-f", "KSK", "-l", label,
                "example.")
    assert r.returncode == 0, r.stderr
    base = base_name(r.stdout)
    r = run("avocet", "-I", "now+1w", base, cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    fields = private_fields(tmp_path / (base + ".private"))
    assert (fields["Engine"], fields["Label"]) == ("pkcs11", "pkcs11:" + label)
    assert "Inactive" in fields and "Modulus" not in fields
    r = run("fulmar", base, cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    revoked = base_name(r.stdout)
    fields = private_fields(tmp_path / (revoked + ".private"))
    assert (fields["Engine"], fields["Label"]) == ("pkcs11", "pkcs11:" + label)
    assert record(tmp_path / (revoked + ".key")).rdata.flags == 257 + 128
    r = run("curlew", "-2", base, cwd=tmp_path, env=env)
    assert r.returncode == 0 and " DS %d 8 2 " % int(base[-5:]) in r.stdout
