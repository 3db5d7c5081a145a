"""curlew: DS lines from key files, keyset files and zone files, each
checked against ldns-key2ds and dnspython's make_ds."""
import subprocess
from pathlib import Path

import dns.dnssec
import dns.name
import pytest

from keyfiles import base_name, ok, record, run

DIGESTS = {1: ("-1", "SHA1"), 2: ("-2", "SHA256"), 4: ("-4", "SHA384")}


@pytest.fixture
def keys(tmp_path):
    """Two KSKs, a ZSK and a revoked KSK of example., with a keyset file in
    keys/ and a zone file holding them all."""
    made = {}
    for role, options in (("ksk", ["-a", "RSASHA256", "-b", "1024", "-f", "KSK"]),
                          ("ksk384", ["-a", "ECDSAP384SHA384", "-f", "KSK"]),
                          ("zsk", ["-a", "ECDSAP256SHA256"]),
                          ("revoked", ["-a", "ECDSAP256SHA256", "-f", "KSK", "-f", "REVOKE"])):
        made[role] = base_name(ok("plover", *options, "example.", cwd=tmp_path).stdout)
    records = "".join(line + "\n" for b in made.values()
                      for line in (tmp_path / (b + ".key")).read_text().splitlines()
                      if not line.startswith(";"))
    (tmp_path / "keys").mkdir()
    (tmp_path / "keys" / "keyset-example.").write_text("$TTL 3600\n" + records)
    (tmp_path / "zone").write_text(
        "$TTL 300\nexample. IN SOA ns.example. hostmaster.example. 1 3600 600 86400 300\n"
        "example. IN NS ns.example.\nns.example. IN A 192.0.2.1\n" + records)
    return made


def ours(cwd, *args, input=None):
    r = ok("curlew", *args, cwd=cwd, input=input)
    return [line.split() for line in r.stdout.splitlines()], r.stderr


def theirs(cwd, base, digest):
    """ldns-key2ds and dnspython for one key and digest: [owner, tag, alg,
    digest type, hex]."""
    r = subprocess.run(["ldns-key2ds", "-n", "-f", DIGESTS[digest][0], base + ".key"], cwd=cwd,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    f = r.stdout.split()
    assert f[3] == "DS"
    rec = record(Path(cwd) / (base + ".key"))
    ds = dns.dnssec.make_ds(rec.owner, rec.rdata, DIGESTS[digest][1],
                            policy=dns.dnssec.allow_all_policy)
    assert [ds.key_tag, ds.algorithm, ds.digest_type, ds.digest.hex()] == \
        [int(f[4]), int(f[5]), int(f[6]), f[7].lower()]
    return [f[0], f[4], f[5], f[6], f[7].upper()]


def as_compared(line):
    owner, rdclass, rdtype, tag, alg, digest, hexdigest = line
    assert (rdclass, rdtype) == ("IN", "DS")
    return [owner, tag, alg, digest, hexdigest]


@pytest.mark.parametrize("options,digests", [([], [1, 2]), (["-1"], [1]), (["-2"], [2]),
                                             (["-a", "SHA-384"], [4]), (["-a", "sha256"], [2]),
                                             (["-a", "SHA1", "-2"], [2])])
def test_key_files(tmp_path, keys, options, digests):
    for role in ("ksk", "ksk384", "zsk"):
        lines, _ = ours(tmp_path, *options, keys[role] + ".key")
        assert [as_compared(line) for line in lines] == \
            [theirs(tmp_path, keys[role], d) for d in digests]
        # The base name and the .private name read the same.
        assert ours(tmp_path, *options, keys[role])[0] == lines


def test_keyset_file_has_every_key_but_the_revoked(tmp_path, keys):
    for directory in ("keys", "keys/"):
        lines, stderr = ours(tmp_path, "-a", "SHA384", "-K", directory, "-s", "example.")
        assert sorted(as_compared(line) for line in lines) == \
            sorted(theirs(tmp_path, keys[r], 4) for r in ("ksk", "ksk384", "zsk"))
        revoked = int(keys["revoked"][-5:])
        assert stderr == "curlew: warning: skipping the revoked key example/13/%d\n" % revoked


def test_zone_file_gives_ksks_unless_all(tmp_path, keys):
    lines, _ = ours(tmp_path, "-2", "-f", "zone", "example.")
    assert sorted(as_compared(line) for line in lines) == \
        sorted(theirs(tmp_path, keys[r], 2) for r in ("ksk", "ksk384"))
    lines, _ = ours(tmp_path, "-A", "-2", "-f", "zone", "example.")
    assert sorted(as_compared(line) for line in lines) == \
        sorted(theirs(tmp_path, keys[r], 2) for r in ("ksk", "ksk384", "zsk"))
    # Without a zone name the file name is the zone name; "-" is stdin.
    (tmp_path / "example.").write_text((tmp_path / "zone").read_text())
    assert ours(tmp_path, "-2", "-f", "example.")[0] == ours(tmp_path, "-2", "-f", "zone",
                                                            "example.")[0]
    stdin = (tmp_path / "zone").read_text()
    assert ours(tmp_path, "-2", "-f", "-", "example.", input=stdin)[0] == \
        ours(tmp_path, "-2", "-f", "zone", "example.")[0]
    r = run("curlew", "-f", "-", "other.", cwd=tmp_path, input=stdin)
    assert r.returncode == 1
    assert r.stderr.endswith("curlew: fatal: no DNSKEY RR for other in input\n")
    r = run("curlew", "-f", "zone", "other.", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.endswith("curlew: fatal: no DNSKEY RR for other in zone\n")


def test_layout_ttl_lookaside_and_class(tmp_path, keys):
    ksk = keys["ksk"] + ".key"
    line = ok("curlew", "-2", "-T", "3600", ksk, cwd=tmp_path).stdout
    assert line.startswith("example. 3600 IN DS %d 8 2 " % int(keys["ksk"][-5:]))
    assert line.endswith("\n") and line.count("\n") == 1
    for lookaside in ("dlv.example", "dlv.example."):
        line = ok("curlew", "-2", "-l", lookaside, ksk, cwd=tmp_path).stdout
        assert line.startswith("example.dlv.example. IN DLV %d 8 2 " % int(keys["ksk"][-5:]))


def test_revoked_key_file_gives_no_line(tmp_path, keys):
    r = ok("curlew", keys["revoked"] + ".key", cwd=tmp_path)
    assert r.stdout == ""
    assert "skipping the revoked key" in r.stderr


USAGE = "Usage:\n    curlew options [-K dir] keyfile\n\n"
REFUSED = [
    ([], 255, USAGE),
    (["-h"], 255, USAGE),
    (["-F", "K"], 255, "curlew: invalid argument -F\n" + USAGE),
    (["-x", "K"], 255, "curlew: invalid argument -x\n" + USAGE),
    (["-2"], 1, "curlew: fatal: the key file name was not specified\n"),
    (["-s"], 1, "curlew: fatal: the key file name was not specified\n"),
    (["A", "B"], 1, "curlew: fatal: extraneous arguments\n"),
    (["-s", "-f", "zone", "example."], 1, "curlew: fatal: cannot use both -s and -f\n"),
    (["-a", "MD5", "K"], 1, "curlew: fatal: unknown algorithm MD5\n"),
    (["-K", "", "K"], 1, "curlew: fatal: directory must be non-empty string\n"),
    (["-l", "", "K"], 1, "curlew: fatal: lookaside must be a non-empty string\n"),
    (["-T", "abc", "K"], 1, "curlew: fatal: -T must be followed by a number of seconds\n"),
    (["-T", "-1", "K"], 1, "curlew: fatal: -T must be followed by a number of seconds\n"),
    (["-v", "x", "K"], 1, "curlew: fatal: -v must be followed by a number\n"),
    (["-c", "XX", "K"], 1, "curlew: fatal: unknown class XX\n"),
    (["Kabsent.+008+00001"], 1, "curlew: fatal: invalid keyfile name Kabsent.+008+00001: "),
    (["-s", "absent."], 1, "curlew: fatal: can't load keyset-absent.: "),
    (["-f", "nozone", "example."], 1, "curlew: fatal: can't load nozone: "),
    (["-a", "GOST", "-f", "zone", "example."], 1, "curlew: fatal: can't build record\n"),
]


@pytest.mark.parametrize("options,status,message", REFUSED)
def test_refusals(tmp_path, keys, options, status, message):
    r = run("curlew", *options, cwd=tmp_path)
    assert r.returncode == status, r.stderr
    assert r.stderr.startswith(message), r.stderr
    assert r.stdout == ""


def test_deprecated_directory_option(tmp_path, keys):
    r = ok("curlew", "-d", "keys", "-2", "-s", "example.", cwd=tmp_path)
    assert r.stderr.startswith("curlew: the -d option is deprecated; use -K\n")
    assert len(r.stdout.splitlines()) == 3
