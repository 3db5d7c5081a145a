"""merlin: an HMAC secret as HMAC uses it, checked with hashlib and hmac."""
import base64
import hashlib
import hmac
import os
import subprocess

import pytest

from conftest import binary

# Operand names, hashlib name, block length (keys longer than it are
# hashed by HMAC itself).
ALGORITHMS = [
    ("md5", "md5", 64), ("sha1", "sha1", 64), ("sha224", "sha224", 64),
    ("sha256", "sha256", 64), ("sha384", "sha384", 128), ("sha512", "sha512", 128),
]


def run(*args):
    return subprocess.run([binary("merlin"), *args], capture_output=True, text=True)


def b64(data):
    return base64.b64encode(data).decode()


@pytest.mark.parametrize("name,hname,block", ALGORITHMS)
@pytest.mark.parametrize("length", [1, 16, 20, 21, 32, 33, 64, 65, 128, 129, 1024])
def test_same_macs_and_digest(name, hname, block, length):
    secret = os.urandom(length)
    r = run(name, b64(secret))
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.endswith("\n") and "\n" not in r.stdout[:-1]
    out = base64.b64decode(r.stdout.strip(), validate=True)
    if length > block:
        assert out == hashlib.new(hname, secret).digest()
    else:
        assert out == secret
    # The point of the tool: either secret gives the same MAC.
    message = b"a message to sign"
    assert hmac.new(out, message, hname).digest() == hmac.new(secret, message, hname).digest()


def test_md5_boundary():
    r = run("hmac-md5", b64(b"k" * 64))
    assert r.stdout == b64(b"k" * 64) + "\n"
    r = run("hmac-md5", b64(b"k" * 65))
    assert r.stdout == b64(hashlib.md5(b"k" * 65).digest()) + "\n"
    assert len(r.stdout.strip()) == 24


@pytest.mark.parametrize("operand", ["SHA1", "Sha1", "HMAC-SHA1", "hmac-sha1", "sha1"])
def test_algorithm_names_any_case(operand):
    secret = b"s" * 65
    r = run(operand, b64(secret))
    assert r.returncode == 0
    assert r.stdout == b64(hashlib.sha1(secret).digest()) + "\n"


def test_sha1_secret_longer_than_digest_is_kept():
    # 21 bytes is below SHA-1's block, so HMAC uses it unchanged; its
    # digest would be a different key.
    secret = bytes(range(21))
    r = run("sha1", b64(secret))
    assert r.stdout == b64(secret) + "\n"


@pytest.mark.parametrize("secret", ["", " ", "\n"])
def test_empty_secret_is_refused(secret):
    # A key anyone can sign with; the server refuses it too.
    r = run("sha256", secret)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: the secret is empty\n")


@pytest.mark.parametrize("secret", ["!!!!", "YWJj=", "YW"])
def test_bad_base64(secret):
    r = run("md5", secret)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "error: bad base64 encoding\n"


def test_secret_too_long():
    r = run("md5", b64(b"x" * 1025))
    assert r.returncode == 1
    assert r.stderr == "error: ran out of space\n"


def test_unknown_algorithm():
    r = run("sha3", b64(b"abc"))
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "unknown hmac/digest algorithm: sha3\n"


@pytest.mark.parametrize("args", [[], ["md5"], ["md5", "YWJj", "extra"]])
def test_usage(args):
    r = run(*args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == ("Usage:\t%s algorithm secret\n" % binary("merlin") +
                        "\talgorithm: (MD5 | SHA1 | SHA224 | SHA256 | SHA384 | SHA512)\n")
