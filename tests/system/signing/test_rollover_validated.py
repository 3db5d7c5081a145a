"""A ZSK rollover by timing metadata, asked through a validating resolver:
Unbound on loopback with the zone's KSK as its trust anchor and kestrel as
the zone's server answers with the AD bit before the rollover (new ZSK
published, old one signing) and after it (old one retired and deleted,
new one signing), with signatures of the key that should sign by then.
"""
import shutil
import time
from pathlib import Path

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent


_m = _load("maintain_tests", HERE / "test_maintain.py")
_system = _load("system_conftest", HERE.parent / "conftest.py")
master = _m.master  # the fixture
ORIGIN = _m.ORIGIN
maintained, tag = _m.maintained, _m.tag
zone_text, wait_until = _m.zone_text, _m.wait_until
Program, free_port = _system.Program, _system.free_port


class Unbound:
    """Unbound validating dyn.test with its KSK, the zone asked of kestrel."""

    def __init__(self, workdir, anchor, kestrel_port):
        if shutil.which("unbound") is None:
            pytest.fail("unbound is not installed (scripts/setup.sh installs it)")
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        (self.dir / "unbound.conf").write_text(
            "server:\n"
            "  interface: 127.0.0.1\n"
            f"  port: {self.port}\n"
            "  do-daemonize: no\n"
            '  username: ""\n'
            '  chroot: ""\n'
            f'  directory: "{self.dir}"\n'
            '  pidfile: ""\n'
            '  logfile: ""\n'
            "  use-syslog: no\n"
            "  verbosity: 1\n"
            "  val-log-level: 2\n"
            "  do-ip6: no\n"
            "  do-not-query-localhost: no\n"
            "  access-control: 127.0.0.0/8 allow\n"
            '  module-config: "validator iterator"\n'
            f'  trust-anchor: "{anchor}"\n'
            "  cache-max-ttl: 1\n"
            "  cache-max-negative-ttl: 1\n"
            "  ratelimit: 0\n"
            "  ip-ratelimit: 0\n"
            "  num-threads: 1\n"
            # test. is one of the names served locally by default.
            '  local-zone: "test." nodefault\n'
            "stub-zone:\n"
            f'  name: "{ORIGIN}"\n'
            f"  stub-addr: 127.0.0.1@{kestrel_port}\n")
        self.proc = Program(["unbound", "-d", "-c", str(self.dir / "unbound.conf")], self.dir)
        self.proc.wait_for(lambda: self.answer("www.dyn.test.") is not None, 60, "answering")

    def answer(self, name, rdtype="A"):
        q = dns.message.make_query(name, rdtype, want_dnssec=True)
        try:
            return dns.query.udp(q, "127.0.0.1", port=self.port, timeout=3)
        except Exception:
            return None

    def stop(self):
        self.proc.stop()


def validated_by(u, keytag):
    """www.dyn.test A answered NOERROR with AD, signed by keytag."""
    r = u.answer("www.dyn.test.")
    if r is None or r.rcode() != dns.rcode.NOERROR or not r.flags & dns.flags.AD:
        return False
    tags = {rd.key_tag for rrset in r.answer if rrset.rdtype == 46 for rd in rrset}
    return keytag in tags


def test_zsk_rollover_validates_at_every_step(master, tmp_path):
    d = tmp_path / "keys"
    d.mkdir()
    ksk, old, new = _m.rollover_keys(d)
    m = maintained(master, d, zone_text(), "dnssec-loadkeys-interval 1;")
    wait_until(lambda: m.rrset(ORIGIN, "DNSKEY"), timeout=60, what="the zone signed")
    owner, _, _, key = (d / f"{ksk}.key").read_text().split(";")[0].split(None, 3)
    anchor = f"{owner} DNSKEY {key.strip()}"
    u = Unbound(tmp_path / "unbound", anchor, m.port)
    try:
        wait_until(lambda: validated_by(u, tag(old)), timeout=60,
                   what="validated, signed by the old ZSK")
        serial = m.serial()
        wait_until(lambda: m.serial() != serial, timeout=300, what="the zone re-signed by its timer")
        wait_until(lambda: validated_by(u, tag(new)), timeout=60,
                   what="validated, signed by the new ZSK")
        # A name that does not exist: the denial validates too.
        r = u.answer("nothere.dyn.test.")
        assert r is not None and r.rcode() == dns.rcode.NXDOMAIN and r.flags & dns.flags.AD
        assert "validation failure" not in u.proc.stderr()
    finally:
        u.stop()
