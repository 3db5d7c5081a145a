"""avocet: the times it sets, removes and prints, read back from the files
and through keymgr."""
import os
import stat
import time
from pathlib import Path

import pytest

from keyfiles import base_name, keymgr_list, ok, private_fields, record, run, times

LABELS = ("Created", "Publish", "Activate", "Revoke", "Inactive", "Delete")


def make(cwd, *options):
    return base_name(ok("plover", "-a", "ECDSAP256SHA256", *options, "example.",
                        cwd=cwd).stdout)


def names(cwd, base, directory="."):
    return "%s/%s.key\n%s/%s.private\n" % (directory, base, directory, base)


def printed(stdout):
    return dict(line.split(": ", 1) for line in stdout.splitlines())


def test_set_print_and_keymgr_agree(tmp_path):
    base = make(tmp_path, "-G", "-f", "KSK")
    r = ok("avocet", "-P", "now+1d", "-A", "now+2d", "-R", "now+3d", "-I", "now+4d", "-D",
           "now+5d", base, cwd=tmp_path)
    assert r.stdout == names(tmp_path, base)
    assert r.stderr == ""
    t = times(tmp_path / base)
    now = t["Created"]  # plover's now; avocet's is a little later
    shown = printed(ok("avocet", "-u", "-p", "all", base, cwd=tmp_path).stdout)
    assert list(shown) == list(LABELS)
    assert {k: int(v) for k, v in shown.items()} == t
    for k, days in (("Publish", 1), ("Activate", 2), ("Revoke", 3), ("Inactive", 4),
                    ("Delete", 5)):
        assert t[k] - days * 86400 >= now
        assert t[k] - days * 86400 <= time.time() + 1
    listed = keymgr_list(tmp_path, base)[int(base[-5:])]
    assert (listed["publish"], listed["active"], listed["revoke"], listed["retire"],
            listed["remove"]) == (t["Publish"], t["Activate"], t["Revoke"], t["Inactive"],
                                  t["Delete"])


@pytest.mark.parametrize("text, seconds", [
    ("20380119031407", 2147483647),
    ("20380119031408", 2147483648),
    ("20400101000000", 2208988800),
    ("21060207062815", 4294967295),
])
def test_epoch_seconds_past_2038(tmp_path, text, seconds):
    base = make(tmp_path, "-G")
    ok("avocet", "-I", text, base, cwd=tmp_path)
    assert times(tmp_path / base)["Inactive"] == seconds
    r = ok("avocet", "-u", "-p", "I", base, cwd=tmp_path)
    assert r.stdout == f"Inactive: {seconds}\n"


def test_printing_alone_writes_nothing(tmp_path):
    base = make(tmp_path, "-G")
    # A key whose private file carries no times at all.
    private = tmp_path / (base + ".private")
    private.write_text("".join(line + "\n" for line in private.read_text().splitlines()
                               if not line.startswith("Created")))
    before = {p: p.stat().st_mtime_ns for p in tmp_path.iterdir()}
    r = ok("avocet", "-p", "all", base, cwd=tmp_path)
    assert r.stdout == "".join("%s: UNSET\n" % label for label in LABELS)
    assert {p: p.stat().st_mtime_ns for p in tmp_path.iterdir()} == before
    r = ok("avocet", "-p", "P A", "-A", "20300101", base, cwd=tmp_path)
    assert r.stdout.startswith("Publish: UNSET\nActivate: %s" % time.ctime(
        1893456000))
    r = run("avocet", "-p", "CPX", base, cwd=tmp_path)
    assert r.returncode == 255 and r.stderr.startswith("Usage:\n")


def test_local_time_text(tmp_path):
    base = make(tmp_path, "-P", "20300101", "-A", "20300101+1h")
    # Local time, as this process (with the same environment) sees it.
    r = ok("avocet", "-p", "PA", base, cwd=tmp_path)
    assert r.stdout == "Publish: %sActivate: %s" % (
        time.ctime(1893456000) + "\n", time.ctime(1893459600) + "\n")


def test_delete_before_inactive_warns_and_writes_both(tmp_path):
    warning = ("avocet: warning: Key is scheduled to be deleted before it is\n"
               "\tscheduled to be inactive.\n")
    base = make(tmp_path)
    r = ok("avocet", "-I", "+1w", "-D", "+1d", base, cwd=tmp_path)
    assert r.stderr == warning
    t = times(tmp_path / base)
    assert t["Inactive"] - t["Delete"] == 6 * 86400
    # Only -D, earlier than the key's Inactive; only -I, later than its Delete.
    assert ok("avocet", "-D", "+2d", base, cwd=tmp_path).stderr == warning
    assert ok("avocet", "-I", "+3w", base, cwd=tmp_path).stderr == warning
    other = make(tmp_path, "-I", "now+1w")
    assert ok("avocet", "-P", "now", other, cwd=tmp_path).stderr == ""


def test_unsetting_keeps_the_key_id(tmp_path):
    base = make(tmp_path)
    r = ok("avocet", "-A", "none", base, cwd=tmp_path)
    assert r.stdout == names(tmp_path, base)
    assert "Activate" not in times(tmp_path / base)
    assert "Publish" in times(tmp_path / base)


def test_revoke_warnings(tmp_path):
    zsk = make(tmp_path)
    r = ok("avocet", "-R", "now+1d", zsk, cwd=tmp_path)
    assert ("avocet: warning: Key example/ECDSAP256SHA256/%d is not flagged as a KSK, but -R "
            "was used.  Revoking a ZSK is legal, but undefined.\n" % int(zsk[-5:])) == r.stderr
    revoked = make(tmp_path, "-f", "KSK", "-f", "REVOKE")
    r = ok("avocet", "-R", "now+1d", revoked, cwd=tmp_path)
    assert "is already revoked; changing the revocation date will not affect this." in r.stderr
    r = ok("avocet", "-R", "none", revoked, cwd=tmp_path)
    assert "is already revoked; removing the revocation date will not affect this." in r.stderr
    assert "Revoke" not in times(tmp_path / revoked)


def old_format(cwd):
    base = base_name(ok("plover", "-C", "-a", "ECDSAP256SHA256", "example.", cwd=cwd).stdout)
    assert private_fields(Path(cwd) / (base + ".private"))["Private-key-format"] == "v1.2"
    return base


def test_force_upgrades_old_format(tmp_path):
    base = old_format(tmp_path)
    r = run("avocet", "-P", "now", base, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == ("avocet: fatal: Key example/ECDSAP256SHA256/%d has incompatible format "
                        "version 1.2, use -f to force upgrade to new version.\n" % int(base[-5:]))
    started = int(time.time())
    r = ok("avocet", "-f", base, cwd=tmp_path)
    assert r.stdout == names(tmp_path, base)
    assert private_fields(tmp_path / (base + ".private"))["Private-key-format"] == "v1.3"
    t = times(tmp_path / base)
    assert set(t) == {"Created", "Publish", "Activate"}
    assert t["Created"] == t["Publish"] == t["Activate"] >= started - 1


def test_force_keeps_a_stand_by_plan(tmp_path):
    """A current stand-by key: published now, to be activated later. -f
    used to activate it at once."""
    base = make(tmp_path, "-A", "now+30d", "-P", "now")
    before = times(tmp_path / base)
    r = ok("avocet", "-f", base, cwd=tmp_path)
    assert r.stdout == ""
    assert times(tmp_path / base) == before
    r = ok("avocet", "-f", "-I", "now+60d", base, cwd=tmp_path)
    after = times(tmp_path / base)
    assert after["Activate"] == before["Activate"] and after["Publish"] == before["Publish"]
    listed = keymgr_list(tmp_path, base)[int(base[-5:])]
    assert listed["active"] == before["Activate"] > time.time() + 29 * 86400


def test_successor(tmp_path):
    old = make(tmp_path, "-f", "KSK", "-I", "now+40d", "-D", "now+50d")
    new = make(tmp_path, "-f", "KSK", "-G")
    r = ok("avocet", "-S", old, new, cwd=tmp_path)
    assert r.stderr == ""
    o, n = times(tmp_path / old), times(tmp_path / new)
    assert n["Activate"] == o["Inactive"]
    assert n["Publish"] == o["Inactive"] - 30 * 86400
    r = ok("avocet", "-S", old, "-i", "0", new, cwd=tmp_path)
    n = times(tmp_path / new)
    assert n["Publish"] == n["Activate"] == o["Inactive"]
    r = run("avocet", "-S", old, "-P", "none", new, cwd=tmp_path)
    assert r.stderr == "avocet: fatal: -S and -P cannot be used together\n"
    zsk = make(tmp_path, "-G")
    r = run("avocet", "-S", old, zsk, cwd=tmp_path)
    assert r.stderr == "avocet: fatal: Key flags mismatch\n"
    other = base_name(ok("plover", "-a", "ECDSAP384SHA384", "-f", "KSK", "example.",
                         cwd=tmp_path).stdout)
    assert run("avocet", "-S", old, other, cwd=tmp_path).stderr == \
        "avocet: fatal: Key algorithm mismatch\n"
    lonely = make(tmp_path, "-f", "KSK", "-I", "now+40d")
    r = ok("avocet", "-S", lonely, new, cwd=tmp_path)
    assert r.stderr == ("avocet: warning: Predecessor has no removal date;\n\tit will remain in "
                        "the zone indefinitely after rollover.\n")
    soon = make(tmp_path, "-f", "KSK", "-I", "now+1d")
    r = run("avocet", "-S", soon, new, cwd=tmp_path)
    assert r.returncode == 1 and "Predecessor will become inactive before the" in r.stderr
    nodate = make(tmp_path, "-f", "KSK")
    r = run("avocet", "-S", nodate, new, cwd=tmp_path)
    assert r.stderr.startswith("avocet: fatal: Predecessor has no inactivation date.")


def test_directory_and_ttl(tmp_path):
    (tmp_path / "keys").mkdir()
    base = base_name(ok("plover", "-a", "ECDSAP256SHA256", "-K", "keys", "example.",
                        cwd=tmp_path).stdout)
    r = ok("avocet", "-K", "keys", "-L", "1h", base + ".key", cwd=tmp_path)
    assert r.stdout == names(tmp_path, base, "keys")
    assert record(tmp_path / "keys" / (base + ".key")).ttl == 3600
    r = ok("avocet", "-L", "none", "keys/" + base, cwd=tmp_path)
    assert r.stdout == names(tmp_path, base, "keys")
    assert record(tmp_path / "keys" / (base + ".key")).ttl is None


def test_key_records_stay_key_records(tmp_path):
    for options in (["-a", "HMAC-SHA256", "-b", "256", "-n", "HOST"],
                    ["-T", "KEY", "-n", "HOST", "-a", "ECDSAP256SHA256"]):
        base = base_name(ok("plover", *options, "host.example.", cwd=tmp_path).stdout)
        before = record(tmp_path / (base + ".key"))
        ok("avocet", "-I", "now+1d", base, cwd=tmp_path)
        after = record(tmp_path / (base + ".key"))
        assert after.rdtype == before.rdtype == 25
        assert after.rdata == before.rdata


USAGE = "Usage:\n    avocet [options] keyfile\n\n"


@pytest.mark.parametrize("options,status,message", [
    ([], 255, USAGE),
    (["-h"], 255, USAGE),
    (["-x", "K"], 255, "avocet: invalid argument -x\n" + USAGE),
    (["-P", "now"], 1, "avocet: fatal: The key file name was not specified\n"),
    (["A", "B"], 1, "avocet: fatal: Extraneous arguments\n"),
    (["-I", "now", "-I", "none", "K"], 1, "avocet: fatal: -I specified more than once\n"),
    (["-P", "now+100y", "K"], 1, "avocet: fatal: time value now+100y is out of range\n"),
    (["-v", "z", "K"], 1, "avocet: fatal: -v must be followed by a number\n"),
    (["Kexample.+013+00001"], 1, "avocet: fatal: Invalid keyfile Kexample.+013+00001: "),
    (["keys/"], 1, "avocet: fatal: cannot process filename keys/: "),
    (["-A", "now+1d", "-i", "2d", "K"], 1,
     "avocet: fatal: Time until activation is shorter than the\n\tprepublication interval.\n"),
])
def test_refusals(tmp_path, options, status, message):
    r = run("avocet", *options, cwd=tmp_path)
    assert r.returncode == status, r.stderr
    assert r.stderr.startswith(message), r.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="giving files to another owner needs root")
@pytest.mark.parametrize("before,after", [
    ((0o640, 0o644), (0o640, 0o644)),   # the daemon's group reads the secret
    ((0o600, 0o600), (0o600, 0o600)),   # a public half kept private stays so
    ((0o644, 0o640), (0o640, 0o640)),   # a secret is never left to others
], ids=["group reads", "private pair", "world-readable secret"])
def test_a_rewritten_key_keeps_its_owner_and_group(tmp_path, before, after):
    # Keys owned by the daemon's user and rewritten by root must stay the
    # daemon's: a key it can no longer read stops its signing.
    base = make(tmp_path)
    files = [tmp_path / (base + ".private"), tmp_path / (base + ".key")]
    for f, mode in zip(files, before):
        os.chown(f, 4321, 4322)
        os.chmod(f, mode)
    ok("avocet", "-I", "now+4d", base, cwd=tmp_path)
    assert "Inactive" in times(tmp_path / base)
    for f, mode in zip(files, after):
        st = f.stat()
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4321, 4322, mode), f.name
