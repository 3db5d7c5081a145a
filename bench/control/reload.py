"""Reload with 10,000 zones, side by side in one run: `kctl reload`
against `knotc reload` and `nsd-control reload`.  Each server loads the
same 10,000 small zones; a fixed-rate dnsperf load runs against it; one
zone file changes and the reload command is given; the figure is the time
from the command until that zone answers its new serial, and the p99
latency of the load meanwhile.

    /usr/bin/python3 bench/control/reload.py BUILD_DIR [ZONES] [QPS]

Servers take turns in one run; compare the ratios, not the times.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import dns.message

from control import Kestrel, Knot, Nsd, free_port, wait_path

ZONE = "$TTL 300\n@ SOA ns hostmaster {serial} 3600 600 86400 300\n NS ns\nns A 127.0.0.1\n"


def serial_of(port, name):
    q = dns.message.make_query(name, "SOA")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        try:
            s.sendto(q.to_wire(), ("127.0.0.1", port))
            r = dns.message.from_wire(s.recv(65535))
        except (OSError, dns.exception.DNSException):
            return None
    for rrset in r.answer:
        return rrset[0].serial
    return None


def wait_serial(port, name, serial, timeout=600):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if serial_of(port, name) == serial:
            return time.monotonic()
        time.sleep(0.005)
    raise RuntimeError(f"{name} never served serial {serial}")


def write_zones(d, n):
    for i in range(n):
        with open(os.path.join(d, f"z{i}.bench.db"), "w") as f:
            f.write(ZONE.format(serial=1))


def load(port, queries, qps, secs, out):
    r = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", queries,
                        "-Q", str(qps), "-l", str(secs), "-v"],
                       capture_output=True, text=True, timeout=secs + 120)
    lat = []
    for line in r.stdout.splitlines():
        parts = line.split()
        if line.startswith(">") and len(parts) >= 2:
            try:
                lat.append(float(parts[-1]))
            except ValueError:
                pass
    out["latencies"] = lat


def p99(values):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


def write_queries(work, nzones):
    """The load's query file: a thousand of the zones, spread evenly."""
    queries = os.path.join(work, "queries")
    with open(queries, "w") as f:
        for i in range(0, nzones, max(1, nzones // 1000)):
            f.write(f"ns.z{i}.bench A\n")
    return queries


def run_one(server, dns_port, zdir, nzones, reload_argv, qps, queries, detail=None):
    """(time to the changed zone's new serial, p99 of the load).  Without
    reload_argv nothing is reloaded (the load's own p99).  detail (a dict)
    receives every latency, in the order dnsperf gave them, and when the
    reload began and ended in seconds from the load's start."""
    wait_serial(dns_port, f"z{nzones - 1}.bench.", 1)
    out = {}
    t = threading.Thread(target=load, args=(dns_port, queries, qps, 20, out))
    start = time.monotonic()
    t.start()
    time.sleep(5)
    t0 = t1 = time.monotonic()
    if reload_argv is not None:
        changed = f"z{nzones // 2}.bench"
        path = os.path.join(zdir, changed + ".db")
        with open(path, "w") as f:
            f.write(ZONE.format(serial=2))
        future = time.time() + 10
        os.utime(path, (future, future))
        t0 = time.monotonic()
        subprocess.run(reload_argv, check=True, capture_output=True, timeout=600)
        t1 = wait_serial(dns_port, changed + ".", 2)
    t.join()
    if detail is not None:
        detail.update(latencies=out.get("latencies", []), reload=(t0 - start, t1 - start))
    return t1 - t0, p99(out.get("latencies", []))


def start_on_free_ports(logdir, logname, configure, what):
    """Starts a server on a fresh pair of free ports: configure(cport,
    dport) writes its configuration and gives its command line.  A port
    taken by someone else between free_port and the server's bind (a busy
    machine) means another pair.  Gives the process and the two ports."""
    for attempt in range(5):
        cport, dport = free_port(), free_port()
        argv = configure(cport, dport)
        log = os.path.join(logdir, f"{logname}{attempt}")
        with open(log, "w") as err:
            proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err)
        if started(proc, cport, log):
            return proc, cport, dport
        proc.send_signal(signal.SIGTERM)
        proc.wait(120)
    raise RuntimeError(f"{what} never got its ports")


def started(proc, cport, log, timeout=600):
    """Whether the daemon listens on its control port (False when a port
    it was given is in use)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = open(log, errors="replace").read()
        if "address in use" in text or proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", cport), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def run_kestrel(build, work, nzones, qps, queries, name="kestrel", reload=True, detail=None):
    """The kestrel daemon of build with nzones zones: (time to the changed
    zone's new serial after `kctl reload`, p99 of the load meanwhile);
    see run_one for reload and detail."""
    k = Kestrel.__new__(Kestrel)
    kdir = os.path.join(work, name)
    os.makedirs(kdir)
    write_zones(kdir, nzones)
    key = os.path.join(kdir, "kctl.key")
    subprocess.run([os.path.join(build, "bin", "kctl-confgen"), "-a", "-c", key],
                   check=True, capture_output=True)
    secret = open(key).read().split('secret "')[1].split('"')[0]
    def configure(cport, dport):
        with open(os.path.join(kdir, "kestrel.conf"), "w") as f:
            f.write(f'options {{ listen-on port {dport} {{ 127.0.0.1; }}; '
                    'listen-on-v6 { none; };\n'
                    f' directory "{kdir}"; pid-file none; empty-zones-enable no; }};\n'
                    f'key "kctl-key" {{ algorithm hmac-md5; secret "{secret}"; }};\n'
                    f'controls {{ inet 127.0.0.1 port {cport} allow {{ 127.0.0.1; }} '
                    'keys { "kctl-key"; }; };\n')
            for i in range(nzones):
                f.write(f'zone "z{i}.bench" {{ type master; file "z{i}.bench.db"; }};\n')
        return [os.path.join(build, "bin", "kestrel"), "-g", "-c",
                os.path.join(kdir, "kestrel.conf")]

    proc, cport, dport = start_on_free_ports(kdir, "kestrel.log", configure, "the daemon")
    try:
        argv = [os.path.join(build, "bin", "kctl"), "-k", key, "-p", str(cport), "reload"]
        return run_one(k, dport, kdir, nzones, argv if reload else None, qps, queries, detail)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(120)


def run_nsd(work, nzones, qps, queries, name="nsd", reload=True, detail=None):
    """nsd with nzones zones, as run_kestrel."""
    sdir = os.path.join(work, name)
    os.makedirs(sdir)
    write_zones(sdir, nzones)
    subprocess.run(["nsd-control-setup", "-d", sdir], check=True, capture_output=True)
    conf = os.path.join(sdir, "nsd.conf")

    def configure(cport, dport):
        with open(conf, "w") as f:
            f.write("server:\n"
                    f"    ip-address: 127.0.0.1@{dport}\n    zonesdir: {sdir}\n"
                    f"    database: \"\"\n    pidfile: {sdir}/nsd.pid\n"
                    f"    zonelistfile: {sdir}/zone.list\n    xfrdfile: {sdir}/xfrd.state\n"
                    "    username: \"\"\n    server-count: 1\n"
                    "remote-control:\n    control-enable: yes\n"
                    f"    control-interface: 127.0.0.1\n    control-port: {cport}\n"
                    f"    server-key-file: {sdir}/nsd_server.key\n"
                    f"    server-cert-file: {sdir}/nsd_server.pem\n"
                    f"    control-key-file: {sdir}/nsd_control.key\n"
                    f"    control-cert-file: {sdir}/nsd_control.pem\n")
            for i in range(nzones):
                f.write(f"zone:\n    name: z{i}.bench\n    zonefile: z{i}.bench.db\n")
        return ["nsd", "-d", "-c", conf]

    proc, cport, dport = start_on_free_ports(sdir, "nsd.log", configure, "nsd")
    try:
        argv = ["nsd-control", "-c", conf, "reload"]
        return run_one(None, dport, sdir, nzones, argv if reload else None, qps, queries, detail)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(120)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    nzones = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    qps = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    work = tempfile.mkdtemp(prefix="kestrel-reload-bench-")
    queries = write_queries(work, nzones)
    results = {}
    try:
        # kestrel
        results["kctl"] = run_kestrel(build, work, nzones, qps, queries)

        # knot
        ndir = os.path.join(work, "knot")
        os.makedirs(ndir)
        write_zones(ndir, nzones)
        sock = os.path.join(ndir, "knot.sock")
        dport = free_port()
        conf = os.path.join(ndir, "knot.conf")
        with open(conf, "w") as f:
            f.write(f"server:\n    listen: 127.0.0.1@{dport}\n    rundir: {ndir}\n"
                    f"control:\n    listen: {sock}\n"
                    f"database:\n    storage: {ndir}\n"
                    f"template:\n  - id: default\n    storage: {ndir}\n"
                    "    file: \"%s.db\"\n    zonefile-sync: -1\n    journal-content: none\n"
                    "zone:\n")
            for i in range(nzones):
                f.write(f"  - domain: z{i}.bench\n")
        proc = subprocess.Popen(["knotd", "-c", conf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            wait_path(sock, timeout=600, proc=proc)
            results["knotc"] = run_one(None, dport, ndir, nzones, ["knotc", "-s", sock, "reload"],
                                       qps, queries)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(120)

        # nsd
        results["nsd-control"] = run_nsd(work, nzones, qps, queries)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    best_t = min(v[0] for k, v in results.items() if k != "kctl")
    best_p = min(v[1] for k, v in results.items() if k != "kctl")
    print(f"reload with {nzones} zones under {qps} qps")
    for name, (t, p) in results.items():
        print(f"  {name:12s} new serial after {t * 1000:9.1f} ms (ratio {t / best_t:5.2f})   "
              f"p99 {p * 1000:7.2f} ms (ratio {p / best_p:5.2f})")


if __name__ == "__main__":
    main()
