"""kctl's commands that drive transfers in and NOTIFY, against a kestrel
slave of a kestrel master (the master sends no NOTIFY of its own to the
slave, so every change the slave takes is the command's doing): refresh,
retransfer (the whole zone again, even at an equal serial), reload of a
slave zone, notify (a NOTIFY reaches a listener); sync -clean with the
journal an update wrote, and a frozen zone's file left to the operator."""
import os
import socket
import subprocess
import time

import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.update
import pytest

from conftest import free_port, wait_until
from udp_responder import UdpResponder
from ctlutil import Daemon, key_statement, kctl, make_key, soa_serial, write_conf, zone_text

ZONE = "sec.example"


def controls(name, secret, port):
    return (key_statement(name, secret) +
            f'controls {{ inet 127.0.0.1 port {port} allow {{ 127.0.0.1; }} '
            f'keys {{ "{name}"; }}; }};\n')


class NotifyListener:
    """Counts the NOTIFY messages for ZONE that reach a UDP port, and
    answers them as a slave would."""

    def __init__(self):
        self.port = free_port()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", self.port))
        self.count = 0
        self.responder = UdpResponder(self.sock, self.answer)

    def answer(self, data):
        msg = dns.message.from_wire(data)
        if msg.opcode() != dns.opcode.NOTIFY or msg.question[0].name.to_text() != ZONE + ".":
            return None
        self.count += 1
        return dns.message.make_response(msg).to_wire()

    def close(self):
        self.responder.stop()
        self.sock.close()


@pytest.fixture
def pair(program, tmp_path):
    keyfile, name, secret = make_key(tmp_path)
    listener = NotifyListener()
    mdir, sdir = tmp_path / "master", tmp_path / "slave"
    mdir.mkdir()
    sdir.mkdir()
    m_dns, m_ctl, s_dns, s_ctl = free_port(), free_port(), free_port(), free_port()
    (mdir / "sec.db").write_text(zone_text(1))
    mconf = write_conf(mdir, m_dns, controls(name, secret, m_ctl),
                       f'zone "{ZONE}" {{ type master; file "sec.db"; notify explicit; '
                       f'also-notify {{ 127.0.0.1 port {listener.port}; }}; }};\n')
    master = Daemon(program, mdir, mconf)
    (sdir / "plain.db").write_text(zone_text(1))
    sconf = write_conf(sdir, s_dns, controls(name, secret, s_ctl),
                       f'zone "{ZONE}" {{ type slave; file "sec.bk"; '
                       f'masters {{ 127.0.0.1 port {m_dns}; }}; }};\n'
                       'zone "plain.example" { type master; file "plain.db"; };\n')
    slave = Daemon(program, sdir, sconf)
    master.dns_port, master.ctl_port = m_dns, m_ctl
    slave.dns_port, slave.ctl_port = s_dns, s_ctl
    yield keyfile, master, slave, listener
    listener.close()


def www(port):
    out = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), "+short", f"www.{ZONE}", "A"],
                         capture_output=True, text=True, timeout=30).stdout.split()
    return sorted(out)


def reload_master(keyfile, master, text):
    (master.dir / "sec.db").write_text(text)
    os.utime(master.dir / "sec.db", (time.time() + 5, time.time() + 5))
    r = kctl(["reload", ZONE], keyfile=keyfile, port=master.ctl_port)
    assert (r.returncode, r.stdout) == (0, "zone reload successful\n"), r.stderr


def test_refresh_retransfer_and_reload_of_a_slave_zone(pair):
    keyfile, master, slave, _ = pair
    wait_until(lambda: soa_serial(slave.dns_port, ZONE) == 1, 60, "the first transfer")

    def ctl(*args):
        return kctl(list(args), keyfile=keyfile, port=slave.ctl_port)

    # refresh: a newer serial is taken at once, not after the SOA's refresh time.
    reload_master(keyfile, master, zone_text(2))
    r = ctl("refresh", ZONE)
    assert (r.stdout, r.stderr, r.returncode) == ("zone refresh queued\n", "", 0)
    wait_until(lambda: soa_serial(slave.dns_port, ZONE) == 2, 60, "serial 2 after refresh")

    # reload of a slave zone is a refresh.
    reload_master(keyfile, master, zone_text(3))
    r = ctl("reload", ZONE)
    assert (r.stdout, r.stderr, r.returncode) == ("zone refresh queued\n", "", 0)
    wait_until(lambda: soa_serial(slave.dns_port, ZONE) == 3, 60, "serial 3 after reload")

    # retransfer: the whole zone again, though the serial did not change.
    reload_master(keyfile, master, zone_text(3) + "www A 192.0.2.200\n")
    assert www(slave.dns_port) == ["192.0.2.3"]
    r = ctl("retransfer", ZONE)
    assert (r.stdout, r.stderr, r.returncode) == ("", "", 0)
    wait_until(lambda: www(slave.dns_port) == ["192.0.2.200", "192.0.2.3"], 60,
               "the zone transferred again")
    assert soa_serial(slave.dns_port, ZONE) == 3

    # Zones that are not secondaries.
    for cmd, out, err in [
            ("refresh", "not a slave or stub zone\n", "kctl: 'refresh' failed: failure\n"),
            ("retransfer", "", "kctl: 'retransfer' failed: not found\n")]:
        r = ctl(cmd, "plain.example")
        assert (r.stdout, r.stderr, r.returncode) == (out, err, 1), cmd


def test_notify_sends_the_zones_notify_again(pair):
    keyfile, master, _, listener = pair
    # The load's NOTIFY first, then one more for the command.
    wait_until(lambda: listener.count >= 1, 60, "the NOTIFY after load")
    before = listener.count
    r = kctl(["notify", ZONE], keyfile=keyfile, port=master.ctl_port)
    assert (r.stdout, r.stderr, r.returncode) == ("zone notify queued\n", "", 0)
    wait_until(lambda: listener.count > before, 60, "the NOTIFY of the command")


def dynamic_daemon_proc(program, tmp_path):
    """kestrel with dyn.example (serial 10) taking updates from loopback;
    (key file, DNS port, control port, the daemon, its configuration)."""
    keyfile, name, secret = make_key(tmp_path)
    dns_port, ctl_port = free_port(), free_port()
    (tmp_path / "dyn.db").write_text(zone_text(10))
    conf = write_conf(tmp_path, dns_port, controls(name, secret, ctl_port),
                      'zone "dyn.example" { type master; file "dyn.db"; '
                      'allow-update { 127.0.0.1; }; };\n')
    return keyfile, dns_port, ctl_port, Daemon(program, tmp_path, conf), conf


def dynamic_daemon(program, tmp_path):
    return dynamic_daemon_proc(program, tmp_path)[:3]


def update_add(dns_port, name, addr):
    u = dns.update.UpdateMessage("dyn.example")
    u.add(name, 300, "A", addr)
    assert dns.query.udp(u, "127.0.0.1", port=dns_port, timeout=10).rcode() == dns.rcode.NOERROR


def test_sync_clean_writes_the_update_and_removes_the_journal(program, tmp_path):
    keyfile, dns_port, ctl_port = dynamic_daemon(program, tmp_path)
    update_add(dns_port, "synced", "192.0.2.44")
    journal = tmp_path / "dyn.db.jnl"
    assert journal.exists()
    r = kctl(["sync", "-clean", "dyn.example"], keyfile=keyfile, port=ctl_port)
    assert (r.stdout, r.stderr, r.returncode) == ("", "", 0)
    assert not journal.exists()
    text = (tmp_path / "dyn.db").read_text()
    assert "synced" in text and "192.0.2.44" in text
    assert soa_serial(dns_port, "dyn.example") == 11
    # Still dynamic: the next update makes a journal again.
    update_add(dns_port, "after", "192.0.2.45")
    assert journal.exists()


def test_a_frozen_zone_file_is_left_to_the_operator_and_thaw_takes_it(program, tmp_path):
    keyfile, dns_port, ctl_port = dynamic_daemon(program, tmp_path)
    zone_file = tmp_path / "dyn.db"
    update_add(dns_port, "before", "192.0.2.46")
    # Frozen before the file's scheduled dump is due: the operator edits it.
    r = kctl(["freeze", "dyn.example"], keyfile=keyfile, port=ctl_port)
    assert r.returncode == 0, r.stderr
    edited = zone_text(20) + "handmade A 192.0.2.47\n"
    zone_file.write_text(edited)
    # Past the time the dump was due (a minute after the update).
    time.sleep(75)
    assert zone_file.read_text() == edited
    # Thawed, the edit is served, and the journal the update wrote goes on:
    # the step to the edited file is journaled, the next update follows it.
    r = kctl(["thaw", "dyn.example"], keyfile=keyfile, port=ctl_port)
    assert (r.returncode, r.stdout) == (0, "The zone reload and thaw was successful.\n"), \
        r.stderr
    assert soa_serial(dns_port, "dyn.example") == 20
    update_add(dns_port, "after", "192.0.2.48")
    assert soa_serial(dns_port, "dyn.example") == 21
    ixfr = subprocess.run(["kdig", "@127.0.0.1", "-p", str(dns_port), "dyn.example", "IXFR=11"],
                          capture_output=True, text=True, timeout=30).stdout
    assert "handmade" in ixfr and "after" in ixfr, ixfr
