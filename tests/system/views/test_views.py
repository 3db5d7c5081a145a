"""Views and zones of the daemon, watched through its log: two views on a
loopback port, master zones in text and raw format, a zone with errors,
a slave zone without masters, reloads that keep unchanged zones and read
changed ones, a failed reload that leaves everything in service, and a
clean stop under the sanitizers."""
import re
import signal
import subprocess

import dns.exception
import dns.message
import dns.query
import pytest

from conftest import binary

ZONE = """$TTL 300
@ SOA ns hostmaster {serial} 3600 900 604800 300
  NS ns
ns A 192.0.2.{host}
www A 192.0.2.80
"""


def kestrel():
    return binary("kestrel")


def zone_text(serial, host=1):
    return ZONE.format(serial=serial, host=host)


def write_conf(path, views, options=""):
    # Loopback only: the port is the one given with -p.
    path.write_text(
        "options {\n"
        f'  directory "{path.parent}";\n'
        f'  pid-file "{path.parent}/run/kestrel.pid";\n'
        "  listen-on { 127.0.0.1; };\n"
        "  listen-on-v6 { none; };\n"
        f"{options}"
        "};\n" + views)


def log(p):
    return p.stderr_path.read_text(errors="replace")


def count(p, line):
    return log(p).count(line)


def wait_count(p, line, n, what=None):
    p.wait_for(lambda: count(p, line) >= n, what=what or f"{n} x {line!r}")


def sanitizer_clean(text):
    for bad in ("AddressSanitizer", "LeakSanitizer", "runtime error"):
        assert bad not in text, text[-4000:]


def compile_raw(tmp_path, origin, source, target):
    subprocess.run([binary("kestrel-compilezone"), "-F", "raw", "-o", str(target), origin,
                    str(source)], check=True, capture_output=True, timeout=30)


@pytest.fixture
def zones(tmp_path):
    (tmp_path / "run").mkdir()
    (tmp_path / "inside.db").write_text(zone_text(2024010101))
    (tmp_path / "outside.db").write_text(zone_text(7, host=10))
    (tmp_path / "gone.db").write_text(zone_text(3))
    src = tmp_path / "raw-src.db"
    src.write_text(zone_text(41))
    compile_raw(tmp_path, "raw.test", src, tmp_path / "raw.db")
    # The error sits on line 4 of the file.
    (tmp_path / "bad.db").write_text(
        "$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 300\n  NS ns\nns A 192.0.2.300\n")
    return tmp_path


VIEWS = """
view inside {
  match-clients { 127.0.0.1; };
  zone example.test { type master; file "inside.db"; };
  zone raw.test { type master; file "raw.db"; masterfile-format raw; };
  zone bad.test { type master; file "bad.db"; };
  zone slave.test { type slave; file "slave.db"; masters { 127.0.0.1 port 9; }; };
  %EXTRA%
};
view outside {
  zone example.test { type master; file "outside.db"; };
};
"""


def views(extra=""):
    return VIEWS.replace("%EXTRA%", extra)


def start(program, conf, port):
    p = program([kestrel(), "-g", "-n", "2", "-p", port, "-c", conf])
    p.wait_for(lambda: "running" in log(p), what="running")
    return p


def test_views_load_their_zones_and_report_bad_files(program, zones, port):
    conf = zones / "k.conf"
    write_conf(conf, views('zone gone.test { type master; file "gone.db"; };'))
    p = start(program, conf, port)
    text = log(p)
    assert "zone example.test/IN/inside: loaded serial 2024010101" in text
    assert "zone example.test/IN/outside: loaded serial 7" in text
    assert "zone raw.test/IN/inside: loaded serial 41" in text
    # File and line of the error, and the zone stays out of service.
    assert re.search(r"zone bad\.test/IN/inside: bad\.db:4: .*bad dotted quad", text), text
    assert "zone bad.test/IN/inside: not loaded due to errors." in text
    assert "loaded serial" not in "".join(l for l in text.splitlines() if "bad.test" in l)
    # A slave without a copy waits for a transfer: no error.
    assert not [l for l in text.splitlines() if "slave.test" in l and "failed" in l], text
    assert "sizing zone task pool based on 6 zones" in text
    assert count(p, "all zones loaded") == 1
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_reload_keeps_unchanged_zones_and_reads_changed_ones(program, zones, port):
    conf = zones / "k.conf"
    write_conf(conf, views('zone gone.test { type master; file "gone.db"; };'))
    p = start(program, conf, port)
    assert count(p, "zone gone.test/IN/inside: loaded serial 3") == 1

    # One file changes, one zone goes, one zone comes.
    (zones / "outside.db").write_text(zone_text(8, host=11))
    (zones / "new.db").write_text(zone_text(99))
    write_conf(conf, views('zone new.test { type master; file "new.db"; };'))
    p.signal(signal.SIGHUP)
    wait_count(p, "running", 2)
    text = log(p)
    assert "reloading configuration succeeded" in text
    assert "zone example.test/IN/outside: loaded serial 8" in text
    assert "zone new.test/IN/inside: loaded serial 99" in text
    assert "zone gone.test/IN/inside: (master) removed" in text
    # Unchanged files are not read again.
    assert count(p, "zone example.test/IN/inside: loaded serial") == 1
    assert count(p, "zone raw.test/IN/inside: loaded serial") == 1
    # The zone with errors is tried again, and fails the same way.
    assert count(p, "zone bad.test/IN/inside: not loaded due to errors.") == 2
    # The built-in view's zones are never reported as removed.
    assert "removed" not in "".join(l for l in text.splitlines() if "/CH" in l)

    # The same again: nothing to read, nothing removed.
    p.signal(signal.SIGHUP)
    wait_count(p, "running", 3)
    assert count(p, "loaded serial 8") == 1
    assert count(p, "removed") == 1
    assert p.stop() == 0
    sanitizer_clean(log(p))


def ask_a(port, name, tries=10):
    q = dns.message.make_query(name, "A")
    for attempt in range(tries):
        try:
            r = dns.query.udp(q, "127.0.0.1", port=int(port), timeout=5)
        except dns.exception.Timeout:
            if attempt == tries - 1:
                raise
            continue
        return sorted(rr.address for rrset in r.answer for rr in rrset)


def test_a_reload_that_moves_the_client_to_another_view_applies_at_once(program, zones, port):
    conf = zones / "k.conf"
    write_conf(conf, views())
    p = start(program, conf, port)
    # Many requests: each of the daemon's client objects keeps its view
    # between requests, and every one of them must change views.
    for _ in range(40):
        assert ask_a(port, "ns.example.test") == ["192.0.2.1"]

    # The inside view no longer matches this client: the outside one does.
    write_conf(conf, views().replace("match-clients { 127.0.0.1; };",
                                     "match-clients { 192.0.2.77; };"))
    p.signal(signal.SIGHUP)
    wait_count(p, "running", 2)
    for _ in range(40):
        assert ask_a(port, "ns.example.test") == ["192.0.2.10"]

    # And back again.
    write_conf(conf, views())
    p.signal(signal.SIGHUP)
    wait_count(p, "running", 3)
    for _ in range(40):
        assert ask_a(port, "ns.example.test") == ["192.0.2.1"]
    assert p.stop() == 0
    sanitizer_clean(log(p))


@pytest.mark.parametrize("broken", [
    # A zone of another class in the second view.
    'view inside { zone example.test { type master; file "inside.db"; }; };\n'
    'view outside { zone x.test chaos { type master; file "outside.db"; }; };\n',
    # Two statements for one zone.
    'view inside { zone example.test { type master; file "inside.db"; };\n'
    '  zone example.test { type master; file "inside.db"; }; };\n',
])
def test_failed_reload_leaves_the_views_in_service(program, zones, port, broken):
    conf = zones / "k.conf"
    write_conf(conf, views('zone gone.test { type master; file "gone.db"; };'))
    p = start(program, conf, port)

    write_conf(conf, broken)
    p.signal(signal.SIGHUP)
    p.wait_for(lambda: "reloading configuration failed" in log(p), what="the failed reload")
    assert "removed" not in log(p)

    # The zones kept their objects and views: the next good reload reads
    # nothing again and drops only what it drops.
    write_conf(conf, views())
    p.signal(signal.SIGHUP)
    wait_count(p, "running", 2)
    text = log(p)
    assert count(p, "zone example.test/IN/inside: loaded serial") == 1
    assert count(p, "zone example.test/IN/outside: loaded serial") == 1
    assert "zone gone.test/IN/inside: (master) removed" in text
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_refused_reload_goes_on_listening_where_it_did(program, zones, port):
    conf = zones / "k.conf"
    write_conf(conf, views())
    p = start(program, conf, port)
    assert ask_a(port, "ns.example.test") == ["192.0.2.1"]

    # Another address to listen on, and a key file that is not there: the
    # refusal comes after the interfaces were scanned for the new list.
    text = conf.read_text().replace("listen-on { 127.0.0.1; };", "listen-on { 127.0.0.2; };")
    conf.write_text(text.replace("listen-on-v6 { none; };",
                                 'listen-on-v6 { none; };\n  tkey-dhkey "nokey" 12345;'))
    p.signal(signal.SIGHUP)
    p.wait_for(lambda: "reloading configuration failed" in log(p), what="the failed reload")
    assert ask_a(port, "ns.example.test", tries=3) == ["192.0.2.1"]
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_first_load_with_a_broken_view_is_fatal(program, zones, port):
    conf = zones / "k.conf"
    write_conf(conf, 'view a { zone z.test { type master; file "inside.db"; }; };\n'
                     'view b { zone z.test chaos { type master; file "inside.db"; }; };\n')
    p = program([kestrel(), "-g", "-n", "1", "-p", port, "-c", conf])
    p.proc.wait(30)
    assert p.proc.returncode == 1
    text = log(p)
    assert "zone 'z.test': wrong class for view 'b'" in text
    assert "loading configuration: failure" in text
    assert "exiting (due to fatal error)" in text


def test_default_view_and_builtin_view(program, zones, port):
    conf = zones / "k.conf"
    write_conf(conf, 'zone example.test { type master; file "inside.db"; };\n',
               "  empty-zones-enable no;\n")
    p = start(program, conf, port)
    text = log(p)
    # The default view's zones go without a view in their name.
    assert "zone example.test/IN: loaded serial 2024010101" in text
    # The built-in CHAOS view is configured with its four zones.
    for name in ("version.wren", "hostname.wren", "authors.wren", "id.server"):
        assert f"zone {name}/CH" in text, text
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_zones_added_at_run_time_are_loaded_from_the_new_zone_file(program, zones, port):
    conf = zones / "k.conf"
    (zones / "added.db").write_text(zone_text(5))
    (zones / "v.newzones").write_text(
        '# zones added at run time\nzone "added.test" { type master; file "added.db"; };\n')
    (zones / "w.newzones").write_text('zone "broken.test" { type master; file ')
    write_conf(conf, 'view v { allow-new-zones yes;\n'
                     '  zone example.test { type master; file "inside.db"; }; };\n'
                     'view w { allow-new-zones yes; };\n'
                     'view x { zone other.test { type master; file "outside.db"; }; };\n',
               "  empty-zones-enable no;\n")
    p = start(program, conf, port)
    text = log(p)
    assert "loading additional zones for view 'v'" in text
    assert "zone added.test/IN/v: loaded serial 5" in text
    # A new-zone file that does not parse is reported by the parser and
    # left out; the view still serves.
    assert "loading additional zones for view 'w'" not in text
    assert "w.newzones" in text
    assert "broken.test" not in "".join(l for l in text.splitlines() if "loaded" in l)
    # Configured zones plus the added one.
    assert "sizing zone task pool based on 3 zones" in text
    assert p.stop() == 0
    sanitizer_clean(log(p))


def test_empty_and_dns64_zones_follow_each_view(program, zones, port):
    conf = zones / "k.conf"
    write_conf(conf,
               "view rec {\n"
               "  match-clients { 127.0.0.1; };\n"
               "  disable-empty-zone \"127.IN-ADDR.ARPA\";\n"
               "  dns64 64:ff9b::/96 { };\n"
               '  zone 10.in-addr.arpa { type master; file "inside.db"; };\n'
               "};\n"
               "view norec { recursion no; };\n"
               "view forced { recursion no; empty-zones-enable yes; };\n")
    # inside.db's records are relative: any origin will do.
    p = start(program, conf, port)
    text = log(p)
    rec = [l for l in text.splitlines() if "automatic empty zone: view rec: " in l]
    # 97 names less the disabled one and the configured one.
    assert len(rec) == 95, len(rec)
    assert not [l for l in rec if "127.IN-ADDR.ARPA" in l or ": 10.IN-ADDR.ARPA" in l]
    assert "automatic empty zone: view norec:" not in text
    assert text.count("automatic empty zone: view forced: ") == 97
    assert ("dns64 reverse zone: view rec: "
            "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa") in text
    assert "zone 10.in-addr.arpa/IN/rec: loaded serial 2024010101" in text

    # A reload keeps every empty zone: none is read again or removed.
    loaded = text.count("loaded serial")
    p.signal(signal.SIGHUP)
    wait_count(p, "running", 2)
    text = log(p)
    assert text.count("loaded serial") - loaded <= 1  # only the DNS64 zone is new
    assert not [l for l in text.splitlines() if "ADDR.ARPA" in l and "removed" in l]
    assert p.stop() == 0
    sanitizer_clean(log(p))
