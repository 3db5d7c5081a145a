"""fulmar: the revoked key against ldns-revoke's and dnspython's view of
it, and the files it will and will not replace."""
import shutil
import subprocess
import time

import pytest

from keyfiles import base_name, ok, private_fields, record, run, times


def make(cwd, *options, name="example."):
    return base_name(ok("plover", *options, name, cwd=cwd).stdout)


def revoked_name(base, rid):
    return "%s+%05d" % (base[:-6], rid)


@pytest.mark.parametrize("options", [["-a", "RSASHA256", "-b", "1024"], ["-a", "RSASHA1", "-b",
                                                                          "1024"],
                                     ["-a", "ECDSAP256SHA256"], ["-a", "ECDSAP384SHA384"]])
def test_revoked_key_matches_ldns_revoke(tmp_path, options):
    base = make(tmp_path, *options, "-f", "KSK")
    rid = int(ok("fulmar", "-R", base, cwd=tmp_path).stdout)
    (tmp_path / "ldns").mkdir()
    shutil.copy(tmp_path / (base + ".key"), tmp_path / "ldns")
    r = subprocess.run(["ldns-revoke", base + ".key"], cwd=tmp_path / "ldns",
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    theirs = record(tmp_path / "ldns" / (base + ".key"))

    started = int(time.time())
    r = ok("fulmar", base, cwd=tmp_path)
    new = base_name(r.stdout)
    assert new == revoked_name(base, rid)
    ours = record(tmp_path / (new + ".key"))
    original = record(tmp_path / (base + ".key"))
    assert ours.rdata == theirs.rdata
    assert ours.rdata.flags == original.rdata.flags + 128
    assert ours.rdata.key == original.rdata.key
    assert ours.key_id() == rid == int(new[-5:])
    t = times(tmp_path / new)
    assert started - 1 <= t["Revoke"] <= time.time() + 1
    assert {k: v for k, v in t.items() if k != "Revoke"} == times(tmp_path / base)
    # The old pair stays without -r.
    assert (tmp_path / (base + ".private")).exists()


def test_remove_old_files_and_directories(tmp_path):
    (tmp_path / "keys").mkdir()
    base = make(tmp_path, "-a", "ECDSAP256SHA256", "-f", "KSK", "-K", "keys")
    r = ok("fulmar", "-r", "keys/" + base + ".private", cwd=tmp_path)
    assert r.stdout.startswith("keys/K")
    assert sorted(p.name for p in (tmp_path / "keys").iterdir()) == \
        [r.stdout.strip()[5:] + ".key", r.stdout.strip()[5:] + ".private"]
    other = make(tmp_path, "-a", "ECDSAP256SHA256", "-f", "KSK")
    assert ok("fulmar", "./" + other, cwd=tmp_path).stdout.startswith("Kexample.+013+")
    zsk = make(tmp_path, "-a", "ECDSAP256SHA256", "-K", "keys")
    r = ok("fulmar", "-K", "keys", zsk, cwd=tmp_path)
    assert r.stderr == ("fulmar: warning: Key is not flagged as a KSK. Revoking a ZSK is legal, "
                        "but undefined.\n")
    assert r.stdout.startswith("keys/K")


def test_second_run_needs_force(tmp_path):
    base = make(tmp_path, "-a", "ECDSAP256SHA256", "-f", "KSK")
    new = base_name(ok("fulmar", base, cwd=tmp_path).stdout)
    r = run("fulmar", base, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == ("fulmar: fatal: Key file %s.key already exists; use -f to force "
                        "overwrite\n" % new)
    assert ok("fulmar", "-f", base, cwd=tmp_path).stdout.strip() == new
    r = run("fulmar", new, cwd=tmp_path)
    assert r.stderr.startswith("fulmar: fatal: Key %s is already revoked" % (
        "example/ECDSAP256SHA256/%d" % int(new[-5:])))


def test_another_key_under_the_revoked_name_is_kept(tmp_path):
    """Keys from other tools need not avoid our revoked ids: the files under
    the revoked name may be another key's, and -f must not replace them."""
    base = make(tmp_path, "-a", "ECDSAP256SHA256", "-f", "KSK")
    rid = int(ok("fulmar", "-R", base, cwd=tmp_path).stdout)
    target = revoked_name(base, rid)
    other = make(tmp_path, "-a", "ECDSAP256SHA256", "-f", "KSK", name="example.")
    for suffix in (".key", ".private"):
        shutil.copy(tmp_path / (other + suffix), tmp_path / (target + suffix))
    kept = {s: (tmp_path / (target + s)).read_bytes() for s in (".key", ".private")}
    for options in ([], ["-f"], ["-f", "-r"]):
        r = run("fulmar", *options, base, cwd=tmp_path)
        assert r.returncode == 1
        assert r.stdout == ""
        assert {s: (tmp_path / (target + s)).read_bytes() for s in kept} == kept
        assert (tmp_path / (base + ".key")).exists()
    assert "holds another key; it is not overwritten" in r.stderr

    # A private file alone under that name is refused the same way.
    (tmp_path / (target + ".key")).unlink()
    for options in ([], ["-f"]):
        r = run("fulmar", *options, base, cwd=tmp_path)
        assert r.returncode == 1
        assert "%s.private" % target in r.stderr
        assert (tmp_path / (target + ".private")).read_bytes() == kept[".private"]


def test_rsamd5_keeps_its_id(tmp_path):
    base = make(tmp_path, "-a", "RSAMD5", "-b", "1024", "-f", "KSK")
    assert int(ok("fulmar", "-R", base, cwd=tmp_path).stdout) == int(base[-5:])
    r = ok("fulmar", "-f", "-r", base, cwd=tmp_path)
    assert r.stdout.strip() == base
    assert record(tmp_path / (base + ".key")).rdata.flags == 257 + 128
    assert (tmp_path / (base + ".private")).exists()


def test_old_format_needs_force(tmp_path):
    base = make(tmp_path, "-C", "-a", "ECDSAP256SHA256", "-f", "KSK")
    r = run("fulmar", base, cwd=tmp_path)
    assert r.returncode == 1
    assert "has incompatible format version 1.2, use -f to force upgrade" in r.stderr
    started = int(time.time())
    new = base_name(ok("fulmar", "-f", base, cwd=tmp_path).stdout)
    assert private_fields(tmp_path / (new + ".private"))["Private-key-format"] == "v1.3"
    t = times(tmp_path / new)
    assert set(t) == {"Created", "Revoke"} and t["Created"] >= started - 1


USAGE = "Usage:\n    fulmar [options] keyfile\n\n"


@pytest.mark.parametrize("options,status,message", [
    ([], 255, USAGE),
    (["-h"], 255, USAGE),
    (["-Q", "K"], 255, "fulmar: invalid argument -Q\n" + USAGE),
    (["-f"], 1, "fulmar: fatal: The key file name was not specified\n"),
    (["A", "B"], 1, "fulmar: fatal: Extraneous arguments\n"),
    (["Kexample.+013+00001"], 1, "fulmar: fatal: Invalid keyfile name Kexample.+013+00001: "),
    (["-v", "q", "K"], 1, "fulmar: fatal: -v must be followed by a number\n"),
])
def test_refusals(tmp_path, options, status, message):
    r = run("fulmar", *options, cwd=tmp_path)
    assert r.returncode == status, r.stderr
    assert r.stderr.startswith(message), r.stderr
