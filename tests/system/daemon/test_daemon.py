"""The daemon kestrel as a process: command line, start-up, reload, stop
and its logging statement, run from a temporary directory on a loopback
port with a configuration of its own."""
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import binary

USAGE = "usage: kestrel [-4|-6] [-c conffile]"


def kestrel():
    return binary("kestrel")


def run(args, cwd, timeout=120, env=None):
    full_env = dict(os.environ)
    full_env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    if env:
        full_env.update(env)
    return subprocess.run([kestrel(), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env=full_env, stdin=subprocess.DEVNULL)


# Without listen-on the daemon listens on every address of the host.
LOOPBACK = "listen-on { 127.0.0.1; }; listen-on-v6 { none; };"


def write_conf(path, body, options=""):
    """A configuration whose pid file lies beside it."""
    path.write_text(f'options {{ {LOOPBACK}\n'
                    f'  directory "{path.parent}";\n'
                    f'  pid-file "{path.parent}/run/kestrel.pid";\n'
                    f'{options}'
                    '};\n' + body)
    return path


def wait_until(cond, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def sanitizer_clean(text):
    assert "AddressSanitizer" not in text, text[-4000:]
    assert "LeakSanitizer" not in text, text[-4000:]
    assert "runtime error" not in text, text[-4000:]


def text(p):
    """Standard error of a started program, also after it stopped."""
    return p.stderr_path.read_text(errors="replace")


def logged(p, line):
    return lambda: line in text(p)


# Every command-line error ends the start at once, before a context or a
# thread exists, with status 1 and the message behind the program name.
@pytest.mark.parametrize("args,message,shows_usage", [
    (["-p", "0"], "kestrel: port '0' out of range", False),
    (["-p", "65536"], "kestrel: port '65536' out of range", False),
    (["-p", "53x"], "kestrel: port '53x' must be numeric", False),
    (["-P", "0"], "kestrel: port '0' out of range", False),
    (["-n", "-1"], "kestrel: number of cpus '-1' out of range", False),
    (["-n", "2x"], "kestrel: number of cpus '2x' must be numeric", False),
    (["-d", "x"], "kestrel: debug level 'x' must be numeric", False),
    (["-S", "99999999999"], "kestrel: max number of sockets '99999999999' out of range", False),
    (["-U", "u"], "kestrel: number of UDP listeners per interface 'u' must be numeric", False),
    (["-m", "trace,"], "kestrel: unrecognized flag ''", False),
    (["-m", "Trace"], "kestrel: unrecognized flag 'Trace'", False),
    (["-m", "nosuch,trace"], "kestrel: unrecognized flag 'nosuch'", False),
    (["-4", "-6"], "kestrel: cannot specify -4 and -6", False),
    (["-c", "a.conf", "-C", "r.conf"], "kestrel: cannot specify -c and -C", False),
    (["-C", "r.conf", "-c", "a.conf"], "kestrel: cannot specify -c and -C", False),
    (["-x", "1"], "kestrel: parsing options returned 120", False),
    (["-F"], "kestrel: unknown option '-F'", True),
    (["-q"], "kestrel: unknown option '-q'", True),
    (["-g", "extra"], "kestrel: extra command line arguments", True),
    (["-u", "no-such-user-here"], "kestrel: user 'no-such-user-here' unknown", False),
])
def test_command_line_errors(tmp_path, args, message, shows_usage):
    r = run(args, tmp_path)
    assert r.returncode == 1, r.stderr
    assert message + "\n" in r.stderr
    assert (USAGE in r.stderr) == shows_usage
    assert r.stdout == ""
    sanitizer_clean(r.stderr)


def test_question_mark_prints_usage_and_succeeds(tmp_path):
    r = run(["-?"], tmp_path)
    assert r.returncode == 0
    assert r.stderr.startswith(USAGE)
    assert "unknown option" not in r.stderr


def test_pebbled_mode_has_its_own_usage(tmp_path):
    r = run(["-l", "-F"], tmp_path)
    assert r.returncode == 1
    assert r.stderr.startswith("usage: pebbled [-4|-6] [-c conffile | -C resolvconffile]")
    link = tmp_path / "pebbled"
    link.symlink_to(kestrel())
    r = subprocess.run([str(link), "-?"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0
    assert r.stderr.startswith("usage: pebbled ")


def test_version_texts(tmp_path):
    r = run(["-v"], tmp_path)
    assert r.returncode == 0
    assert re.fullmatch(r"WREN \S+\n", r.stdout), r.stdout
    r = run(["-V"], tmp_path)
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"WREN \S+ <id:\S*> built by \S+ with .*", lines[0]), lines
    assert lines[1].startswith("compiled by ")
    assert lines[2].startswith("using OpenSSL version: ")
    assert lines[3].startswith("using libxml2 version: ")


def test_options_are_checked_before_the_version(tmp_path):
    # -v ends the start where it stands; an error before it still wins.
    r = run(["-p", "0", "-v"], tmp_path)
    assert r.returncode == 1 and r.stdout == ""


def test_foreground_start_reload_and_stop(program, tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", "")
    pid = tmp_path / "run" / "kestrel.pid"
    p = program([kestrel(), "-g", "-d", "1", "-n", "2", "-p", port, "-c", conf,
                 "-T", "nosuchflag", "-T", "nosoa"],
                ready=lambda: pid.exists())
    p.wait_for(logged(p, "running"))
    err = text(p)
    assert "unknown -T flag 'nosuchflag\n" in err
    assert re.search(r"starting WREN \S+ -g -d 1 -n 2 -p %d -c %s -T nosuchflag -T nosoa\n"
                     % (port, re.escape(str(conf))), err), err
    assert "built with " in err
    assert "using 2 worker threads" in err
    assert f"loading configuration from '{conf}'" in err
    assert err.index("all zones loaded") < err.index("running")
    # The missing directory of the pid file is made, and the file holds us.
    assert pid.read_text() == f"{p.pid}\n"

    p.signal(signal.SIGHUP)
    p.wait_for(logged(p, "reloading zones succeeded"), what="reloaded")
    err = text(p)
    assert "received SIGHUP signal to reload zones" in err
    assert "reloading configuration succeeded" in err
    assert err.count("running") == 2

    assert p.stop() == 0
    err = text(p)
    tail = err[err.index("shutting down"):]
    steps = ["shutting down\n",
             "shutdown: closing statistics and control channels",
             "shutdown: releasing reserved dispatches",
             "shutdown: releasing the configuration",
             "shutdown: releasing views and caches",
             "shutdown: stopping timers and managers",
             "exiting\n"]
    at = [tail.find(s) for s in steps]
    assert -1 not in at and at == sorted(at), tail
    assert not pid.exists()
    sanitizer_clean(err)


def test_sigint_stops_too(program, tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", "")
    p = program([kestrel(), "-g", "-n", "1", "-p", port, "-c", conf],
                ready=lambda: (tmp_path / "run" / "kestrel.pid").exists())
    p.wait_for(logged(p, "running"))
    assert p.stop(signal.SIGINT) == 0
    assert "exiting" in text(p)
    assert not (tmp_path / "run" / "kestrel.pid").exists()


def test_bad_configuration_at_start_is_fatal(tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", 'zone "example.test" {\n  type master;\n};\n')
    r = run(["-g", "-n", "1", "-p", str(port), "-c", str(conf)], tmp_path)
    assert r.returncode == 1
    # The checker names the file and the line of the zone statement.
    assert f"{conf}:5: " in r.stderr
    assert "loading configuration: failure\n" in r.stderr
    assert r.stderr.rstrip().endswith("exiting (due to fatal error)")
    assert not (tmp_path / "run" / "kestrel.pid").exists()
    sanitizer_clean(r.stderr)


def test_missing_configuration_is_fatal(tmp_path, port):
    r = run(["-g", "-n", "1", "-p", str(port), "-c", str(tmp_path / "none.conf")], tmp_path)
    assert r.returncode == 1
    assert "loading configuration: file not found" in r.stderr


@pytest.mark.parametrize("flags", [[], ["-f"]], ids=["detaching", "foreground"])
def test_fatal_start_error_without_g_reaches_the_terminal(tmp_path, port, flags):
    # The log lines go to syslog only: the operator who started the daemon
    # by hand still reads why it did not start.
    r = run([*flags, "-n", "1", "-p", str(port), "-c", str(tmp_path / "none.conf")], tmp_path,
            env={"ASAN_OPTIONS": f"detect_leaks=1:log_path={tmp_path}/asan"})
    assert r.returncode == 1
    assert r.stderr.count("kestrel: loading configuration: file not found\n") == 1, r.stderr
    assert not list(tmp_path.glob("asan*"))


def test_foreground_errors_reach_the_terminal_only_until_running(program, tmp_path, port):
    log = tmp_path / "k.log"
    logging = ('logging {\n'
               f'  channel k {{ file "{log}"; severity info; }};\n'
               '  category default { k; };\n'
               '};\n')
    conf = write_conf(tmp_path / "k.conf", logging)
    p = program([kestrel(), "-f", "-n", "1", "-p", port, "-c", conf])
    wait_until(lambda: log.exists() and "running" in log.read_text(), what="running")
    # A failed reload is an error of a running daemon: the logs have it,
    # the terminal does not.
    conf.write_text(conf.read_text() + "bogus-statement;\n")
    p.signal(signal.SIGHUP)
    wait_until(lambda: "reloading configuration failed" in log.read_text(),
               what="the failed reload")
    assert p.alive()
    assert "bogus" not in p.stderr() and "failed" not in p.stderr(), p.stderr()
    assert p.stop() == 0


def test_relative_configuration_path_is_made_absolute(program, tmp_path, port):
    write_conf(tmp_path / "k.conf", "")
    p = program([kestrel(), "-g", "-n", "1", "-p", port, "-c", "k.conf"])
    p.wait_for(logged(p, "running"))
    assert f"loading configuration from '{tmp_path}/k.conf'" in text(p)


def daemon_alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().split()[2]
    except FileNotFoundError:
        return False
    return state != "Z"


def test_daemonized_parent_waits_for_running(tmp_path, port):
    log = tmp_path / "k.log"
    conf = write_conf(tmp_path / "k.conf",
                      'logging {\n'
                      f'  channel k {{ file "{log}"; severity info; print-time yes; }};\n'
                      '  category default { k; };\n'
                      '};\n')
    pidfile = tmp_path / "run" / "kestrel.pid"
    r = run(["-n", "2", "-p", str(port), "-c", str(conf)], tmp_path,
            env={"ASAN_OPTIONS": f"detect_leaks=1:log_path={tmp_path}/asan"})
    assert r.returncode == 0, r.stderr
    # The parent is gone only once the child is running.
    assert pidfile.exists()
    daemon = int(pidfile.read_text())
    assert daemon_alive(daemon)
    assert daemon != os.getpid()
    wait_until(lambda: "running" in log.read_text(), what="running in the log")
    os.kill(daemon, signal.SIGTERM)
    wait_until(lambda: not daemon_alive(daemon), what="the daemon to stop")
    assert not pidfile.exists()
    text = log.read_text()
    assert "shutting down" in text and "exiting" in text
    assert not list(tmp_path.glob("asan*")), [f.read_text() for f in tmp_path.glob("asan*")]


def test_daemonized_parent_fails_on_a_bad_configuration(tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", 'zone "example.test" {\n  type master;\n};\n')
    r = run(["-n", "1", "-p", str(port), "-c", str(conf)], tmp_path,
            env={"ASAN_OPTIONS": f"detect_leaks=1:log_path={tmp_path}/asan"})
    assert r.returncode == 1
    # The reason, as the checker gives it, and the fatal line.
    assert f"kestrel: {conf}:5: " in r.stderr
    assert "kestrel: loading configuration: failure\n" in r.stderr
    assert not (tmp_path / "run" / "kestrel.pid").exists()
    assert not list(tmp_path.glob("asan*"))


def test_reload_applies_a_changed_configuration(program, tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", "")
    first = tmp_path / "run" / "kestrel.pid"
    p = program([kestrel(), "-g", "-n", "2", "-p", port, "-c", conf],
                ready=lambda: first.exists())
    p.wait_for(logged(p, "running"))
    second = tmp_path / "other" / "second.pid"
    conf.write_text(f'options {{ {LOOPBACK} directory "{tmp_path}"; pid-file "{second}"; }};\n')
    p.signal(signal.SIGHUP)
    p.wait_for(lambda: second.exists(), what="the new pid file")
    assert not first.exists()
    assert second.read_text() == f"{p.pid}\n"
    # pid-file none removes the file written by the previous load.
    conf.write_text(f'options {{ {LOOPBACK} directory "{tmp_path}"; pid-file none; }};\n')
    p.signal(signal.SIGHUP)
    p.wait_for(lambda: text(p).count("reloading configuration succeeded") == 2)
    assert not second.exists()
    assert p.stop() == 0
    sanitizer_clean(text(p))


def test_broken_reload_keeps_the_running_configuration(program, tmp_path, port):
    a = tmp_path / "a"
    b = tmp_path / "b"
    a.mkdir()
    b.mkdir()
    conf = tmp_path / "k.conf"
    conf.write_text(f'options {{ {LOOPBACK} directory "{a}"; pid-file "k.pid"; }};\n')
    p = program([kestrel(), "-g", "-d", "1", "-n", "2", "-p", port, "-c", conf],
                ready=lambda: (a / "k.pid").exists())
    p.wait_for(logged(p, "running"))

    # The directory option is read (and changed to) before the error.
    conf.write_text(f'options {{ {LOOPBACK} directory "{b}"; pid-file "k.pid"; }};\nbogus-statement;\n')
    p.signal(signal.SIGHUP)
    p.wait_for(logged(p, "reloading configuration failed"), what="the failed reload")
    err = text(p)
    assert f"{conf}:2: " in err
    assert "load_configuration: failure" in err
    assert p.alive()
    assert (a / "k.pid").exists() and not (b / "k.pid").exists()

    # A checker failure keeps it too.
    conf.write_text(f'options {{ {LOOPBACK} directory "{b}"; pid-file "k.pid"; }};\n'
                    'zone "x.test" { type master; };\n')
    p.signal(signal.SIGHUP)
    p.wait_for(lambda: text(p).count("reloading configuration failed") == 2)
    assert f"{conf}:2: zone 'x.test': missing 'file' entry" in text(p)
    assert (a / "k.pid").exists() and not (b / "k.pid").exists()

    # The failed loads left us in the directory of the configuration in
    # service: a relative pid file of the next good load lands there.
    conf.write_text(f'options {{ {LOOPBACK} pid-file "again.pid"; }};\n')
    p.signal(signal.SIGHUP)
    p.wait_for(logged(p, "reloading configuration succeeded"))
    wait_until(lambda: (a / "again.pid").exists(), what="again.pid")
    assert not (b / "again.pid").exists()
    assert p.stop() == 0
    sanitizer_clean(text(p))


def test_reload_signals_in_a_burst_are_not_lost(program, tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", "")
    p = program([kestrel(), "-g", "-n", "2", "-p", port, "-c", conf],
                ready=lambda: (tmp_path / "run" / "kestrel.pid").exists())
    p.wait_for(logged(p, "running"))
    final = tmp_path / "final.pid"
    for i in range(20):
        if i == 19:
            conf.write_text(f'options {{ {LOOPBACK} directory "{tmp_path}"; pid-file "{final}"; }};\n')
        p.signal(signal.SIGHUP)
        time.sleep(0.002)
    # However the burst was folded, the last edit is applied.
    p.wait_for(lambda: final.exists(), what="the last edit")
    n = text(p).count("received SIGHUP signal to reload zones")
    assert 1 <= n <= 20
    assert p.stop() == 0


def logging_conf(tmp_path, logging):
    return write_conf(tmp_path / "k.conf", "logging {\n" + logging + "};\n")


def test_logging_routes_categories_and_prefixes(program, tmp_path, port):
    general = tmp_path / "general.log"
    other = tmp_path / "other.log"
    conf = logging_conf(tmp_path,
                        f'  channel g {{ file "{general}"; severity info;\n'
                        '              print-time yes; print-severity yes; print-category yes; };\n'
                        f'  channel o {{ file "{other}"; severity debug 1; }};\n'
                        '  category general { g; };\n'
                        '  category default { o; };\n'
                        '  category no-such-category { g; };\n')
    p = program([kestrel(), "-f", "-d", "1", "-n", "1", "-T", "nosyslog", "-p", port,
                 "-c", conf])
    wait_until(lambda: general.exists() and "running" in general.read_text(),
               what="running in general.log")
    g = general.read_text().splitlines()
    assert any(re.fullmatch(r"\d\d-\w\w\w-\d{4} \d\d:\d\d:\d\d\.\d{3} general: notice: running",
                            line) for line in g), g
    # Debug lines are below the channel's info severity.
    assert not any("load_configuration:" in line for line in g)
    # The unknown category is reported on the clause and skipped.
    assert p.alive()
    p.signal(signal.SIGHUP)
    wait_until(lambda: general.read_text().count("running") == 2)
    assert p.stop() == 0
    # Everything of the general category went to g, none of it to o.
    o = other.read_text()
    assert "running" not in o
    assert "unknown logging category 'no-such-category' ignored" in o
    assert "shutting down" in general.read_text()
    # Files of channels are created when the statement is checked.
    assert general.exists() and other.exists()
    sanitizer_clean(text(p))


def read_if_there(path):
    """The file's text, or nothing when the daemon rolled it away meanwhile."""
    try:
        return path.read_text()
    except FileNotFoundError:
        return ""


def test_file_channel_rolls_versions(program, tmp_path, port):
    log = tmp_path / "roll.log"
    conf = logging_conf(tmp_path,
                        f'  channel r {{ file "{log}" versions 2 size 1k; severity debug 3;\n'
                        '              print-time yes; };\n'
                        '  category default { r; };\n')
    p = program([kestrel(), "-f", "-d", "3", "-n", "1", "-T", "nosyslog", "-p", port,
                 "-c", conf])
    wait_until(lambda: log.exists() and "running" in log.read_text(), what="running")
    # Each reload's line (with its time) is remembered once seen: the files
    # roll on, and how far depends on how much a reload happens to log.
    seen = set()

    def reloads_seen():
        for f in tmp_path.glob("roll.log*"):
            seen.update(line for line in read_if_there(f).splitlines()
                        if "reloading zones succeeded" in line)
        return len(seen)

    for i in range(8):
        p.signal(signal.SIGHUP)
        wait_until(lambda: reloads_seen() >= i + 1, what=f"reload {i}")
        time.sleep(0.2)
    assert p.stop() == 0
    versions = sorted(f.name for f in tmp_path.glob("roll.log*"))
    assert versions == ["roll.log", "roll.log.0", "roll.log.1"], versions
    for f in tmp_path.glob("roll.log*"):
        assert f.stat().st_size <= 1024, (f.name, f.stat().st_size)


@pytest.mark.parametrize("channel,message", [
    ('channel x { file "k.log"; syslog; };',
     "channel 'x': exactly one of file, syslog, null, and stderr must be present"),
    ('channel x { severity info; };',
     "channel 'x': exactly one of file, syslog, null, and stderr must be present"),
])
def test_bad_channels_fail_the_start(tmp_path, port, channel, message):
    conf = logging_conf(tmp_path, f"  {channel}\n")
    r = run(["-g", "-n", "1", "-p", str(port), "-c", str(conf)], tmp_path)
    assert r.returncode == 1
    assert message in r.stderr
    assert "exiting (due to fatal error)" in r.stderr


def test_file_channel_on_a_directory_fails(tmp_path, port):
    (tmp_path / "adir").mkdir()
    conf = logging_conf(tmp_path, f'  channel x {{ file "{tmp_path}/adir"; }};\n')
    r = run(["-g", "-n", "1", "-p", str(port), "-c", str(conf)], tmp_path)
    assert r.returncode == 1
    assert f"kel_file_isplainfile '{tmp_path}/adir' failed: " in r.stderr
    assert "checking logging configuration failed" in r.stderr


def test_logging_statement_is_only_checked_with_g(program, tmp_path, port):
    log = tmp_path / "only-checked.log"
    conf = logging_conf(tmp_path,
                        f'  channel c {{ file "{log}"; }};\n  category default {{ c; }};\n')
    p = program([kestrel(), "-g", "-n", "1", "-p", port, "-c", conf])
    p.wait_for(logged(p, "running"))
    assert "not using config file logging statement for logging due to -g option" in text(p)
    assert log.exists() and log.read_text() == ""


def test_memory_statistics_file_at_exit(program, tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", "",
                      '  memstatistics yes;\n  memstatistics-file "mem.stats";\n')
    p = program([kestrel(), "-g", "-n", "1", "-p", port, "-c", conf])
    p.wait_for(logged(p, "running"))
    assert p.stop() == 0
    assert (tmp_path / "mem.stats").exists()


def test_memory_statistics_file_in_a_missing_directory(program, tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", "",
                      '  memstatistics yes;\n  memstatistics-file "no/such/dir/mem.stats";\n')
    p = program([kestrel(), "-g", "-n", "1", "-p", port, "-c", conf])
    p.wait_for(logged(p, "running"))
    assert p.stop() == 0


def test_pid_file_on_a_directory_is_only_a_warning(program, tmp_path, port):
    (tmp_path / "piddir").mkdir()
    conf = tmp_path / "k.conf"
    conf.write_text(f'options {{ {LOOPBACK} directory "{tmp_path}"; pid-file "{tmp_path}/piddir"; }};\n')
    p = program([kestrel(), "-g", "-n", "1", "-p", port, "-c", conf])
    p.wait_for(logged(p, "running"))
    assert f"could not open file '{tmp_path}/piddir'" in text(p)
    assert (tmp_path / "piddir").is_dir()
    assert p.stop() == 0
    assert (tmp_path / "piddir").is_dir()


def test_chroot_path_warning_comes_before_the_chroot(tmp_path):
    root = tmp_path / "no-such-root"
    r = run(["-g", "-t", str(root), "-c", f"{root}/etc/kestrel.conf"], tmp_path)
    assert r.returncode == 1
    assert (f"kestrel: config filename (-c {root}/etc/kestrel.conf) contains chroot path "
            f"(-t {root})\n") in r.stderr
    # The change of root itself fails, logged (logging does not exist yet:
    # standard error) as an early fatal error.
    assert "kestrel: chroot(): " in r.stderr


def test_memory_statistics_on_standard_output_with_s(program, tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", "")
    p = program([kestrel(), "-g", "-s", "-n", "1", "-p", port, "-c", conf])
    p.wait_for(logged(p, "running"))
    assert p.stop() == 0
    assert p.stdout_path.read_text() != ""
    assert text(p).rstrip().endswith("exiting") or "exiting" in text(p)


def test_record_flag_turns_memory_statistics_on(program, tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", "", '  memstatistics-file "rec.stats";\n')
    p = program([kestrel(), "-g", "-m", "record", "-n", "1", "-p", port, "-c", conf])
    p.wait_for(logged(p, "running"))
    assert p.stop() == 0
    assert (tmp_path / "rec.stats").exists()
    # memstatistics no in the options block wins over -m record.
    conf = write_conf(tmp_path / "k.conf", "",
                      '  memstatistics no;\n  memstatistics-file "rec2.stats";\n')
    p = program([kestrel(), "-g", "-m", "record", "-n", "1", "-p", port, "-c", conf])
    p.wait_for(logged(p, "running"))
    assert p.stop() == 0
    assert not (tmp_path / "rec2.stats").exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="changing user needs root")
def test_run_as_user(program, tmp_path, port, request):
    import pwd
    nobody = pwd.getpwnam("nobody")
    import shutil
    import tempfile
    # A directory the run-as user can reach (the test's own may not be).
    shared = Path(tempfile.mkdtemp(prefix="kestrel-runas-", dir="/tmp"))
    shared.chmod(0o777)
    request.addfinalizer(lambda: shutil.rmtree(shared, ignore_errors=True))
    conf = tmp_path / "k.conf"
    pid = shared / "run" / "kestrel.pid"
    conf.write_text(f'options {{ {LOOPBACK} directory "{shared}"; pid-file "{pid}"; }};\n')
    p = program([kestrel(), "-f", "-d", "1", "-T", "nosyslog", "-u", "nobody", "-n", "1",
                 "-p", port, "-c", conf], ready=lambda: pid.exists())
    def uid_line():
        status = Path(f"/proc/{p.pid}/status").read_text()
        return next(line for line in status.splitlines() if line.startswith("Uid:"))
    # The group changes first: wait on the Uid line itself.
    wait_until(lambda: f"\t{nobody.pw_uid}" in uid_line(), what="the change of user")
    uid_line = uid_line()
    assert uid_line.split()[1:] == [str(nobody.pw_uid)] * 4, uid_line
    # The pid file and its new directory belong to the run-as user.
    assert pid.stat().st_uid == nobody.pw_uid
    assert pid.parent.stat().st_uid == nobody.pw_uid
    assert p.stop() == 0
    assert not pid.exists()
    sanitizer_clean(text(p))


def test_unknown_numeric_user(tmp_path):
    r = run(["-u", "4000000000"], tmp_path)
    assert r.returncode == 1
    assert "kestrel: user '4000000000' unknown\n" in r.stderr


def test_starting_line_escapes_and_truncates_the_command_line(program, tmp_path, port):
    conf = write_conf(tmp_path / "my k.conf", "")
    long_word = "w" * 600
    p = program([kestrel(), "-g", "-n", "2", "-U", "8", "-p", port, "-c", conf,
                 "-T", long_word])
    p.wait_for(logged(p, "running"))
    err = text(p)
    line = next(l for l in err.splitlines() if " starting WREN " in l)
    assert f"-c {tmp_path}/my\\ k.conf -T www" in line
    assert line.endswith("w...")
    # UDP listeners never outnumber the worker threads.
    assert "using 2 UDP listeners per interface" in err


def test_reload_applies_a_new_logging_statement(program, tmp_path, port):
    first = tmp_path / "first.log"
    second = tmp_path / "second.log"
    def conf_for(path):
        return logging_conf(tmp_path,
                            f'  channel c {{ file "{path}"; severity info; }};\n'
                            '  category default { c; };\n')
    conf = conf_for(first)
    p = program([kestrel(), "-f", "-n", "1", "-T", "nosyslog", "-p", port, "-c", conf])
    wait_until(lambda: first.exists() and "running" in first.read_text(), what="running")
    conf_for(second)
    p.signal(signal.SIGHUP)
    wait_until(lambda: second.exists() and "reloading zones succeeded" in second.read_text(),
               what="the new channel")
    assert "reloading zones succeeded" not in first.read_text()
    assert p.stop() == 0
    assert "exiting" in second.read_text()


@pytest.mark.parametrize("level,expect_debug", [("0", False), ("1", True)])
def test_debug_file_in_the_working_directory(program, tmp_path, port, level, expect_debug):
    conf = write_conf(tmp_path / "k.conf", "")
    p = program([kestrel(), "-f", "-d", level, "-n", "1", "-T", "nosyslog", "-p", port,
                 "-c", conf], ready=lambda: (tmp_path / "run" / "kestrel.pid").exists())
    debug = tmp_path / "kestrel.run"
    if expect_debug:
        wait_until(lambda: debug.exists() and "load_configuration: success" in debug.read_text(),
                   what="the debug line")
    assert p.stop() == 0
    if expect_debug:
        lines = debug.read_text().splitlines()
        # Each line with its time.
        assert all(re.match(r"\d\d-\w\w\w-\d{4} \d\d:\d\d:\d\d\.\d{3} ", l) for l in lines)
    else:
        assert not debug.exists() or debug.read_text() == ""


def test_lightweight_resolver_only_mode_starts_and_stops(program, tmp_path, port):
    conf = write_conf(tmp_path / "p.conf", "")
    p = program([kestrel(), "-l", "-g", "-n", "1", "-p", port, "-c", conf],
                ready=lambda: (tmp_path / "run" / "kestrel.pid").exists())
    p.wait_for(logged(p, "running"))
    assert f"loading configuration from '{conf}'" in text(p)
    assert p.stop() == 0
    sanitizer_clean(text(p))


def test_crypto_engine_is_refused_by_the_server_core(tmp_path, port):
    conf = write_conf(tmp_path / "k.conf", "")
    r = run(["-g", "-E", "no-such-engine", "-n", "1", "-p", str(port), "-c", str(conf)],
            tmp_path)
    assert r.returncode == 1
    assert "initializing DST: " in r.stderr
    assert r.stderr.rstrip().endswith("exiting (due to fatal error)")


def test_a_stop_during_start_up_is_no_fatal_error(program, tmp_path, port):
    # SIGTERM as soon as the pid file appears lands in the middle of the
    # first configuration load (views, resolvers, dispatches): the daemon
    # must go away as asked, with status 0, whatever the load was doing.
    conf = write_conf(tmp_path / "k.conf", "", options="  recursion yes;\n")
    for _ in range(20):
        pid_file = tmp_path / "run" / "kestrel.pid"
        if pid_file.exists():
            pid_file.unlink()
        p = program([kestrel(), "-f", "-n", "1", "-T", "nosyslog", "-p", port, "-c", conf],
                    ready=lambda: pid_file.exists())
        status = p.stop()
        assert status == 0, text(p)[-2000:]
        assert "exiting (due to fatal error)" not in text(p)
