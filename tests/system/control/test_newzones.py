"""Zones added and deleted at run time with kctl addzone/delzone, and the
view's new-zone file that keeps them across restarts."""
import os
import re
import subprocess

import pytest

from conftest import free_port
from ctlutil import Daemon, inet_channel, kctl, soa_serial, write_conf, zone_text


STATIC_ZONE = 'zone "static.example" { type master; file "static.db"; };\n'


def start_daemon(program, tmp_path, options="  allow-new-zones yes;\n", statements=STATIC_ZONE):
    keyfile, _, _, ctl_port, controls = inet_channel(tmp_path)
    dns_port = free_port()
    (tmp_path / "static.db").write_text(zone_text(5))
    conf = write_conf(tmp_path, dns_port, controls, statements, options=options)
    d = Daemon(program, tmp_path, conf)
    d.keyfile, d.dns_port, d.ctl_port, d.conf, d.program = keyfile, dns_port, ctl_port, conf, program
    return d


def ctl(d, *args):
    return kctl(args, keyfile=d.keyfile, port=d.ctl_port)


def newzone_file(d):
    files = [p for p in d.dir.iterdir() if p.name.endswith(".newzones")]
    assert len(files) == 1, [p.name for p in d.dir.iterdir()]
    return files[0]


@pytest.fixture
def daemon(program, tmp_path):
    return start_daemon(program, tmp_path)


def add(d, name, body, serial=7):
    fname = f"z{abs(hash(name)) % 100000}.db"
    (d.dir / fname).write_text(zone_text(serial))
    return ctl(d, "addzone", name, "{", "type", "master;", "file", f'"{fname}";', *body, "};")


def test_addzone_serves_and_survives_a_restart(daemon):
    r = add(daemon, "added.example", [])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert soa_serial(daemon.dns_port, "added.example") == 7
    text = newzone_file(daemon).read_text()
    assert text.startswith("# New zone file for view: _default\n")
    assert 'zone "added.example" {' in text
    daemon.proc.stop()
    again = Daemon(daemon.program, daemon.dir, daemon.conf)
    assert soa_serial(daemon.dns_port, "added.example") == 7
    again.wait_log("loading additional zones for view '_default'")


@pytest.mark.parametrize("name", ['brace{name.example', 'quo\\"te.example'])
def test_names_with_braces_and_quotes_round_trip(daemon, name):
    # Such names are no host names: the zone's data is let through.
    r = add(daemon, f'"{name}"', ["check-names", "ignore;", "allow-query", "{", "any;", "};"])
    assert r.returncode == 0, r.stderr
    assert ctl(daemon, "reload").returncode == 0
    # The whole file still parses, and a second zone after it too.
    r = add(daemon, "after.example", [])
    assert r.returncode == 0, r.stderr
    assert soa_serial(daemon.dns_port, "after.example") == 7
    checked = subprocess.run(["kdig", "@127.0.0.1", "-p", str(daemon.dns_port), "+short",
                              "after.example", "SOA"], capture_output=True, text=True, timeout=30)
    assert checked.stdout.strip()


def test_options_cannot_leak_out_of_an_entry(daemon):
    # Text after the option block is not carried into the file.
    (daemon.dir / "leak.db").write_text(zone_text(3))
    r = ctl(daemon, "addzone", "leak.example", "{", "type", "master;", "file", '"leak.db";',
            "};", "zone", '"evil.example"', "{", "type", "master;", "};")
    assert r.returncode == 1
    assert "evil" not in (newzone_file(daemon).read_text()
                          if any(p.name.endswith(".newzones") for p in daemon.dir.iterdir())
                          else "")


def test_long_option_block_round_trips(daemon):
    acl = ["allow-query", "{", "127.0.0.1;"] + [f"10.{i // 250}.{i % 250}.0/24;" for i in range(120)] + ["};"]
    r = add(daemon, "long.example", acl)
    assert r.returncode == 0, r.stderr
    daemon.proc.stop()
    Daemon(daemon.program, daemon.dir, daemon.conf)
    assert soa_serial(daemon.dns_port, "long.example") == 7


@pytest.mark.parametrize("args,err", [
    (["addzone", "static.example", "{", "type", "master;", "file", '"static.db";', "};"],
     "already exists"),
    (["addzone", "nofile.example", "{", "type", "master;", "};"], "failure"),
    (["addzone", "x.example", "{", "type", "master;", "file", '"x.db";', "};"], "file not found"),
    (["addzone", "v.example", "IN", "noview", "{", "type", "master;", "};"], "not found"),
    (["delzone", "static.example"], "permission denied"),
    (["delzone", "nosuch.example"], "not found"),
])
def test_addzone_and_delzone_refusals(daemon, args, err):
    r = ctl(daemon, *args)
    assert (r.returncode, r.stderr) == (1, f"kctl: '{args[0]}' failed: {err}\n")


def test_addzone_needs_allow_new_zones(program, tmp_path):
    d = start_daemon(program, tmp_path, options="")
    r = add(d, "added.example", [])
    assert (r.returncode, r.stderr) == (1, "kctl: 'addzone' failed: permission denied\n")


def test_failed_load_reverts_and_leaves_no_entry(daemon):
    (daemon.dir / "bad.db").write_text("this is not a zone\n")
    r = ctl(daemon, "addzone", "bad.example", "{", "type", "master;", "file", '"bad.db";', "};")
    assert r.returncode == 1
    daemon.wait_log("addzone failed; reverting.")
    assert soa_serial(daemon.dns_port, "bad.example") is None
    r = add(daemon, "bad.example", [])
    assert r.returncode == 0, r.stderr


def test_delzone_removes_only_its_entry(daemon):
    for n in ("one.example", "example", "three.example"):
        assert add(daemon, n, []).returncode == 0
    r = ctl(daemon, "delzone", "example")
    assert (r.returncode, r.stderr) == (0, "")
    assert soa_serial(daemon.dns_port, "example") is None
    text = newzone_file(daemon).read_text()
    assert 'zone "one.example"' in text and 'zone "three.example"' in text
    assert 'zone "example"' not in text
    daemon.proc.stop()
    Daemon(daemon.program, daemon.dir, daemon.conf)
    assert soa_serial(daemon.dns_port, "one.example") == 7
    assert soa_serial(daemon.dns_port, "example") is None


def test_delzone_on_a_full_disk_keeps_the_old_file(program, tmp_path):
    mnt = tmp_path / "small"
    mnt.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mnt)]).returncode:
        pytest.fail("cannot mount a tmpfs (the test needs root)")
    try:
        keyfile, _, _, ctl_port, controls = inet_channel(tmp_path)
        dns_port = free_port()
        conf = write_conf(mnt, dns_port, controls, options="  allow-new-zones yes;\n")
        d = Daemon(program, tmp_path, conf)
        d.keyfile, d.ctl_port, d.dir = keyfile, ctl_port, mnt
        for n in ("a.example", "b.example"):
            assert add(d, n, []).returncode == 0
        nzf = newzone_file(d)
        before = nzf.read_bytes()
        fd = os.open(mnt / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"x" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        r = ctl(d, "delzone", "a.example")
        assert (r.returncode, r.stderr) == (1, "kctl: 'delzone' failed: ran out of space\n")
        assert nzf.read_bytes() == before
        assert soa_serial(dns_port, "a.example") == 7
        assert [p.name for p in mnt.iterdir() if ".tmp-" in p.name] == []
        d.wait_log("could not write new zone file")
        d.proc.stop()
    finally:
        subprocess.run(["umount", "-l", str(mnt)])


def test_a_new_zone_file_that_does_not_parse_is_reported_and_kept(daemon):
    assert add(daemon, "kept.example", []).returncode == 0
    nzf = newzone_file(daemon)
    broken = nzf.read_text() + 'zone "half.example" { type master;\n'
    nzf.write_text(broken)
    assert ctl(daemon, "reload").returncode == 0
    daemon.wait_log(f"new zone file '{nzf.name}' of view '_default' does not parse")
    # Rewriting it from what parsed would lose its zones: nothing is added.
    r = add(daemon, "more.example", [])
    assert r.returncode == 1
    assert nzf.read_text() == broken


def zone_count(d):
    out = ctl(d, "status").stdout
    return int(re.search(r"^number of zones: (\d+)$", out, re.M).group(1))


def zone_body(*options):
    return ["{", "type", "master;", "file", '"z.db";', *options, "};"]


# What the configuration checker (or the parser) finds in an added zone
# comes back to kctl, and nothing of the zone is left behind.
@pytest.mark.parametrize("args,err,message", [
    (["nofile.example", "{", "type", "master;", "};"], "failure",
     "addzone:1: zone 'nofile.example': missing 'file' entry"),
    (["slave.example", "{", "type", "slave;", "masters", "{", "nosuch;", "};", "};"], "failure",
     "addzone:1: masters list 'nosuch' not defined"),
    (["acl.example", *zone_body("allow-query", "{", "nosuch;", "};")], "failure",
     "addzone:1: undefined ACL 'nosuch'"),
    (["key.example", *zone_body("allow-transfer", "{", "key", "nosuch;", "};")], "failure",
     "addzone:1: undefined key 'nosuch'"),
    (["port.example", *zone_body("also-notify", "port", "70000", "{", "127.0.0.1;", "};")],
     "failure", "addzone:1: port 70000 out of range"),
    (["opt.example", *zone_body("bogus-option", "yes;")], "failure",
     "addzone:1: unknown option 'bogus-option'"),
    # A name that is no name is refused by its own reason before any check.
    (['"bad..example"', *zone_body()], "empty label", None),
])
def test_checker_refusals_explain_themselves(daemon, args, err, message):
    (daemon.dir / "z.db").write_text(zone_text(3))
    zones = zone_count(daemon)
    r = ctl(daemon, "addzone", *args)
    assert (r.returncode, r.stderr) == (1, f"kctl: 'addzone' failed: {err}\n")
    if message is None:
        assert r.stdout == ""
    else:
        assert r.stdout.splitlines()[0].startswith(message), r.stdout
        daemon.wait_log(message)
    assert zone_count(daemon) == zones
    assert not any(p.name.endswith(".newzones") for p in daemon.dir.iterdir())
    name = args[0].strip('"')
    assert soa_serial(daemon.dns_port, name) is None
    # The refusal took nothing with it: a sound zone is added after it.
    assert add(daemon, "sound.example", []).returncode == 0


def test_many_problems_fit_the_reply_by_whole_lines(daemon):
    # The command is near the frame's size and the reply carries it back:
    # the answer is cut by whole lines, and the result still arrives.
    names = [f"undefined-acl-{i:03d};" for i in range(80)]
    r = ctl(daemon, "addzone", "many.example", *zone_body("allow-query", "{", *names, "};"))
    assert (r.returncode, r.stderr) == (1, "kctl: 'addzone' failed: failure\n")
    lines = r.stdout.splitlines()
    assert lines and lines[-1] in ("(more in the server's log)", "(cut to fit the reply)"), lines
    assert len(lines) < 80
    for i, line in enumerate(lines[:-1]):
        assert line == f"addzone:1: undefined ACL 'undefined-acl-{i:03d}'"
    daemon.wait_log("undefined ACL 'undefined-acl-079'")
    # A short command gets as many lines as its reply holds.
    r = ctl(daemon, "addzone", "few.example",
            *zone_body("allow-query", "{", *[f"u{i:02d};" for i in range(60)], "};"))
    lines = r.stdout.splitlines()
    assert lines[-1] == "(more in the server's log)", lines
    assert 20 < len(lines) < 60
    assert lines[:2] == ["addzone:1: undefined ACL 'u00'", "addzone:1: undefined ACL 'u01'"]


def test_zone_of_a_view_may_use_the_views_own_key(program, tmp_path):
    view = ('view "inside" {\n  match-clients { any; };\n  allow-new-zones yes;\n'
            '  key "inner" { algorithm hmac-sha256; secret "c2VjcmV0c2VjcmV0"; };\n};\n')
    d = start_daemon(program, tmp_path, options="", statements=view)
    (tmp_path / "z.db").write_text(zone_text(9))
    body = zone_body("allow-transfer", "{", "key", "inner;", "};")
    r = ctl(d, "addzone", "viewkey.example", "IN", "inside", *body)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert soa_serial(d.dns_port, "viewkey.example") == 9
    # A key of the top level serves every view.
    r = ctl(d, "addzone", "other.example", "IN", "inside",
            *zone_body("allow-transfer", "{", "key", '"kctl-key";', "};"))
    assert r.returncode == 0, r.stdout
    d.proc.stop()
    Daemon(program, tmp_path, d.conf)
    assert soa_serial(d.dns_port, "viewkey.example") == 9


def test_deleted_and_reverted_zones_leave_the_zone_manager(daemon):
    zones = zone_count(daemon)
    assert add(daemon, "counted.example", []).returncode == 0
    assert zone_count(daemon) == zones + 1
    assert ctl(daemon, "delzone", "counted.example").returncode == 0
    assert zone_count(daemon) == zones
    (daemon.dir / "broken.db").write_text("not a zone\n")
    r = ctl(daemon, "addzone", "broken.example", "{", "type", "master;", "file", '"broken.db";',
            "};")
    assert r.returncode == 1
    assert zone_count(daemon) == zones


def test_many_added_and_some_deleted_survive_reloads_and_restarts(daemon):
    names = [f"n{i:02d}.example" for i in range(24)]
    for n in names[:12]:
        assert add(daemon, n, []).returncode == 0
    # The entries kept from the commands and those read back at a reload
    # are written alike.
    assert ctl(daemon, "reload").returncode == 0
    daemon.wait_log("reloading zones succeeded")
    for n in names[12:]:
        assert add(daemon, n, []).returncode == 0
    gone = names[::3]
    for n in gone:
        assert ctl(daemon, "delzone", n).returncode == 0
    nzf = newzone_file(daemon)
    written = nzf.read_text()
    kept = [n for n in names if n not in gone]
    assert re.findall(r'^zone "([^"]+)"', written, re.M) == kept
    # Nothing a refused addzone does changes the file or what serves.
    zones = zone_count(daemon)
    (daemon.dir / "bad.db").write_text("not a zone\n")
    refused = [
        ["bad.example", "{", "type", "master;", "file", '"bad.db";', "};"],
        ["acl.example", *zone_body("allow-query", "{", "nosuch;", "};")],
        [kept[0], *zone_body()],
    ]
    for args in refused:
        assert ctl(daemon, "addzone", *args).returncode == 1
        assert nzf.read_text() == written
        assert zone_count(daemon) == zones
    daemon.proc.stop()
    again = Daemon(daemon.program, daemon.dir, daemon.conf)
    for n in names:
        assert soa_serial(daemon.dns_port, n) == (None if n in gone else 7), n
    # After the restart the file goes on from what it read.
    assert ctl(daemon, "delzone", kept[-1]).returncode == 0
    assert add(daemon, "last.example", []).returncode == 0
    assert re.findall(r'^zone "([^"]+)"', nzf.read_text(), re.M) == kept[:-1] + ["last.example"]
    again.proc.stop()


def test_entries_read_back_are_written_as_the_file_holds_them(daemon):
    assert add(daemon, "first.example", []).returncode == 0
    daemon.proc.stop()
    nzf = newzone_file(daemon)
    (daemon.dir / "zh.db").write_text(zone_text(8))
    (daemon.dir / "zi.db").write_text(zone_text(9))
    (daemon.dir / "inc.opts").write_text('type master; file "zi.db";\n')
    by_hand = 'zone "Hand.Example"{type master;file "zh.db";/* by hand */};\n'
    with_include = f'zone "inc.example" {{ include "{daemon.dir / "inc.opts"}"; }};\n'
    nzf.write_text(nzf.read_text() + by_hand + with_include)
    again = Daemon(daemon.program, daemon.dir, daemon.conf)
    assert soa_serial(daemon.dns_port, "hand.example") == 8
    assert add(daemon, "more.example", []).returncode == 0
    text = nzf.read_text()
    # An entry is its own text again; one whose text was partly another
    # file's is printed from what was read.
    assert by_hand in text
    assert "include" not in text
    assert re.search(r'^zone "inc.example" \{\n\ttype master;\n\tfile "zi.db";\n\};$', text, re.M)
    assert re.findall(r'^zone "([^"]+)"', text, re.M) == [
        "first.example", "Hand.Example", "inc.example", "more.example"]
    # The entry read back is the zone's, whatever the case of its name.
    r = ctl(daemon, "delzone", "hand.example")
    assert (r.returncode, r.stderr) == (0, "")
    assert "was missing from new zone file" not in again.log()
    assert re.findall(r'^zone "([^"]+)"', nzf.read_text(), re.M) == [
        "first.example", "inc.example", "more.example"]
    again.proc.stop()
    Daemon(daemon.program, daemon.dir, daemon.conf)
    for name, serial in (("first.example", 7), ("hand.example", None), ("inc.example", 9),
                         ("more.example", 7)):
        assert soa_serial(daemon.dns_port, name) == serial, name


FILE_VIEWS = (
    'key "upd" { algorithm hmac-sha256; secret "c2VjcmV0c2VjcmV0"; };\n'
    'view "one" {\n  match-clients { 127.0.0.1; };\n  allow-new-zones yes;\n'
    '  zone "read.example" { type master; file "read.db"; };\n'
    '  zone "slave.example" { type slave; masters { 127.0.0.1; }; file "slave.db"; };\n};\n'
    'view "two" {\n  match-clients { any; };\n  allow-new-zones yes;\n'
    '  allow-update { key "upd"; };\n};\n')


def file_zone(zone_type, file, *options):
    masters = ["masters", "{", "127.0.0.2;", "};"] if zone_type == "slave" else []
    return ["{", "type", f"{zone_type};", *masters, "file", f'"{file}";', *options, "};"]


# A file that a zone writes (a slave, a master taking updates) is that
# zone's alone, against the configured zones and the zones added before
# in any view, whatever the spelling of its name; read-only masters may
# share one.
@pytest.mark.parametrize("view,body,other,where,who", [
    ("one", file_zone("slave", "read.db"), "read.example", "kestrel.conf:", "this zone"),
    ("one", file_zone("master", "slave.db"), "slave.example", "kestrel.conf:", "that zone"),
    ("two", file_zone("slave", "slave.db"), "slave.example", "kestrel.conf:", "each"),
    # View two's allow-update makes its masters write their files.
    ("two", file_zone("master", "read.db"), "read.example", "kestrel.conf:", "this zone"),
    ("one", file_zone("master", "added.db", "update-policy", "{", "grant", "upd", "zonesub",
                      "any;", "};"),
     "added.example", "added to view 'one'", "this zone"),
    ("two", file_zone("master", "added.db"), "added.example", "added to view 'one'", "this zone"),
    ("one", file_zone("master", "writer.db"), "writer.example", "added to view 'two'",
     "that zone"),
    # Other spellings of one file name are one file.
    ("one", file_zone("slave", "./read.db"), "read.example", "kestrel.conf:", "this zone"),
    ("two", file_zone("master", ".//added.db"), "added.example", "added to view 'one'",
     "this zone"),
    ("one", file_zone("master", "./writer.db"), "writer.example", "added to view 'two'",
     "that zone"),
])
def test_addzone_refuses_a_file_another_zone_writes(program, tmp_path, view, body, other, where,
                                                   who):
    d = start_daemon(program, tmp_path, options="", statements=FILE_VIEWS)
    for f in ("read.db", "slave.db", "added.db", "writer.db", "new.db"):
        (tmp_path / f).write_text(zone_text(4))
    assert ctl(d, "addzone", "added.example", "IN", "one", *file_zone("master", "added.db")
               ).returncode == 0
    assert ctl(d, "addzone", "writer.example", "IN", "two", *file_zone("master", "writer.db")
               ).returncode == 0
    files = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name.endswith(".newzones")}
    zones = zone_count(d)
    r = ctl(d, "addzone", "new.example", "IN", view, *body)
    assert (r.returncode, r.stderr) == (1, "kctl: 'addzone' failed: failure\n")
    file = body[body.index("file") + 1].strip('";')
    line = r.stdout.splitlines()[0]
    assert line.startswith(f"addzone:1: zone 'new.example': file '{file}' is also the file "
                           f"of zone '{other}' ("), line
    assert where in line and line.endswith(f"), and {who} writes it"), line
    assert zone_count(d) == zones
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()
            if p.name.endswith(".newzones")} == files
    # Read-only masters share a file; a writer's file is free once it is
    # deleted.
    assert ctl(d, "addzone", "share.example", "IN", "one", *file_zone("master", "added.db")
               ).returncode == 0
    assert ctl(d, "delzone", "writer.example", "IN", "two").returncode == 0
    # The zone a shared file was first seen with goes first.
    for name in ("added.example", "share.example"):
        assert ctl(d, "delzone", name, "IN", "one").returncode == 0
    assert ctl(d, "addzone", "new.example", "IN", "one", *file_zone(
        "master", "writer.db", "update-policy", "{", "grant", "upd", "zonesub", "any;", "};")
    ).returncode == 0
    d.proc.stop()


# A zone of the configuration may not take the file of a zone added at run
# time that writes it, however the name is spelt: the reload is refused
# whole and the zones in service go on answering.
@pytest.mark.parametrize("spelling", ["added.db", "./added.db", "{dir}/added.db"])
def test_reload_refuses_a_configured_zone_with_an_added_writers_file(daemon, spelling):
    d = daemon
    (d.dir / "added.db").write_text(zone_text(7))
    r = ctl(d, "addzone", "added.example",
            *file_zone("master", "added.db", "allow-update", "{", "127.0.0.1;", "};"))
    assert r.returncode == 0, r.stderr
    assert soa_serial(d.dns_port, "added.example") == 7
    conf = d.conf.read_text()
    file = spelling.format(dir=d.dir)
    d.conf.write_text(conf + f'zone "late.example" {{ type master; file "{file}"; }};\n')
    r = ctl(d, "reload")
    assert r.returncode == 1, (r.stdout, r.stderr)
    d.wait_log("zone 'added.example': file 'added.db' is also the file of zone 'late.example' (")
    assert "and this zone writes it" in d.log()
    assert soa_serial(d.dns_port, "static.example") == 5
    assert soa_serial(d.dns_port, "added.example") == 7
    assert soa_serial(d.dns_port, "late.example") is None
    # Without the clash the same reload is taken (its zones load after the
    # command returns).
    d.conf.write_text(conf + 'zone "late.example" { type master; file "static.db"; };\n')
    r = ctl(d, "reload")
    assert r.returncode == 0, (r.stdout, r.stderr)
    d.proc.wait_for(lambda: soa_serial(d.dns_port, "late.example") == 5, timeout=60,
                    what="late.example loaded")
    assert soa_serial(d.dns_port, "added.example") == 7
