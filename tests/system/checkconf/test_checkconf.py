"""kestrel-checkconf over a corpus of configurations, its options and -z.

Good configurations exit 0 and print a text that parses again to the same
print; bad ones exit 1 with a message naming the file and line given in
their first line ("# expect: LINE: text").
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import binary

HERE = Path(__file__).resolve().parent
GOOD = HERE / "configs" / "good"
BAD = HERE / "configs" / "bad"


def run(args, cwd, **kw):
    return subprocess.run([binary("kestrel-checkconf")] + args, cwd=cwd,
                          capture_output=True, text=True, timeout=60, **kw)


def copy_good(tmp_path):
    for f in GOOD.iterdir():
        shutil.copy(f, tmp_path / f.name)
    return tmp_path


GOOD_FILES = sorted(p.name for p in GOOD.glob("*.conf"))
BAD_FILES = sorted(p.name for p in BAD.glob("*.conf"))


@pytest.mark.parametrize("name", GOOD_FILES)
def test_good_config_passes_and_prints_stably(tmp_path, name):
    d = copy_good(tmp_path)
    r = run([name], d)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "error" not in r.stdout.lower()

    first = run(["-p", name], d)
    assert first.returncode == 0
    # Warnings share standard output with the print: keep the print only.
    text = "".join(l for l in first.stdout.splitlines(True)
                   if not l.startswith(name + ":"))
    (d / "printed.conf").write_text(text)
    second = run(["-p", "printed.conf"], d)
    assert second.returncode == 0, second.stdout
    again = "".join(l for l in second.stdout.splitlines(True)
                    if not l.startswith("printed.conf:"))
    assert again == text


@pytest.mark.parametrize("name", BAD_FILES)
def test_bad_config_fails_naming_file_and_line(name):
    first = (BAD / name).read_text().splitlines()[0]
    m = re.match(r"# expect: (\d+): ?(.*)$", first)
    assert m, f"{name} has no expectation line"
    line, text = m.group(1), m.group(2)
    r = run([name], BAD)
    assert r.returncode == 1, r.stdout + r.stderr
    out = r.stdout + r.stderr
    wanted = f"{name}:{line}: "
    hits = [l for l in out.splitlines() if l.startswith(wanted)]
    assert hits, f"no message at {wanted} in:\n{out}"
    assert any(text in l for l in hits), f"'{text}' not in:\n{out}"


def test_print_hides_secrets_with_x(tmp_path):
    d = copy_good(tmp_path)
    plain = run(["-p", "all-statements.conf"], d)
    hidden = run(["-p", "-x", "all-statements.conf"], d)
    assert plain.returncode == 0 and hidden.returncode == 0
    assert "c2VjcmV0c2VjcmV0c2VjcmV0" in plain.stdout
    assert "c2VjcmV0c2VjcmV0c2VjcmV0" not in hidden.stdout
    assert "bPw34WtVCWk7KKDo0Z0hfw==" not in hidden.stdout
    assert '"*****"' in hidden.stdout


def test_x_without_p(tmp_path):
    r = run(["-x", "x.conf"], tmp_path)
    assert r.returncode == 1
    assert r.stderr == "kestrel-checkconf: -x cannot be used without -p\n"


USAGE = "usage: kestrel-checkconf [-h] [-j] [-p] [-v] [-z] [-t directory] [kestrel.conf]\n"


@pytest.mark.parametrize("args,prefix", [
    (["a.conf", "b.conf"], ""),
    (["-h"], ""),
    (["-?"], ""),
    (["-q"], "kestrel-checkconf: invalid argument -q\n"),
])
def test_usage(tmp_path, args, prefix):
    r = run(args, tmp_path)
    assert r.returncode == 1
    assert r.stderr == prefix + USAGE
    assert r.stdout == ""


def test_version():
    r = run(["-v"], "/")
    assert r.returncode == 0
    assert r.stdout.endswith("\n") and r.stdout.strip()


def test_empty_operand_checks_the_default_file(tmp_path):
    r = run([""], tmp_path)
    assert r.returncode == 1
    assert "/usr/local/etc/kestrel.conf" in r.stdout + r.stderr


def test_print_nothing_when_check_fails():
    r = run(["-p", "undefined-acl.conf"], BAD)
    assert r.returncode == 1
    assert "options {" not in r.stdout


def test_chroot_failure(tmp_path):
    r = run(["-t", str(tmp_path / "missing"), "x.conf"], tmp_path)
    assert r.returncode == 1
    assert r.stderr.startswith("kel_dir_chroot: ")


def test_directory_is_followed_for_relative_names(tmp_path):
    sub = tmp_path / "data"
    sub.mkdir()
    shutil.copy(GOOD / "example.db", sub / "example.db")
    (tmp_path / "k.conf").write_text(
        'options {\n\tdirectory "data";\n};\n'
        'zone "example" {\n\ttype master;\n\tfile "example.db";\n};\n')
    r = run(["-z", "k.conf"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


# ---------------------------------------------------------------- -z

ZONE = """$TTL 300
@\tIN SOA ns1 hostmaster 1 3600 900 604800 300
\tIN NS ns1
\tIN MX 10 mail
ns1\tIN A 192.0.2.1
mail\tIN CNAME ns1
"""


def zone_setup(tmp_path, options="", zoneopts="", views=False):
    (tmp_path / "z.db").write_text(ZONE)
    zone = f'zone "example" {{\n\ttype master;\n\tfile "z.db";\n{zoneopts}}};\n'
    text = f"options {{\n{options}}};\n" if options else ""
    if views:
        text += f'view "v1" {{\n{zone}}};\n'
    else:
        text += zone
    (tmp_path / "z.conf").write_text(text)


def test_z_mx_cname_warns_by_default(tmp_path):
    zone_setup(tmp_path)
    r = run(["-z", "z.conf"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "CNAME" in r.stdout + r.stderr


def test_z_mx_cname_fail_in_options(tmp_path):
    zone_setup(tmp_path, options="\tcheck-mx-cname fail;\n")
    r = run(["-z", "z.conf"], tmp_path)
    assert r.returncode == 1
    assert re.search(r"^_default/example/IN: ", r.stderr, re.M), r.stderr


def test_z_failure_names_the_view_and_class(tmp_path):
    zone_setup(tmp_path, options="\tcheck-mx-cname fail;\n", views=True)
    r = run(["-z", "z.conf"], tmp_path)
    assert r.returncode == 1
    assert re.search(r"^v1/example/IN: ", r.stderr, re.M), r.stderr


def test_z_zone_check_names_overrides_options(tmp_path):
    (tmp_path / "n.db").write_text(
        "$TTL 300\n@ IN SOA ns1 hostmaster 1 3600 900 604800 300\n"
        "\tIN NS ns1\nns1 IN A 192.0.2.1\nbad_name IN A 192.0.2.2\n")
    base = ('options {\n\tcheck-names master fail;\n};\n'
            'zone "example" {\n\ttype master;\n\tfile "n.db";\n%s};\n'
            'zone "other.example" {\n\ttype master;\n\tfile "n.db";\n};\n')
    (tmp_path / "n.conf").write_text(base % "\tcheck-names ignore;\n")
    r = run(["-z", "n.conf"], tmp_path)
    # The zone with "ignore" loads; the other still fails.
    assert r.returncode == 1
    assert "_default/other.example/IN: " in r.stderr
    assert "_default/example/IN: " not in r.stderr


def test_z_missing_zone_file(tmp_path):
    (tmp_path / "m.conf").write_text(
        'zone "example" {\n\ttype master;\n\tfile "nothere.db";\n};\n')
    r = run(["-z", "m.conf"], tmp_path)
    assert r.returncode == 1
    assert "_default/example/IN: " in r.stderr
    # Without -z only the configuration is checked.
    assert run(["m.conf"], tmp_path).returncode == 0


def test_z_every_zone_is_tried(tmp_path):
    (tmp_path / "ok.db").write_text(ZONE.replace("CNAME ns1", "A 192.0.2.9"))
    (tmp_path / "e.conf").write_text(
        'zone "a.example" {\n\ttype master;\n\tfile "missing.db";\n};\n'
        'zone "b.example" {\n\ttype master;\n\tfile "missing2.db";\n};\n'
        'zone "c.example" {\n\ttype master;\n\tfile "ok.db";\n};\n')
    r = run(["-z", "e.conf"], tmp_path)
    assert r.returncode == 1
    assert "_default/a.example/IN: " in r.stderr
    assert "_default/b.example/IN: " in r.stderr
    assert "c.example/IN" not in r.stderr



def test_z_report_that_cannot_be_written_fails(tmp_path):
    # The loaded serials are the report: lost, the check is not done.
    (tmp_path / "ok.db").write_text(ZONE.replace("CNAME ns1", "A 192.0.2.9"))
    (tmp_path / "o.conf").write_text('zone "c.example" {\n\ttype master;\n\tfile "ok.db";\n};\n')
    with open("/dev/full", "w") as full:
        r = subprocess.run([binary("kestrel-checkconf"), "-z", "o.conf"], cwd=tmp_path,
                           stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (1, "kestrel-checkconf: write error\n")


# A hints file as operators write them: no SOA, root NS and their addresses.
HINTS = """; root servers of a test hierarchy
.\t\t3600000\tNS\tns1.hints.test.
.\t\t3600000\tNS\tns2.hints.test.
ns1.hints.test.\t3600000\tA\t192.0.2.1
ns1.hints.test.\t3600000\tAAAA\t2001:db8::1
ns2.hints.test.\t3600000\tA\t192.0.2.2
"""


@pytest.mark.parametrize("hints,vclass,ok", [
    (HINTS, None, True),
    (HINTS, "IN", True),
    (None, None, False),                                 # file not there
    ("ns1.hints.test.\t3600000\tA\t192.0.2.1\n", None, False),  # no root NS
    ("net.\t3600000\tNS\tns1.hints.test.\n", None, False),      # NS below the root only
    (". 3600000 NS\n", None, False),                     # a failing read
    (HINTS, "CH", False),                                # IN hints in a CH view
], ids=["good", "good-in-view", "missing", "no-root-ns", "ns-below-root", "syntax",
        "class-ch"])
def test_z_hint_zone_is_read_as_root_hints(tmp_path, hints, vclass, ok):
    if hints is not None:
        (tmp_path / "root.hints").write_text(hints)
    zone = 'zone "." {\n\ttype hint;\n\tfile "root.hints";\n};\n'
    if vclass is not None:
        zone = f'view "v" {vclass} {{\n{zone}}};\n'
    (tmp_path / "h.conf").write_text(zone)
    # Without -z only the configuration is checked.
    r = run(["h.conf"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    r = run(["-z", "h.conf"], tmp_path)
    assert r.returncode == (0 if ok else 1), r.stdout + r.stderr
    # A hint zone that fails gets no view/zone/class line of its own.
    assert "/./" not in r.stderr, r.stderr


def test_z_failing_hint_zone_does_not_stop_the_others(tmp_path):
    (tmp_path / "ok.db").write_text(ZONE.replace("CNAME ns1", "A 192.0.2.9"))
    (tmp_path / "root.hints").write_text(HINTS)
    (tmp_path / "v.conf").write_text(
        'view "in" {\n'
        '\tzone "." {\n\t\ttype hint;\n\t\tfile "nothere.hints";\n\t};\n'
        '\tzone "a.example" {\n\t\ttype master;\n\t\tfile "missing.db";\n\t};\n'
        '};\n'
        'view "good" {\n'
        '\tzone "." {\n\t\ttype hint;\n\t\tfile "root.hints";\n\t};\n'
        '\tzone "c.example" {\n\t\ttype master;\n\t\tfile "ok.db";\n\t};\n'
        '};\n')
    r = run(["-z", "v.conf"], tmp_path)
    assert r.returncode == 1
    assert "in/a.example/IN: " in r.stderr
    assert "good/" not in r.stderr
