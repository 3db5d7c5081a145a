"""Against kestrel's update policies: `update-policy local` grants the
session key the daemon itself writes (amend -l reads it), and SIG(0)
updates are checked by the daemon against the signer's KEY record in its
own zone, so a `self` rule can grant a host its own name."""
import pytest

from conftest import ZONE, start_kestrel
from testkeys import KEYS
from wiretools import rsa_pair

SESSION = "/usr/local/var/run/kestrel/session.key"

KEYED = """$TTL 300
@ SOA ns hostmaster 1 3600 600 86400 300
@ NS ns
ns A 192.0.2.1
"""


@pytest.fixture(scope="module")
def daemon(ns, local_root, tmp_path_factory):
    d = tmp_path_factory.mktemp("kestrel-policy")
    host_base, _, _ = rsa_pair(d, "host.keyed.test.")
    # A pair whose KEY is not in the zone: it names no one there.
    stranger_base, _, _ = rsa_pair(d, "stranger.keyed.test.")
    key_line = open(f"{host_base}.key").read()
    (d / "example.db").write_text(ZONE)
    (d / "keyed.db").write_text(KEYED + key_line)
    (d / "kestrel.conf").write_text(
        "options {\n"
        f'  directory "{d}";\n'
        "  pid-file none;\n"
        "  listen-on { 127.0.0.1; };\n"
        "  listen-on-v6 { none; };\n"
        "  recursion no;\n"
        "};\n"
        f'key "sha256key" {{ algorithm hmac-sha256; secret "{KEYS["sha256key."][1]}"; }};\n'
        'zone "example." { type master; file "example.db"; update-policy local; };\n'
        'zone "keyed.test." { type master; file "keyed.db"; update-policy {\n'
        '  grant host.keyed.test. self host.keyed.test. A;\n'
        '  grant stranger.keyed.test. self stranger.keyed.test. A; }; };\n')
    proc, log = start_kestrel(ns, d)
    ns.host_key, ns.stranger_key, ns.log = f"{host_base}.private", f"{stranger_base}.private", log
    yield ns
    ns.stop(proc)


def lookup(ns, name):
    r = ns.run(["kdig", "@127.0.0.1", "+short", "+time=2", "+retry=1", name, "A"])
    return r.stdout.split()


def test_local_policy_takes_the_daemons_own_session_key(daemon, local_root, amend):
    text = (local_root / "var/run/kestrel/session.key").read_text()
    assert 'key "local-ddns"' in text
    r = amend("-l", input="zone example.\nadd local.example. 300 A 192.0.2.71\nsend\n")
    assert r.returncode == 0, r.stderr
    assert lookup(daemon, "local.example.") == ["192.0.2.71"]


def test_local_policy_refuses_other_keys_and_unsigned(daemon, amend):
    for args in (["-y", f"hmac-sha256:sha256key:{KEYS['sha256key.'][1]}"], []):
        r = amend(*args, input="server 127.0.0.1\nzone example.\n"
                                "add other.example. 300 A 192.0.2.72\nsend\n")
        assert (r.returncode, r.stderr) == (2, "update failed: REFUSED\n"), args
    assert lookup(daemon, "other.example.") == []


@pytest.mark.parametrize("key,name,answer", [
    ("host", "host.keyed.test.", None),          # its own name, by the self rule
    ("host", "else.keyed.test.", "REFUSED"),     # another name
    # No KEY in the zone: the signature cannot be checked, as with a TSIG
    # key the server does not know.
    ("stranger", "stranger.keyed.test.", "NOTAUTH"),
])
def test_sig0_updates_checked_against_the_zones_key(daemon, amend, key, name, answer):
    applied = answer is None
    keyfile = daemon.host_key if key == "host" else daemon.stranger_key
    addr = "192.0.2.73" if applied else "192.0.2.74"
    r = amend("-k", keyfile, input=f"server 127.0.0.1\nzone keyed.test.\n"
                                   f"add {name} 300 A {addr}\nsend\n")
    if applied:
        assert r.returncode == 0, r.stderr
        assert lookup(daemon, name) == [addr]
    else:
        assert (r.returncode, r.stderr) == (2, f"update failed: {answer}\n")
        assert lookup(daemon, name) == []
