"""kctl's configuration file: servers, keys, ports and addresses, and
the precedence of the command line."""
import base64

import pytest

from conftest import free_port
from ctlutil import Daemon, inet_channel, kctl, write_conf


@pytest.fixture
def daemon(program, tmp_path):
    _, name, secret, ctl_port, controls = inet_channel(tmp_path)
    dns_port = free_port()
    conf = write_conf(tmp_path, dns_port, controls)
    d = Daemon(program, tmp_path, conf)
    d.secret, d.ctl_port, d.name = secret, ctl_port, name
    return d


def kctl_conf(tmp_path, body):
    path = tmp_path / "kctl.conf"
    path.write_text(body)
    return path


def key_clause(name, secret, algorithm="hmac-md5"):
    return (f'key "{name}" {{ algorithm {algorithm}; '
            f'secret "{base64.b64encode(secret).decode()}"; }};\n')


def test_default_server_and_key_from_the_file(daemon, tmp_path):
    conf = kctl_conf(tmp_path,
                     'options { default-server local; default-key "ops"; '
                     f'default-port {daemon.ctl_port}; }};\n'
                     'server "local" { addresses { 127.0.0.1; }; };\n' +
                     key_clause("ops", daemon.secret) + key_clause("other", b"x" * 16))
    r = kctl(["-y", "ops", "status"], conf=conf)
    assert r.returncode == 0, r.stderr
    assert r.stdout.rstrip().endswith("server is up and running")


def test_server_key_port_and_unsupported_algorithm(daemon, tmp_path):
    conf = kctl_conf(tmp_path,
                     f'server "local" {{ key "ops"; port {daemon.ctl_port}; '
                     'addresses { 127.0.0.1; }; };\n'
                     'server "nokey" { addresses { 127.0.0.1; }; };\n'
                     'options { default-key "ops"; };\n' +
                     key_clause("ops", daemon.secret) +
                     key_clause("sha", daemon.secret, "hmac-sha256"))
    assert kctl(["-s", "local", "status"], conf=conf).returncode == 0
    r = kctl(["-s", "nokey", "status"], conf=conf)
    assert (r.returncode, r.stderr) == (1, "kctl: get key for server: not found\n")
    r = kctl(["-s", "local", "-y", "sha", "status"], conf=conf)
    assert (r.returncode, r.stderr) == (1, "kctl: unsupported algorithm: hmac-sha256\n")
    r = kctl(["-s", "local", "-y", "missing", "status"], conf=conf)
    assert (r.returncode, r.stderr) == (1, "kctl: no key definition for name missing\n")


def test_twelve_addresses_keep_ten(daemon, tmp_path):
    addrs = " ".join(f"127.0.0.1 port {daemon.ctl_port};" for _ in range(12))
    conf = kctl_conf(tmp_path, f'server "local" {{ key "ops"; addresses {{ {addrs} }}; }};\n' +
                     key_clause("ops", daemon.secret))
    r = kctl(["-s", "local", "status"], conf=conf)
    assert r.returncode == 0, r.stderr
    dropped = [l for l in r.stderr.splitlines() if l.startswith("too many address: ")]
    assert dropped == [f"too many address: 127.0.0.1#{daemon.ctl_port}: dropped"] * 2


def test_next_address_after_a_refused_connection(daemon, tmp_path):
    closed = free_port()
    conf = kctl_conf(tmp_path,
                     f'server "local" {{ key "ops"; addresses {{ 127.0.0.1 port {closed}; '
                     f'127.0.0.1 port {daemon.ctl_port}; }}; }};\n' +
                     key_clause("ops", daemon.secret))
    r = kctl(["-s", "local", "status"], conf=conf)
    assert (r.returncode, r.stderr) == (0, "")
    r = kctl(["-V", "-s", "local", "status"], conf=conf)
    assert r.returncode == 0
    assert f"connection failed: 127.0.0.1#{closed}: Connection refused" in r.stderr
    # -p overrides the file's ports only where an address has none of its own.
    r = kctl(["-s", "local", "-p", str(closed), "status"], conf=conf)
    assert r.returncode == 0, r.stderr
