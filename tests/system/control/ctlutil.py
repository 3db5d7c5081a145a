"""Shared by the control-channel tests: a key from kctl-confgen -a, a
daemon with control channels on loopback, and kctl runs."""
import base64
import os
import re
import subprocess
from pathlib import Path

from conftest import binary, free_port

ENV = {"ASAN_OPTIONS": "detect_leaks=1"}


def make_key(directory, name="kctl-key"):
    """A key file as kctl-confgen -a writes it; (path, name, secret bytes)."""
    path = Path(directory) / "kctl.key"
    subprocess.run([binary("kctl-confgen"), "-a", "-c", str(path), "-k", name],
                   check=True, capture_output=True, timeout=60)
    secret = re.search(r'secret "([^"]+)"', path.read_text()).group(1)
    return path, name, base64.b64decode(secret)


def key_statement(name, secret):
    return (f'key "{name}" {{ algorithm hmac-md5; '
            f'secret "{base64.b64encode(secret).decode()}"; }};\n')


SOA_ZONE = ("$TTL 300\n@ SOA ns hostmaster {serial} 3600 600 86400 300\n"
            " NS ns\nns A 127.0.0.1\nwww A 192.0.2.{serial_mod}\n")


def zone_text(serial):
    return SOA_ZONE.format(serial=serial, serial_mod=serial % 250)


def inet_channel(directory):
    """A key from kctl-confgen -a and a TCP control channel on loopback
    keyed by it: (key file, key name, secret, port, configuration text)."""
    keyfile, name, secret = make_key(directory)
    port = free_port()
    controls = (key_statement(name, secret) +
                f'controls {{ inet 127.0.0.1 port {port} allow {{ 127.0.0.1; }} '
                f'keys {{ "{name}"; }}; }};\n')
    return keyfile, name, secret, port, controls


def write_conf(directory, dns_port, controls, extra="", options=""):
    d = Path(directory)
    conf = d / "kestrel.conf"
    conf.write_text(
        "options {\n"
        f"  listen-on port {dns_port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }};\n"
        f'  directory "{d}"; pid-file "{d}/kestrel.pid";\n'
        "  empty-zones-enable no;\n"
        f"{options}"
        "};\n" + controls + extra)
    return conf


class Daemon:
    def __init__(self, program, directory, conf):
        self.dir = Path(directory)
        self.proc = program([binary("kestrel"), "-g", "-c", conf], cwd=directory, env=ENV)
        self.proc.wait_for(lambda: "running" in self.log(), timeout=60, what="running")

    def log(self):
        return self.proc.stderr_path.read_text(errors="replace")

    def wait_log(self, text, timeout=30):
        self.proc.wait_for(lambda: text in self.log(), timeout=timeout, what=repr(text))


def kctl(args, keyfile=None, port=None, server=None, timeout=120, conf=None):
    argv = [binary("kctl")]
    if conf is not None:
        argv += ["-c", str(conf)]
    if keyfile is not None:
        argv += ["-k", str(keyfile)]
    if port is not None:
        argv += ["-p", str(port)]
    if server is not None:
        argv += ["-s", str(server)]
    env = dict(os.environ)
    env.update(ENV)
    return subprocess.run(argv + list(args), capture_output=True, text=True, timeout=timeout,
                          env=env, stdin=subprocess.DEVNULL)


def soa_serial(dns_port, zone):
    out = subprocess.run(["kdig", "@127.0.0.1", "-p", str(dns_port), "+short", zone, "SOA"],
                         capture_output=True, text=True, timeout=30).stdout.split()
    return int(out[2]) if len(out) >= 3 else None
