"""Against kestrel: the daemon applies the updates amend signs with a key
its allow-update grants (-y, and -l with a key clause at the session key's
place), and refuses the same update unsigned.  The daemon's own session
key under `update-policy local`, and SIG(0): test_kestrel_policy.py."""

import pytest

from conftest import ZONE, start_kestrel
from testkeys import KEYS

SESSION = "/usr/local/var/run/kestrel/session.key"


@pytest.fixture(scope="module")
def kestrel(ns, local_root, tmp_path_factory):
    root = local_root
    d = tmp_path_factory.mktemp("kestrel")
    (d / "example.db").write_text(ZONE)
    (d / "kestrel.conf").write_text(
        "options {\n"
        f'  directory "{d}";\n'
        "  pid-file none;\n"
        "  listen-on { 127.0.0.1; };\n"
        "  listen-on-v6 { none; };\n"
        "  recursion no;\n"
        "  session-keyfile none;\n"
        "};\n"
        f'key "sha256key" {{ algorithm hmac-sha256; secret "{KEYS["sha256key."][1]}"; }};\n'
        'zone "example." { type master; file "example.db"; '
        'allow-update { key "sha256key"; }; };\n')
    (root / "var/run/kestrel/session.key").write_text(
        f'key "sha256key" {{\n\talgorithm hmac-sha256;\n\tsecret "{KEYS["sha256key."][1]}";\n}};\n')
    proc, _ = start_kestrel(ns, d)
    yield ns
    ns.stop(proc)


def lookup(ns, name):
    r = ns.run(["kdig", "@127.0.0.1", "+short", "+time=2", "+retry=1", name, "A"])
    return r.stdout.split()


def test_update_signed_with_a_granted_key(kestrel, amend):
    r = amend("-y", f"hmac-sha256:sha256key:{KEYS['sha256key.'][1]}",
              input="server 127.0.0.1\nadd signed.example. 300 A 192.0.2.60\nsend\n")
    assert r.returncode == 0, r.stderr
    assert lookup(kestrel, "signed.example.") == ["192.0.2.60"]


def test_local_only_updates_with_the_session_key(kestrel, amend):
    r = amend("-l", input="zone example.\nadd local.example. 300 A 192.0.2.61\nsend\n")
    assert r.returncode == 0, r.stderr
    assert lookup(kestrel, "local.example.") == ["192.0.2.61"]


def test_local_only_discovers_the_zone_from_the_daemon(kestrel, amend):
    """Without "zone": the SOA query goes to the local server, signed."""
    r = amend("-l", input="add found.example. 300 A 192.0.2.62\nsend\n")
    assert r.returncode == 0, r.stderr
    assert lookup(kestrel, "found.example.") == ["192.0.2.62"]


def test_unsigned_update_is_refused(kestrel, amend):
    r = amend(input="server 127.0.0.1\nzone example.\nadd no.example. 300 A 192.0.2.63\nsend\n")
    assert r.returncode == 2
    assert r.stderr == "update failed: REFUSED\n"
    assert lookup(kestrel, "no.example.") == []
