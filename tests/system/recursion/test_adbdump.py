"""The dump of the caches (kctl dumpdb) writes each view's address
database after its cache: the servers asked while resolving, with their
round-trip times."""
import os
import re

from conftest import HERE, LAME, LEAF, ROOT, TLD, Kestrel
from loadmodule import load

_system = load("system_conftest_adb", HERE.parent / "conftest.py")
_ctl = load("ctlutil_adb", HERE.parent / "control" / "ctlutil.py", conftest=_system)


def wait_until_file(path, text):
    """The file's text once it holds `text` (the dump is written after
    kctl's answer)."""
    _system.wait_until(lambda: path.exists() and text in path.read_text(errors="replace"),
                       120, f"{path.name} with {text!r}")
    return path.read_text(errors="replace")


def test_dumpdb_writes_the_address_database(netns, hierarchy, tmp_path):
    keyfile, name, secret = _ctl.make_key(tmp_path)
    sock = tmp_path / "kctl.sock"
    k = Kestrel(tmp_path / "k", hierarchy.hint,
                extra_options=f'  dump-file "{tmp_path}/dump.db";\n',
                body=_ctl.key_statement(name, secret) +
                f'controls {{ unix "{sock}" perm 0600 owner {os.getuid()} '
                f'group {os.getgid()} keys {{ "{name}"; }}; }};\n')
    try:
        assert k.query("www.example.lab.").rcode() == 0
        assert k.query("www.lame.lab.").rcode() == 2  # SERVFAIL: it refuses
        r = _ctl.kctl(["dumpdb", "-cache"], keyfile=keyfile, server=sock)
        assert r.returncode == 0, r.stderr
        dump = wait_until_file(tmp_path / "dump.db", "; Dump complete")
        cache_at = dump.index("; Cache dump of view")
        adb_at = dump.index("; Address database dump")
        assert cache_at < adb_at
        adb = dump[adb_at:]
        for server in (ROOT, TLD, LEAF, LAME):
            assert re.search(rf"^; {re.escape(server)}#53 srtt [1-9]", adb, re.M), adb
    finally:
        k.stop()
