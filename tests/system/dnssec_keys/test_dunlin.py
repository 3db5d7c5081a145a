"""dunlin: imported keys are the input DNSKEY records, marked external, and
never replace a key whose private part is held here."""
import os
import stat

import pytest

from keyfiles import base_name, ok, private_fields, record, run, times


def make(cwd, *options):
    return base_name(ok("plover", "-a", "ECDSAP256SHA256", *options, "example.",
                        cwd=cwd).stdout)


def imported(cwd, stdout, directory="."):
    lines = stdout.splitlines()
    assert len(lines) % 2 == 0
    bases = []
    for pub, priv in zip(lines[::2], lines[1::2]):
        assert pub.endswith(".key") and priv == pub[:-4] + ".private"
        assert os.path.dirname(pub) == (directory if directory != "." else "")
        bases.append(pub[:-4])
    return bases


def test_key_file_import(tmp_path):
    base = make(tmp_path, "-f", "KSK")
    (tmp_path / "imp").mkdir()
    r = ok("dunlin", "-K", "imp", base + ".key", cwd=tmp_path)
    [new] = imported(tmp_path, r.stdout, "imp")
    assert new == "imp/" + base
    ours, theirs = record(tmp_path / (new + ".key")), record(tmp_path / (base + ".key"))
    assert ours.rdata.to_wire() == theirs.rdata.to_wire()
    fields = private_fields(tmp_path / (new + ".private"))
    assert set(fields) == {"Private-key-format", "Algorithm", "External"}
    assert stat.S_IMODE(os.stat(tmp_path / (new + ".private")).st_mode) == 0o600
    # In the working directory without -K (the local pair is elsewhere).
    r = ok("dunlin", "../" + base + ".key", cwd=tmp_path / "imp")
    assert imported(tmp_path, r.stdout) == [base]
    # Importing the same external key again rewrites it.
    r = ok("dunlin", "-K", "imp", "-L", "1h", base, cwd=tmp_path)
    assert record(tmp_path / (new + ".key")).ttl == 3600


def test_times_and_ttl(tmp_path):
    base = make(tmp_path)
    (tmp_path / "imp").mkdir()
    ok("dunlin", "-K", "imp", "-P", "+1d", "-D", "now+1w", "-L", "300", base, cwd=tmp_path)
    t = times(tmp_path / "imp" / base)
    assert set(t) == {"Publish", "Delete"}
    assert t["Delete"] - t["Publish"] == 6 * 86400
    assert record(tmp_path / "imp" / (base + ".key")).ttl == 300


def test_zone_file_without_ttls(tmp_path):
    bases = [make(tmp_path, *o) for o in (["-f", "KSK"], [], ["-f", "KSK", "-f", "REVOKE"])]
    records = "".join(line.replace(" IN ", " ") + "\n" for b in bases
                      for line in (tmp_path / (b + ".key")).read_text().splitlines()
                      if not line.startswith(";"))
    (tmp_path / "imp").mkdir()
    (tmp_path / "example.").write_text(records)
    r = ok("dunlin", "-K", "imp", "-f", "example.", cwd=tmp_path)
    got = imported(tmp_path, r.stdout, "imp")
    assert sorted(got) == sorted("imp/" + b for b in bases)
    for b in bases:
        assert record(tmp_path / "imp" / (b + ".key")).rdata == record(tmp_path / (b + ".key")).rdata
    # From standard input, with the owner named.
    (tmp_path / "imp2").mkdir()
    r = ok("dunlin", "-K", "imp2", "-f", "-", "example.", cwd=tmp_path, input=records)
    assert len(imported(tmp_path, r.stdout, "imp2")) == 3


def test_local_keys_and_unreadable_files_are_never_replaced(tmp_path):
    base = make(tmp_path)
    (tmp_path / "src").mkdir()
    pub = (tmp_path / (base + ".key")).read_text()
    (tmp_path / "src" / (base + ".key")).write_text(pub)
    cases = [
        # (what sits under the key's name, the message)
        ({".key": pub, ".private": None}, "Private key already exists in %s.private"),
        ({".key": pub, ".private": "junk\n"}, "Private key already exists in %s.private"),
        ({".key": pub, ".private": "Private-key-format: v1.3\nAlgorithm: 8 (RSASHA256)\n"},
         "Private key already exists in %s.private"),
        ({".private": "Private-key-format: v1.3\nAlgorithm: 13 (ECDSAP256SHA256)\nExternal:\n"},
         "Private key already exists in %s.private"),
        ({".key": pub}, "Public key already exists in %s.key"),
    ]
    original = (tmp_path / (base + ".private")).read_text()
    for files, message in cases:
        for suffix in (".key", ".private"):
            path = tmp_path / (base + suffix)
            if path.exists():
                path.unlink()
        for suffix, text in files.items():
            (tmp_path / (base + suffix)).write_text(original if text is None else text)
        before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
        r = run("dunlin", "src/" + base + ".key", cwd=tmp_path)
        assert r.returncode == 1, files
        assert r.stderr == "dunlin: fatal: " + message % base + "\n"
        assert r.stdout == ""
        assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


USAGE = "Usage:\n    dunlin options [-K dir] keyfile\n\n"


@pytest.mark.parametrize("options,status,message", [
    ([], 255, USAGE),
    (["-h"], 255, USAGE),
    (["-Z", "K"], 255, "dunlin: invalid argument -Z\n" + USAGE),
    (["-L", "1h"], 1, "dunlin: fatal: the key file name was not specified\n"),
    (["A", "B"], 1, "dunlin: fatal: extraneous arguments\n"),
    (["-K", "", "K"], 1, "dunlin: fatal: directory must be non-empty string\n"),
    (["-P", "none", "K"], 1, "dunlin: fatal: time value none is invalid\n"),
    (["-D", "now", "-D", "now", "K"], 1, "dunlin: fatal: -D specified more than once\n"),
    (["-P", "now+100y", "K"], 1, "dunlin: fatal: time value now+100y is out of range\n"),
    (["Kexample.+013+00001"], 1, "dunlin: fatal: invalid keyfile name Kexample.+013+00001: "),
    (["-f", "absent", "example."], 1, "dunlin: fatal: can't load absent: "),
])
def test_refusals(tmp_path, options, status, message):
    r = run("dunlin", *options, cwd=tmp_path)
    assert r.returncode == status, r.stderr
    assert r.stderr.startswith(message), r.stderr
    assert list(tmp_path.iterdir()) == []
