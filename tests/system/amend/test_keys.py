"""The keys that sign updates: -y texts, -k key pairs (HMAC: TSIG; RSA:
SIG(0)), -k key clause files, the "key" command; the refusals and what
goes on unsigned.  No output ever shows a secret."""
import dns.message
import dns.name
import dns.tsig
import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

from conftest import tool
from terminal import Terminal
from testkeys import KEYRING, KEYS
from wiretools import hmac_pair, rsa_pair, sig0_parts, tsig_mac_checks

CAP = "127.0.0.70"
HEAD = f"server {CAP}\nzone example.\n"
UPDATE = HEAD + "add k.example. 300 A 192.0.2.1\nsend\n"
SECRET = KEYS["sha256key."][1]
SECRET512 = KEYS["sha512key."][1]


@pytest.fixture
def cap(capture):
    capture.clear()
    return capture


def sent_updates(capture):
    return [w for w in capture.messages() if (w[2] >> 3) & 0xf == 5]


def no_secret_in(r):
    for secret in [SECRET, SECRET512] + [s for _, s in KEYS.values()]:
        assert secret not in r.stdout and secret not in r.stderr


FORMS = [
    # -y text, the algorithm sent, the MAC length
    (f"sha256key.:{SECRET}", "hmac-md5", 16),
    (f"hmac-sha256:sha256key.:{SECRET}", "hmac-sha256", 32),
    (f"hmac-sha256-128:sha256key.:{SECRET}", "hmac-sha256", 16),
    (f"HMAC-SHA512:sha512key.:{SECRET512}", "hmac-sha512", 64),
    (f"hmac-sha1-80:sha256key.:{SECRET}", "hmac-sha1", 10),
]


@pytest.mark.parametrize("text, alg, maclen", FORMS, ids=[f[0].split(":")[0] for f in FORMS])
def test_key_text_forms(cap, amend, text, alg, maclen):
    r = amend("-D", "-y", text, input=UPDATE)
    (w,) = sent_updates(cap)
    secret = text.rsplit(":", 1)[1]
    ok, length = tsig_mac_checks(w, alg, secret)
    assert ok and length == maclen
    no_secret_in(r)


@pytest.mark.parametrize("text, message", [
    (":sha256key.", "key option must specify [hmac:]keyname:secret"),
    ("sha256key.:", "key option must specify [hmac:]keyname:secret"),
    ("hmac-sha256::" + SECRET, "key option must specify [hmac:]keyname:secret"),
    ("hmac-sha256:sha256key.:", "key option must specify [hmac:]keyname:secret"),
    ("hmac-sha1-161:k.:" + SECRET, "digest-bits out of range [0..160]"),
    ("hmac-md5-x:k.:" + SECRET, "digest-bits out of range [0..128]"),
    ("hmac-sha256-12345678:k.:" + SECRET, "unknown key type 'hmac-sha256-12345678'"),
    ("hmac-sha3:k.:" + SECRET, "unknown key type 'hmac-sha3'"),
])
def test_malformed_key_texts_are_fatal(cap, amend, text, message):
    r = amend("-y", text, input=UPDATE)
    assert r.returncode == 1
    assert r.stderr == message + "\n"
    assert sent_updates(cap) == []


@pytest.mark.parametrize("text, why", [
    ("hmac-sha256:sha256key.:not*base64", "bad base64 encoding"),
    # Eight bits is what the text asks for; no verifier takes a MAC that short.
    (f"hmac-md5-1:sha256key.:{SECRET}", "out of range"),
])
def test_key_not_made_goes_on_unsigned(cap, amend, text, why):
    r = amend("-y", text, input=UPDATE)
    assert r.returncode == 0
    label = text.rsplit(":", 1)[0]
    assert r.stderr == f"could not create key from {label}: {why}\n"
    (w,) = sent_updates(cap)
    assert not dns.message.from_wire(w).had_tsig


def test_hmac_key_pair_makes_a_tsig_key(cap, amend, tmp_path):
    base, _ = hmac_pair(tmp_path, "sha512key.", SECRET512)
    for name in (f"{base}.private", f"{base}.key", str(base) + "."):
        cap.clear()
        r = amend("-k", name, input=UPDATE)
        assert r.returncode == 0, r.stderr
        (w,) = sent_updates(cap)
        m = dns.message.from_wire(w, keyring=KEYRING)
        assert m.keyname == dns.name.from_text("sha512key.")
        assert m.keyalgorithm == dns.tsig.HMAC_SHA512
        no_secret_in(r)


def test_key_clause_file_makes_a_tsig_key(cap, amend, tmp_path):
    f = tmp_path / "update.key"
    f.write_text(f'key "sha1key" {{\n\talgorithm hmac-sha1;\n\tsecret "{KEYS["sha1key."][1]}";\n}};\n')
    r = amend("-k", str(f), input=UPDATE)
    assert r.returncode == 0, r.stderr
    (w,) = sent_updates(cap)
    assert dns.message.from_wire(w, keyring=KEYRING).keyalgorithm == dns.tsig.HMAC_SHA1


def test_key_clause_without_secret_is_refused(cap, amend, tmp_path):
    """The key clause grammar itself wants both clauses: the file does not
    parse, and the run goes on unsigned."""
    f = tmp_path / "update.key"
    f.write_text('key "k" {\n\talgorithm hmac-sha1;\n};\n')
    r = amend("-k", str(f), input=UPDATE)
    assert r.returncode == 0
    assert r.stderr.endswith(f"could not read key from {tmp_path}/update.{{private,key}}: failure\n")
    (w,) = sent_updates(cap)
    assert not dns.message.from_wire(w).had_tsig


@pytest.mark.parametrize("suffix", [".private", ".key", ""])
def test_missing_key_file_goes_on_unsigned(cap, amend, tmp_path, suffix):
    name = str(tmp_path / "Knothere.+165+00001") + suffix
    r = amend("-k", name, input=UPDATE)
    assert r.returncode == 0
    assert r.stderr == (f"could not read key from {tmp_path}/Knothere.+165+00001.{{private,key}}: "
                        "file not found\n")
    (w,) = sent_updates(cap)
    assert not dns.message.from_wire(w).had_tsig


def verify_sig0(w, key, tag):
    signed, signature, message = sig0_parts(w)
    assert int.from_bytes(signed[16:18], "big") == tag
    assert signed[2] == 8  # RSA/SHA-256
    key.public_key().verify(signature, signed + message, padding.PKCS1v15(), hashes.SHA256())


def test_rsa_key_pair_signs_with_sig0_until_a_tsig_key_is_set(cap, ns, tmp_path):
    base, tag, key = rsa_pair(tmp_path, "sig0.example.")
    t = Terminal(ns, [tool("amend"), "-k", f"{base}.private"])
    t.expect("> ")
    for line in HEAD.splitlines():
        t.send(line)
    t.send("add one.example. 300 A 192.0.2.1")
    t.send("send")
    t.expect("> ")
    t.expect("> ")
    t.send(f"key hmac-sha256:sha256key. {SECRET}")
    t.send("add two.example. 300 A 192.0.2.2")
    t.send("send")
    t.send("quit")
    rc, err = t.close()
    assert rc == 0, err
    first, second = sent_updates(cap)
    verify_sig0(first, key, tag)
    m = dns.message.from_wire(second, keyring=KEYRING)
    assert m.keyname == dns.name.from_text("sha256key.")


def test_key_command_that_does_not_decode_keeps_the_previous_key(cap, ns):
    t = Terminal(ns, [tool("amend"), "-y", f"hmac-sha256:sha256key.:{SECRET}"])
    t.expect("> ")
    for line in HEAD.splitlines():
        t.send(line)
    t.send("key hmac-sha512:sha512key. ***")
    t.send("add k.example. 300 A 192.0.2.1")
    t.send("send")
    t.send("quit")
    rc, err = t.close()
    assert rc == 0, err
    assert err == "could not create key from sha512key.: bad base64 encoding\n"
    (w,) = sent_updates(cap)
    assert dns.message.from_wire(w, keyring=KEYRING).keyname == dns.name.from_text("sha256key.")
