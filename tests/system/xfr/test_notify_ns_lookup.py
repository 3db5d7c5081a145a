"""NOTIFY to NS servers whose addresses the zone does not hold: one in
another zone served here (known at once), one that only a forwarder
knows (looked up), one that has no address anywhere (nothing sent, no
failure).  Secondaries get NOTIFY on port 53, so kestrel and knotd run in
a network namespace of the test's own, where 127.0.0.x@53 are free."""
import re
from pathlib import Path

import pytest

from conftest import binary, sanitizer_clean, wait_until
from loadmodule import load as _load

HERE = Path(__file__).resolve().parent
Netns = _load("sift_conftest_for_xfr", HERE.parent / "sift" / "conftest.py").Netns

KPORT = 5300
ORIGIN = "example.test."


def example_zone(serial):
    return f"""$TTL 300
@ SOA ns1.example.test. hostmaster.example.test. {serial} 3600 600 86400 300
@ NS ns1
@ NS ns2.elsewhere.test.
@ NS ns3.far.test.
@ NS ns4.far.test.
ns1 A 127.0.0.1
www A 192.0.2.{serial}
"""


ELSEWHERE = """$TTL 300
@ SOA ns2.elsewhere.test. hostmaster.elsewhere.test. 1 3600 600 86400 300
@ NS ns2
ns2 A 127.0.0.2
"""

# Served by knotd, kestrel's forwarder: ns4 does not exist.
FAR = """$TTL 300
@ SOA ns3.far.test. hostmaster.far.test. 1 3600 600 86400 300
@ NS ns3
ns3 A 127.0.0.4
"""


def kestrel_conf(d, forwarder="127.0.0.3"):
    return f"""options {{
  directory "{d}";
  pid-file none;
  listen-on {{ 127.0.0.1; }};
  listen-on-v6 {{ none; }};
  recursion no;
  dnssec-validation no;
  forwarders {{ {forwarder}; }};
  forward only;
}};
zone "example.test" {{ type master; file "example.test.db"; }};
zone "elsewhere.test" {{ type master; file "elsewhere.test.db"; notify no; }};
"""


def knot_conf(d):
    return f"""server:
    listen: [127.0.0.2@53, 127.0.0.3@53, 127.0.0.4@53]
    rundir: {d}/run
    udp-workers: 1
    tcp-workers: 1
    background-workers: 1
remote:
  - id: kestrel
    address: 127.0.0.1@{KPORT}
acl:
  - id: peers
    address: 127.0.0.0/8
    action: [transfer, notify]
control:
    listen: {d}/run/knot.sock
database:
    storage: {d}/db
log:
  - target: stderr
    any: info
template:
  - id: default
    storage: {d}
    semantic-checks: off
    zonefile-sync: -1
    acl: peers
zone:
  - domain: far.test.
    file: {d}/far.test.zone
  - domain: {ORIGIN}
    file: {d}/example.test.zone
    master: kestrel
"""


@pytest.fixture
def netns(tmp_path):
    (tmp_path / "ns").mkdir()
    ns = Netns(tmp_path / "ns")
    yield ns
    ns.close()


def soa_serial(ns, addr, port):
    r = ns.run(["kdig", f"@{addr}", "-p", str(port), ORIGIN, "SOA", "+short", "+time=2",
                "+retry=0"], timeout=30)
    fields = r.stdout.split()
    return int(fields[2]) if r.returncode == 0 and len(fields) >= 3 else None


def test_ns_targets_without_addresses_in_the_zone_are_looked_up(tmp_path, netns):
    kdir, ndir = tmp_path / "kestrel", tmp_path / "knotd"
    for d in (kdir, ndir, ndir / "run", ndir / "db"):
        d.mkdir(parents=True, exist_ok=True)
    (ndir / "far.test.zone").write_text(FAR)
    (ndir / "knot.conf").write_text(knot_conf(ndir))
    (kdir / "example.test.db").write_text(example_zone(1))
    (kdir / "elsewhere.test.db").write_text(ELSEWHERE)
    (kdir / "kestrel.conf").write_text(kestrel_conf(kdir))

    knot = netns.spawn(["knotd", "-c", str(ndir / "knot.conf")], ndir / "knotd.log")
    wait_until(lambda: (ndir / "run" / "knot.sock").exists(), 60, "knotd listening")
    # Serving, so that the first NOTIFY finds it ready.
    wait_until(lambda: "127.0.0.4" in netns.run(["kdig", "@127.0.0.3", "ns3.far.test", "A",
                                                 "+short", "+time=2", "+retry=0"]).stdout,
               60, "knotd serving far.test")
    klog = kdir / "kestrel.log"
    k = netns.spawn([binary("kestrel"), "-g", "-n", "2", "-p", str(KPORT), "-c",
                     str(kdir / "kestrel.conf"), "-d", "3"], klog)
    try:
        def log():
            return klog.read_text(errors="replace")

        # Both secondaries' addresses are told, the looked-up one too, and
        # knotd (on both) answers.
        for serial in (1, 2):
            if serial == 2:
                before = len(re.findall(r" running$", log(), re.M))
                (kdir / "example.test.db").write_text(example_zone(2))
                k.send_signal(1)  # SIGHUP: reload
                wait_until(lambda: len(re.findall(r" running$", log(), re.M)) > before, 60,
                         "the reload")
            for addr in ("127.0.0.2", "127.0.0.4"):
                wait_until(lambda: f"sending notify to {addr}#53 (serial {serial})" in log(), 90,
                         f"notify to {addr} (serial {serial})")
                wait_until(lambda: log().count(f"notify response from {addr}#53: success")
                         >= serial, 90, f"the answer of {addr}")
            wait_until(lambda: soa_serial(netns, "127.0.0.2", 53) == serial, 90,
                     f"knotd at serial {serial}")
        text = log()
        assert "no address found for ns4.far.test" in text
        # The SOA's primary (ns1) is not told; nothing else is.
        sent = set(re.findall(r"sending notify to (\S+) ", text))
        assert sent == {"127.0.0.2#53", "127.0.0.4#53"}
        assert not re.search(r"notify to \S+ failed", text)
    finally:
        try:
            netns.stop(k)
            sanitizer_clean(klog.read_text(errors="replace"))
        finally:
            netns.stop(knot)


def test_a_lookup_running_at_shutdown_ends_cleanly(tmp_path, netns):
    """The forwarder takes the questions and never answers: kestrel stops
    while the look-ups of ns3 and ns4 are on their way."""
    kdir = tmp_path / "kestrel"
    kdir.mkdir()
    (kdir / "example.test.db").write_text(example_zone(1))
    (kdir / "elsewhere.test.db").write_text(ELSEWHERE)
    (kdir / "kestrel.conf").write_text(kestrel_conf(kdir, forwarder="127.0.0.5"))
    silent = netns.spawn(["python3", "-c", "import socket, time\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.bind(('127.0.0.5', 53))\nprint('bound', flush=True)\n"
                          "time.sleep(600)\n"], tmp_path / "silent.log")
    wait_until(lambda: "bound" in (tmp_path / "silent.log").read_text(), 60, "the silent forwarder")
    klog = kdir / "kestrel.log"
    k = netns.spawn([binary("kestrel"), "-g", "-n", "2", "-p", str(KPORT), "-c",
                     str(kdir / "kestrel.conf"), "-d", "3"], klog)
    try:
        # The address another zone here holds is told at once.
        wait_until(lambda: "sending notify to 127.0.0.2#53 (serial 1)" in
                 klog.read_text(errors="replace"), 90, "the notify known at once")
    finally:
        try:
            netns.stop(k)
            assert k.returncode == 0
            text = klog.read_text(errors="replace")
            sanitizer_clean(text)
            assert "127.0.0.4" not in text
        finally:
            netns.stop(silent)
