"""kctl sign, loadkeys and signing -list against zones whose keys the
daemon handles (auto-dnssec): keys put into the key directory are taken
at the command, not only at the next key reread, and the signing state
records at a zone's apex are listed."""
import subprocess
import time

import pytest

from conftest import free_port
from ctlutil import Daemon, inet_channel, kctl, write_conf

ZONE = ("$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n NS ns\nns A 127.0.0.1\n"
        "www A 192.0.2.1\n")


def keygen(d, zone, ksk):
    r = subprocess.run(["ldns-keygen", "-a", "ECDSAP256SHA256"] + (["-k"] if ksk else []) + [zone],
                       cwd=d, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@pytest.fixture
def daemon(program, tmp_path):
    keyfile, _, _, ctl_port, controls = inet_channel(tmp_path)
    dns_port = free_port()
    keys = tmp_path / "keys"
    keys.mkdir()
    zones = ""
    # The key reread interval is a day: only the command can bring new keys
    # in within the test.
    for zone, opts in [("maintained.example", "auto-dnssec maintain; "
                                              "dnssec-loadkeys-interval 1440;"),
                       ("allowed.example", "auto-dnssec allow; allow-update { 127.0.0.1; };"),
                       ("plain.example", "")]:
        (tmp_path / f"{zone}.db").write_text(ZONE)
        zones += (f'zone "{zone}" {{ type master; file "{zone}.db"; '
                  f'key-directory "{keys}"; {opts} }};\n')
    conf = write_conf(tmp_path, dns_port, controls, zones)
    d = Daemon(program, tmp_path, conf)
    d.keyfile, d.dns_port, d.ctl_port, d.keys = keyfile, dns_port, ctl_port, keys
    d.program, d.conf = program, conf
    return d


def ctl(d, *args):
    return kctl(args, keyfile=d.keyfile, port=d.ctl_port)


def records(d, name, rtype):
    r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(d.dns_port), "+dnssec", "+norec",
                        "+noall", "+answer", name, rtype],
                       capture_output=True, text=True, timeout=30)
    return [line.split() for line in r.stdout.splitlines() if line.strip()]


def wait_signed(d, zone, nkeys, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        dnskeys = [f for f in records(d, zone, "DNSKEY") if f[3] == "DNSKEY"]
        sigs = [f for f in records(d, f"www.{zone}", "A") if f[3] == "RRSIG"]
        if len(dnskeys) == nkeys and sigs:
            return
        time.sleep(0.2)
    pytest.fail(f"{zone} not signed with {nkeys} keys within {timeout}s")


def test_loadkeys_takes_new_keys_at_once(daemon):
    zone = "maintained.example"
    assert records(daemon, zone, "DNSKEY") == []
    keygen(daemon.keys, zone, True)
    keygen(daemon.keys, zone, False)
    r = ctl(daemon, "loadkeys", zone)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    wait_signed(daemon, zone, 2)


def test_sign_signs_a_zone_whose_keys_are_only_allowed(daemon):
    zone = "allowed.example"
    keygen(daemon.keys, zone, True)
    keygen(daemon.keys, zone, False)
    # Keys alone do not sign a zone the daemon does not maintain.
    assert records(daemon, zone, "DNSKEY") == []
    r = ctl(daemon, "sign", zone)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    wait_signed(daemon, zone, 2)


@pytest.mark.parametrize("args,err", [
    (["loadkeys", "allowed.example"], "permission denied"),
    (["sign", "plain.example"], "permission denied"),
    (["loadkeys", "plain.example"], "permission denied"),
    (["sign", "nosuch.example"], "not found"),
    (["sign"], "unexpected end of input"),
])
def test_sign_and_loadkeys_refusals(daemon, args, err):
    r = ctl(daemon, *args)
    assert (r.returncode, r.stderr) == (1, f"kctl: '{args[0]}' failed: {err}\n")


def test_signing_list_shows_the_apex_records(daemon, tmp_path):
    zone = "plain.example"
    r = ctl(daemon, "signing", "-list", zone)
    assert (r.returncode, r.stdout, r.stderr) == (0, "No signing records found\n", "")
    # Signing state records as a signing pass leaves them (algorithm 13,
    # key 4660; the last byte says done), put into the file by hand.
    (tmp_path / f"{zone}.db").write_text(
        ZONE.replace(" 1 3600", " 2 3600") +
        "@ TYPE65534 \\# 5 0D12340001\n@ TYPE65534 \\# 5 0D56780000\n")
    assert ctl(daemon, "reload", zone).returncode == 0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        soa = [f for f in records(daemon, zone, "SOA") if f[3] == "SOA"]
        if soa and soa[0][6] == "2":
            break
        time.sleep(0.2)
    r = ctl(daemon, "signing", "-list", zone)
    assert r.returncode == 0, r.stderr
    assert sorted(r.stdout.splitlines()) == ["Done signing with key 4660/ECDSAP256SHA256",
                                             "Signing with key 22136/ECDSAP256SHA256"]


def serial(d, zone):
    soa = [f for f in records(d, zone, "SOA") if f[3] == "SOA"]
    return int(soa[0][6]) if soa else None


def list_when(d, zone, expected, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = ctl(d, "signing", "-list", zone)
        if sorted(r.stdout.splitlines()) == expected:
            return
        time.sleep(0.2)
    pytest.fail(f"signing -list never gave {expected}: {r.stdout!r}")


def test_signing_clear_takes_finished_records_away(daemon, tmp_path):
    zone = "plain.example"
    # Done with 4660/13 and 4661/13, done removing 22136/8, still signing
    # with 22136/13.
    (tmp_path / f"{zone}.db").write_text(
        ZONE.replace(" 1 3600", " 2 3600") +
        "@ TYPE65534 \\# 5 0D12340001\n@ TYPE65534 \\# 5 0D12350001\n"
        "@ TYPE65534 \\# 5 0856780101\n@ TYPE65534 \\# 5 0D56780000\n")
    assert ctl(daemon, "reload", zone).returncode == 0
    list_when(daemon, zone, ["Done removing signatures for key 22136/RSASHA256",
                             "Done signing with key 4660/ECDSAP256SHA256",
                             "Done signing with key 4661/ECDSAP256SHA256",
                             "Signing with key 22136/ECDSAP256SHA256"])
    before = serial(daemon, zone)
    r = ctl(daemon, "signing", "-clear", "4660/ECDSAP256SHA256", zone)
    assert (r.returncode, r.stdout, r.stderr) == (0, "request queued\n", "")
    list_when(daemon, zone, ["Done removing signatures for key 22136/RSASHA256",
                             "Done signing with key 4661/ECDSAP256SHA256",
                             "Signing with key 22136/ECDSAP256SHA256"])
    assert serial(daemon, zone) > before
    # The work still running keeps its record.
    r = ctl(daemon, "signing", "-clean", "all", zone)
    assert (r.returncode, r.stdout) == (0, "request queued\n")
    list_when(daemon, zone, ["Signing with key 22136/ECDSAP256SHA256"])
    # The change is journaled: a restart keeps it.
    daemon.proc.stop()
    Daemon(daemon.program, daemon.dir, daemon.conf)
    list_when(daemon, zone, ["Signing with key 22136/ECDSAP256SHA256"])


@pytest.mark.parametrize("key,err", [
    ("4660", "syntax error"),
    ("x/13", "syntax error"),
    ("70000/13", "syntax error"),
    ("4660/nosuch", "syntax error"),
])
def test_signing_clear_refuses_what_is_no_key(daemon, key, err):
    r = ctl(daemon, "signing", "-clear", key, "plain.example")
    assert (r.returncode, r.stderr) == (1, f"kctl: 'signing' failed: {err}\n")
