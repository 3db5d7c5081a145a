"""sync -clean while updates stream in: the journal is removed only when
the file holds every change it had, so no answered update is lost. The
daemon is killed (-9) at the end, so nothing is written at shutdown; after
the restart every update answered NOERROR must be in the zone."""
import signal
import subprocess
import threading

import dns.exception
import dns.query
import dns.rcode
import dns.update

from conftest import wait_until
from test_transfers import dynamic_daemon_proc
from ctlutil import Daemon, kctl

SENDERS = 4
PER_SENDER = 100


def zone_names(dns_port):
    out = subprocess.run(["kdig", "@127.0.0.1", "-p", str(dns_port), "+tcp", "dyn.example",
                          "AXFR"], capture_output=True, text=True, timeout=60).stdout
    return {line.split()[0] for line in out.splitlines() if line and not line.startswith(";")}


def test_updates_survive_sync_clean_run_over_and_over(program, tmp_path):
    keyfile, dns_port, ctl_port, daemon, conf = dynamic_daemon_proc(program, tmp_path)
    answered = []
    lock = threading.Lock()

    def sender(s):
        for i in range(PER_SENDER):
            u = dns.update.UpdateMessage("dyn.example")
            u.add(f"s{s}-{i}", 300, "A", f"192.0.2.{s + 1}")
            try:
                r = dns.query.tcp(u, "127.0.0.1", port=dns_port, timeout=30)
            except (OSError, EOFError, dns.exception.DNSException):
                continue
            if r.rcode() == dns.rcode.NOERROR:
                with lock:
                    answered.append(f"s{s}-{i}.dyn.example.")

    threads = [threading.Thread(target=sender, args=(s,)) for s in range(SENDERS)]
    for t in threads:
        t.start()
    # One zone and every zone, in turn, for as long as updates come in.
    syncs = 0
    while any(t.is_alive() for t in threads):
        args = ["sync", "-clean"] + (["dyn.example"] if syncs % 2 else [])
        r = kctl(args, keyfile=keyfile, port=ctl_port)
        assert r.returncode == 0, r.stderr
        syncs += 1
    for t in threads:
        t.join(60)
    assert syncs >= 2
    assert len(answered) >= SENDERS * PER_SENDER // 2
    daemon.proc.signal(signal.SIGKILL)
    daemon.proc.stop()
    restarted = Daemon(program, tmp_path, conf)
    wait_until(lambda: zone_names(dns_port), 60, "the zone served again")
    names = zone_names(dns_port)
    assert [n for n in answered if n not in names] == []
    bad = [l for l in restarted.log().splitlines()
           if "journal" in l.lower() and ("failed" in l.lower() or "error" in l.lower())]
    assert bad == []
