"""A small C module built here proves the module interface: its log lines
reach the daemon's log, it gets the words of its database text, broken
modules are refused with a clear message while the daemon keeps serving,
and the lock is taken exactly for modules that do not say they are
thread-safe."""
import shutil
import signal
import subprocess
import threading
from pathlib import Path

import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import HERE, MAIN, Kestrel, sanitizer_clean, wait_until

INCLUDE = HERE.parents[2] / "modules" / "include"
FILE_ZONE = """$TTL 300
@ SOA ns hostmaster 1 3600 600 86400 300
  NS ns
ns A 192.0.2.53
www A 192.0.2.80
"""
FILE_CONF = 'zone "file.test" { type master; file "file.test.db"; };\n'


def build_module(dest, *defines):
    cc = shutil.which("cc")
    assert cc, "no C compiler"
    out = Path(dest) / ("testmodule" + "".join(d.replace("-D", "_").replace("=", "")
                                               for d in defines) + ".so")
    r = subprocess.run([cc, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", f"-I{INCLUDE}",
                        *defines, "-o", str(out), str(HERE / "testmodule.c")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return out


def dlz(database, name="t"):
    return f'dlz "{name}" {{ database "{database}"; }};\n'


def start(tmp_path, body, threads=2):
    (tmp_path / "file.test.db").write_text(FILE_ZONE)
    return Kestrel(tmp_path, FILE_CONF + body, listen6=False, threads=threads)


def test_log_lines_and_arguments_reach_the_module(tmp_path):
    so = build_module(tmp_path)
    k = start(tmp_path, dlz(f"dlopen {so} first second"))
    try:
        r = k.client.ask("www.mod.test", "A")
        assert r.rcode() == dns.rcode.NOERROR
        assert [rd.to_text() for rrs in r.answer for rd in rrs] == ["192.0.2.1"]
        # The module's own line, through its log callback: the path first.
        assert f"testmodule 't': 3 arguments: {so} first second" in k.log()
        assert k.client.ask("nope.mod.test", "A").rcode() == dns.rcode.NXDOMAIN
    finally:
        k.stop()
    sanitizer_clean(k.log())


REFUSED = [
    (("-DTM_NO_LOOKUP",), "dlz_dlopen: library '{so}' is missing required symbol 'dlz_lookup'"),
    (("-DTM_VERSION=1",), "dlz_dlopen: incorrect version 1 should be 2 in '{so}'"),
    (("-DTM_VERSION=3",), "dlz_dlopen: incorrect version 3 should be 2 in '{so}'"),
    (("-DTM_NO_ALLNODES",),
     "dlz_dlopen: library '{so}' is missing required symbol 'dlz_allnodes'"),
]


def test_broken_modules_are_refused_and_the_daemon_keeps_serving(tmp_path):
    k = start(tmp_path, "")
    try:
        cases = [(f"dlopen {build_module(tmp_path, *d)}", m) for d, m in REFUSED]
        cases += [("dlopen", "dlz_dlopen driver for 't' needs a path to the shared library"),
                  (f"dlopen {tmp_path}/absent.so",
                   f"dlz_dlopen failed to open library '{tmp_path}/absent.so' - ")]
        failures = 0
        for database, message in cases:
            so = database.split()[1] if " " in database else ""
            message = message.format(so=so)
            k.write_conf(FILE_CONF + dlz(database))
            k.proc.signal(signal.SIGHUP)
            failures += 1
            wait_until(lambda: k.log().count("reloading configuration failed") >= failures,
                       60, f"the reload with {database} to fail")
            log = k.log()
            assert message in log, database
            if so:
                assert "dlz_dlopen of 't' failed" in log
            # The zones in service still answer.
            r = k.client.ask("www.file.test", "A")
            assert r.rcode() == dns.rcode.NOERROR and r.answer
        assert k.proc.alive()
    finally:
        k.stop()
    sanitizer_clean(k.log())


def most_concurrent(k, rounds=8, clients=8):
    """Asks from several clients at once; returns the most calls the module
    saw at the same time."""
    errors = []

    def ask():
        try:
            for _ in range(rounds):
                q = dns.message.make_query("www.mod.test", "A")
                r = dns.query.udp(q, MAIN, port=k.port, timeout=10)
                if r.rcode() != dns.rcode.NOERROR:
                    errors.append(r.rcode())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=ask) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, errors
    r = k.client.ask("stats.mod.test", "TXT")
    return int(r.answer[0][0].strings[0].decode().split("=")[1])


@pytest.mark.parametrize("threadsafe", [False, True])
def test_the_lock_is_taken_unless_the_module_is_thread_safe(tmp_path, threadsafe):
    so = build_module(tmp_path, *(["-DTM_THREADSAFE"] if threadsafe else []))
    k = start(tmp_path, dlz(f"dlopen {so}"), threads=4)
    try:
        if threadsafe:
            # Several workers inside the module at once (a busy machine may
            # take a few tries to overlap them).
            best = 0
            for _ in range(10):
                best = max(best, most_concurrent(k))
                if best > 1:
                    break
            assert best > 1
        else:
            assert most_concurrent(k) == 1
    finally:
        k.stop()
    sanitizer_clean(k.log())


# (variant, the update's answer, a line the module logs at the commit)
COMMITS = [
    ((), "NOERROR", "testmodule: closeversion of 'mod.test', commit 1"),
    (("-DTM_COMMIT_RESULT=0",), "NOERROR", "testmodule: commitversion of 'mod.test' answers 0"),
    (("-DTM_COMMIT_RESULT=25",), "SERVFAIL",
     "testmodule: commitversion of 'mod.test' answers 25"),
]


@pytest.mark.parametrize("defines,answer,line", COMMITS, ids=["closeversion-only", "commit-holds",
                                                               "commit-fails"])
def test_an_update_is_answered_by_what_the_modules_commit_says(tmp_path, defines, answer, line):
    so = build_module(tmp_path, "-DTM_UPDATES", *defines)
    secret = "dGVzdG1vZHVsZS11cGRhdGUta2V5"
    key = f'key "mod-key" {{ algorithm hmac-sha256; secret "{secret}"; }};\n'
    k = start(tmp_path, key + dlz(f"dlopen {so}"))
    try:
        text = f"server {MAIN} {k.port}\nzone mod.test.\nupdate add new.mod.test. 300 A 192.0.2.9\n"
        r = subprocess.run(["knsupdate", "-y", f"hmac-sha256:mod-key:{secret}"],
                           input=text + "send\nanswer\n", capture_output=True, text=True,
                           timeout=60)
        assert answer in r.stdout + r.stderr, r.stdout + r.stderr
        log = k.log()
        # Master-file lines: the owner absolute, with its final dot.
        assert "testmodule: add new.mod.test.\t300\tIN\tA\t192.0.2.9" in log
        assert "testmodule: subtract mod.test.\t300\tIN\tSOA\tns.mod.test. " in log
        assert line in log
        if answer == "SERVFAIL":
            assert "zone 'mod.test': commit failed" in log
    finally:
        k.stop()
    sanitizer_clean(k.log())
