"""Command line of kestrel-checkzone / kestrel-compilezone: modes, options,
messages and exit statuses."""
import os
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import BIN_DIR, binary

HERE = Path(__file__).resolve().parent
ZONE = HERE / "zones" / "valid" / "wildcard.db"

CHECK_USAGE = (
    "usage: {prog} [-djqvD] [-c class] [-f inputformat] [-F outputformat] "
    "[-t directory] [-w directory] [-k (ignore|warn|fail)] [-n (ignore|warn|fail)] "
    "[-m (ignore|warn|fail)] [-r (ignore|warn|fail)] "
    "[-i (full|full-sibling|local|local-sibling|none)] [-M (ignore|warn|fail)] "
    "[-S (ignore|warn|fail)] [-W (ignore|warn)] {out} zonename filename\n")


def usage(prog="kestrel-checkzone"):
    out = "-o filename" if prog == "kestrel-compilezone" else "[-o filename]"
    return CHECK_USAGE.format(prog=prog, out=out)


def run(args, cwd=None, name="kestrel-checkzone", path=None):
    exe = path or binary(name)
    return subprocess.run([exe] + args, cwd=cwd or ZONE.parent, capture_output=True,
                          text=True, timeout=60)


@pytest.fixture
def zonefile(tmp_path):
    f = tmp_path / "example.db"
    f.write_text(ZONE.read_text())
    return f


def test_check_mode_valid_zone():
    r = run(["example", ZONE.name])
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "zone example/IN: loaded serial 1\nOK\n", "")


@pytest.mark.parametrize("args", [[], ["example"], ["a", "b", "c"]])
def test_operand_count_gives_usage(args):
    r = run(args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage())


def test_help_invalid_letter_and_question_mark():
    r = run(["-h"])
    assert (r.returncode, r.stderr) == (1, usage())
    r = run(["-Z", "example", ZONE.name])
    assert (r.returncode, r.stderr) == (1, "kestrel-checkzone: invalid argument -Z\n" + usage())
    r = run(["-?"])
    assert (r.returncode, r.stderr) == (1, usage())


def test_version():
    r = run(["-v"])
    assert r.returncode == 0
    assert r.stdout.endswith("\n") and r.stdout.strip()


def test_compile_mode_needs_output_file():
    r = run(["example", ZONE.name], name="kestrel-compilezone")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "output file required, but not specified\n" + usage(
        "kestrel-compilezone")


def test_compile_to_stdout_moves_messages_to_stderr():
    r = run(["-o", "-", "example", ZONE.name], name="kestrel-compilezone")
    assert r.returncode == 0, r.stderr
    assert "IN SOA" in r.stdout and "OK" not in r.stdout
    assert "dump zone to" not in r.stdout + r.stderr
    assert r.stderr == "zone example/IN: loaded serial 1\nOK\n"


def test_check_mode_dump_to_file(tmp_path):
    out = tmp_path / "out.db"
    r = run(["-o", str(out), "example", ZONE.name])
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"zone example/IN: loaded serial 1\ndump zone to {out}...done\nOK\n"
    assert "IN SOA" in out.read_text()
    # -D alone dumps to standard output.
    r = run(["-D", "example", ZONE.name])
    assert r.returncode == 0 and "IN SOA" in r.stdout and r.stderr.endswith("OK\n")


def test_output_in_missing_directory(tmp_path):
    out = tmp_path / "nowhere" / "out.db"
    r = run(["-o", str(out), "example", ZONE.name], name="kestrel-compilezone")
    assert r.returncode == 1
    assert f'could not open output file "{out}" for writing\n' in r.stderr
    assert "OK" not in r.stdout + r.stderr
    assert not out.parent.exists()


@pytest.mark.parametrize("fmt,version", [("raw", 1), ("raw=1", 1), ("raw=0", 0),
                                         ("RAW", 1)])
def test_raw_versions(tmp_path, fmt, version):
    out = tmp_path / "z.raw"
    r = run(["-F", fmt, "-o", str(out), "example", ZONE.name], name="kestrel-compilezone")
    assert r.returncode == 0, r.stderr
    data = out.read_bytes()
    assert struct.unpack(">I", data[12:16])[0] == version
    back = tmp_path / "back.db"
    r = run(["-f", "raw", "-o", str(back), "example", str(out)], name="kestrel-compilezone")
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("args,message", [
    (["-F", "raw=2"], "unknown raw format version\n"),
    (["-F", "raw=x"], "unknown raw format version\n"),
    (["-F", "bogus"], "unknown file format: bogus\n"),
    (["-f", "bogus"], "unknown file format: bogus\n"),
    (["-s", "pretty"], "unknown or unsupported style: pretty\n"),
    (["-i", "most"], "invalid argument to -i: most\n"),
    (["-k", "x"], "invalid argument to -k: x\n"),
    (["-m", "x"], "invalid argument to -m: x\n"),
    (["-M", "x"], "invalid argument to -M: x\n"),
    (["-n", "x"], "invalid argument to -n: x\n"),
    (["-r", "x"], "invalid argument to -r: x\n"),
    (["-S", "x"], "invalid argument to -S: x\n"),
    (["-T", "fail"], "invalid argument to -T: fail\n"),
    (["-L", "12abc"], "source serial number must be numeric"),
    (["-w", "/nonexistent-dir"], None),
])
def test_option_errors(args, message):
    r = run(args + ["-o", "/dev/null", "example", ZONE.name], name="kestrel-compilezone")
    assert r.returncode == 1
    assert r.stdout == ""
    if message is None:
        assert r.stderr.startswith("kel_dir_chdir: /nonexistent-dir: ")
    else:
        assert r.stderr == message


def test_raw_input_with_version_warns(tmp_path):
    raw = tmp_path / "z.raw"
    assert run(["-F", "raw", "-o", str(raw), "example", ZONE.name],
               name="kestrel-compilezone").returncode == 0
    r = run(["-f", "raw=1", "example", str(raw)])
    assert r.returncode == 0
    assert r.stderr == "WARNING: input format raw, version ignored\n"
    assert r.stdout.endswith("OK\n")


@pytest.mark.parametrize("arg,serial", [("0x10", 16), ("16", 16), ("020", 16),
                                        ("4294967295", 4294967295)])
def test_source_serial_goes_into_the_raw_header(tmp_path, arg, serial):
    out = tmp_path / "z.raw"
    r = run(["-L", arg, "-F", "raw", "-o", str(out), "example", ZONE.name],
            name="kestrel-compilezone")
    assert r.returncode == 0, r.stderr
    flags, source = struct.unpack(">II", out.read_bytes()[24:32])
    assert flags & 2 and source == serial
    r = run(["-F", "raw", "-o", str(out), "example", ZONE.name], name="kestrel-compilezone")
    flags, source = struct.unpack(">II", out.read_bytes()[24:32])
    assert not flags & 2 and source == 0


def test_wildcard_option(tmp_path):
    zone = HERE / "zones" / "warned" / "nonterminal-wildcard.db"
    finding = "contains a non-terminal wildcard"
    assert finding in run(["example", zone.name], cwd=zone.parent).stdout
    assert finding in run(["-W", "sometimes", "example", zone.name], cwd=zone.parent).stdout
    assert finding not in run(["-W", "ignore", "example", zone.name], cwd=zone.parent).stdout


def test_program_name_decides_the_mode(tmp_path):
    real = BIN_DIR / "kestrel-checkzone"
    if not real.exists():
        pytest.skip("not built")
    for name, mode in [("lt-kestrel-checkzone", "check"), ("KESTREL-COMPILEZONE", "compile"),
                       ("lt-kestrel-compilezone", "compile"), ("zonething", "check")]:
        link = tmp_path / name
        link.symlink_to(real)
        r = run(["example", ZONE.name], path=str(link))
        if mode == "check":
            assert r.returncode == 0 and r.stdout.endswith("OK\n"), name
        else:
            assert r.returncode == 1, name
            assert r.stderr.startswith("output file required"), name
            assert f"usage: {name.removeprefix('lt-')} " in r.stderr


def test_compile_mode_is_stricter():
    zone = HERE / "zones" / "warned" / "bad-owner.db"
    assert run(["example", zone.name], cwd=zone.parent).returncode == 0
    r = run(["-o", "/dev/null", "example", zone.name], cwd=zone.parent,
            name="kestrel-compilezone")
    assert r.returncode == 1
    assert "bad owner name (check-names)" in r.stdout
    r = run(["-k", "warn", "-o", "/dev/null", "example", zone.name], cwd=zone.parent,
            name="kestrel-compilezone")
    assert r.returncode == 0


def test_integrity_modes():
    zone = HERE / "zones" / "invalid" / "missing-glue.db"
    for mode in ("full", "local", "full-sibling", "local-sibling"):
        assert run(["-i", mode, "example", zone.name], cwd=zone.parent).returncode == 1
    r = run(["-i", "none", "example", zone.name], cwd=zone.parent)
    assert r.returncode == 0 and "glue" not in r.stdout


def test_debug_lines(tmp_path):
    out = tmp_path / "o.db"
    r = run(["-d", "-o", str(out), "example", ZONE.name])
    assert r.returncode == 0
    assert r.stderr == (f'loading "example" from "{ZONE.name}" class "IN"\n'
                        f'dumping "example" to "{out}"\n')
    r = run(["-d", "-D", "example", ZONE.name])
    assert 'dumping "example"\n' in r.stderr


def test_class_and_chroot():
    r = run(["-c", "bogus", "example", ZONE.name])
    assert r.returncode == 1 and "OK" not in r.stdout
    assert r.stderr == "unknown class 'bogus'\n"
    r = run(["bad..name", ZONE.name])
    assert r.returncode == 1 and "OK" not in r.stdout
    assert r.stderr == "bad zone name 'bad..name': empty label\n"
    r = run(["-t", "/nonexistent-dir", "example", ZONE.name])
    assert r.returncode == 1
    assert r.stderr.startswith("kel_dir_chroot: /nonexistent-dir: ")


def test_journal_applied_only_with_j(tmp_path, zonefile):
    tool = BIN_DIR / "kel-journaltool"
    if not tool.exists():
        pytest.skip("kel-journaltool not built")
    tx = tmp_path / "tx.txt"
    soa = "example. 300 IN SOA ns.example. hostmaster.example. {} 3600 900 604800 300"
    tx.write_text("\n".join([
        "del " + soa.format(1), "add " + soa.format(2), "add new.example. 300 IN A 192.0.2.9",
        "---",
        "del " + soa.format(2), "add " + soa.format(3), "del new.example. 300 IN A 192.0.2.9",
        "add new.example. 300 IN TXT \"moved\""]) + "\n")
    subprocess.run([str(tool), "write", str(zonefile) + ".jnl", str(tx)], check=True)
    r = run(["example", zonefile.name], cwd=zonefile.parent)
    assert "loaded serial 1\n" in r.stdout
    r = run(["-j", "-D", "example", zonefile.name], cwd=zonefile.parent)
    assert r.returncode == 0, r.stderr
    assert "loaded serial 3\n" in r.stderr
    assert 'new.example.' in r.stdout and '"moved"' in r.stdout and "192.0.2.9" not in r.stdout
    # A journal that does not continue the zone's serial is refused.
    zonefile.write_text(zonefile.read_text().replace(" 1 3600", " 7 3600"))
    r = run(["-j", "example", zonefile.name], cwd=zonefile.parent)
    assert r.returncode == 1
    assert "could not be applied" in r.stdout


# (program, arguments, whether standard output is closed rather than full)
LOST_OUTPUT = [
    ("kestrel-checkzone", ["example", ZONE.name], False),
    ("kestrel-checkzone", ["example", ZONE.name], True),
    ("kestrel-compilezone", ["-o", "{out}", "example", ZONE.name], False),
    ("kestrel-checkzone", ["-D", "-o", "{out}", "example", ZONE.name], False),
]


@pytest.mark.parametrize("prog,args,closed", LOST_OUTPUT)
def test_a_report_that_cannot_be_written_fails(tmp_path, prog, args, closed):
    # A script reads the status: a lost "OK" is no checked zone.
    args = [a.replace("{out}", str(tmp_path / "out.db")) for a in args]
    with open("/dev/full", "wb") as full:
        r = subprocess.run([binary(prog)] + args, cwd=ZONE.parent, stdout=full,
                           stderr=subprocess.PIPE, text=True, timeout=60,
                           preexec_fn=(lambda: os.close(1)) if closed else None)
    assert r.returncode == 1
    assert r.stderr == f"{prog}: write error\n"


def test_quiet_check_writes_nothing_and_needs_no_output():
    r = subprocess.run([binary("kestrel-checkzone"), "-q", "example", ZONE.name],
                       cwd=ZONE.parent, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, timeout=60, preexec_fn=lambda: os.close(1))
    assert (r.returncode, r.stderr) == (0, "")
