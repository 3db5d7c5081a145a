"""Key files shared with an independent DNSSEC tool set (ldnsutils).

Our .key/.private pairs must be read by ldns-key2ds (same DS as ours) and
ldns-signzone (a zone signed with them passes ldns-verify-zone); pairs made
by ldns-keygen must be read by us with the same key tag.
"""
import os
import re
import shutil
import stat
import subprocess

import pytest

from conftest import binary
from keyfiles import SIGNZONE

LDNS = ["ldns-keygen", "ldns-key2ds", "ldns-signzone", "ldns-verify-zone"]
pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in LDNS),
                                reason="ldnsutils is not installed")

ZONE = SIGNZONE

# (algorithm, bits) our generator and ldns both handle.
ALGORITHMS = [(1, 1024), (3, 1024), (5, 1024), (6, 1024), (7, 1024), (8, 2048), (10, 1024), (13, 0),
              (14, 0)]


def tool(*args, cwd):
    return subprocess.run([binary("kel-dsttool"), *args], cwd=cwd, capture_output=True,
                          text=True, timeout=120)


def keygen(alg, bits, flags, cwd):
    r = tool("keygen", str(alg), str(bits), str(flags), "example.", ".", cwd=cwd)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@pytest.mark.parametrize("alg,bits", ALGORITHMS)
def test_ldns_key2ds_gives_our_ds(tmp_path, alg, bits):
    base = keygen(alg, bits, 257, tmp_path)
    assert re.fullmatch(r"Kexample\.\+%03d\+\d{5}" % alg, base)
    mode = stat.S_IMODE(os.stat(tmp_path / (base + ".private")).st_mode)
    assert mode == 0o600
    for digest in (1, 2):
        ours = tool("ds", base + ".key", str(digest), cwd=tmp_path)
        assert ours.returncode == 0, ours.stderr
        tag, a, d, hexdigest = ours.stdout.split()
        theirs = subprocess.run(["ldns-key2ds", "-n", "-%d" % digest, base + ".key"],
                                cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert theirs.returncode == 0, theirs.stderr
        fields = theirs.stdout.split()
        assert fields[3] == "DS"
        assert fields[4:7] == [tag, a, d]
        assert fields[7].lower() == hexdigest.lower()
        assert base.endswith("+%05d" % int(tag))


@pytest.mark.parametrize("alg,bits", ALGORITHMS)
def test_ldns_signzone_with_our_keys_verifies(tmp_path, alg, bits):
    ksk = keygen(alg, bits, 257, tmp_path)
    zsk = keygen(alg, bits, 256, tmp_path)
    (tmp_path / "zone").write_text(ZONE)
    r = subprocess.run(["ldns-signzone", "-o", "example.", "zone", ksk, zsk], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    signed = (tmp_path / "zone.signed").read_text()
    tags = {int(ksk[-5:]), int(zsk[-5:])}
    used = {int(m.group(1)) for m in re.finditer(
        r"RRSIG\s+\S+\s+%d\s+\d+\s+\d+\s+\d+\s+\d+\s+(\d+)" % alg, signed)}
    assert used == tags
    v = subprocess.run(["ldns-verify-zone", "zone.signed"], cwd=tmp_path, capture_output=True,
                       text=True, timeout=120)
    assert v.returncode == 0, v.stdout + v.stderr


@pytest.mark.parametrize("name,bits", [("RSASHA1", 1024), ("NSEC3RSASHA1", 1024),
                                       ("RSASHA256", 1024), ("RSASHA512", 1024),
                                       ("ECDSAP256SHA256", 256), ("ECDSAP384SHA384", 384),
                                       ("DSA", 1024)])
def test_we_read_ldns_keygen_pairs(tmp_path, name, bits):
    # (ldns numbers its HMAC keys differently, so they are not compared.)
    r = subprocess.run(["ldns-keygen", "-a", name, "-b", str(bits), "example."], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    base = r.stdout.strip().splitlines()[-1]
    ours = tool("read", base + ".private", cwd=tmp_path)
    assert ours.returncode == 0, ours.stderr
    tag, alg, flags, size, private, fmt = ours.stdout.split()
    assert int(tag) == int(base[-5:])
    assert int(alg) == int(base[-9:-6])
    assert private == "1"
    assert fmt.startswith("1.")
    assert int(size) == bits
