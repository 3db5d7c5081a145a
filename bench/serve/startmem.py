"""Start-up, memory and reload of the bench's big zone, side by side.

For kestrel and knotd (and nsd, when installed) serving the bench's zones:
the time from start to the first answer from the big zone, and the
memory (PSS and RSS, all processes of the server) once it answers, per
record of the zones.  Then, for kestrel only, with dnsperf asking the
bench's mix: a reload of the changed big zone, the time until the new
data is answered, and the memory sampled every half second for a while
after it, to see it fall back to where it was.

    /usr/bin/python3 bench/serve/startmem.py BUILD_DIR [RECORDS] [AFTER_SECONDS]

RECORDS (1000000) sizes the zones as gen.py does; AFTER_SECONDS (15) is how
long the memory is watched after the reload; STARTMEM_SERVERS ("kestrel
knotd nsd") chooses the servers, STARTMEM_ROUNDS (3) how many times each
is started (the medians are compared).  Takes the bench lock
(/work/tools/bench.lock when present) for the measured part.  Figures on
a busy machine: read the ratios, not the absolute values.
"""
import fcntl
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import dns.message
import dns.rcode

from compare import free_port

LOCK = "/work/tools/bench.lock"
HERE = os.path.dirname(os.path.abspath(__file__))


def ask(port, name, qtype, wait=0.5):
    q = dns.message.make_query(name, qtype)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        s.sendto(q.to_wire(), ("127.0.0.1", port))
        try:
            return dns.message.from_wire(s.recv(65535))
        except (socket.timeout, ConnectionRefusedError):
            return None


def family(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            kids = open("/proc/%d/task/%d/children" % (p, p)).read().split()
        except OSError:
            kids = []
        todo += [int(k) for k in kids]
    return out


def memory(pid):
    """(PSS, RSS) in KiB of the server and its children."""
    pss = rss = 0
    for p in family(pid):
        try:
            text = open("/proc/%d/smaps_rollup" % p).read()
        except OSError:
            continue
        m = re.search(r"^Pss:\s+(\d+)", text, re.M)
        pss += int(m.group(1)) if m else 0
        m = re.search(r"^Rss:\s+(\d+)", text, re.M)
        rss += int(m.group(1)) if m else 0
    return pss, rss


def serial_of(port, wait=0.5):
    r = ask(port, "big.bench", "SOA", wait)
    if r is None or r.rcode() != dns.rcode.NOERROR or not r.answer:
        return None
    return r.answer[0][0].serial


def start(kind, build, zones, work, port):
    d = os.path.join(work, kind)
    os.makedirs(d)
    log = open(os.path.join(d, "log"), "w")
    pin = ["taskset", "-c", "0-3"] if shutil.which("taskset") else []
    if kind == "kestrel":
        conf = os.path.join(d, "kestrel.conf")
        open(conf, "w").write(
            'options {\n directory "%s";\n pid-file none;\n listen-on port %d { 127.0.0.1; };\n'
            ' listen-on-v6 { none; };\n recursion no;\n};\n'
            'zone "big.bench" { type master; file "big.bench.zone"; };\n'
            'zone "small.bench" { type master; file "small.bench.zone"; };\n' % (zones, port))
        argv = [os.path.join(build, "bin", "kestrel"), "-g", "-n", "4", "-c", conf]
    elif kind == "knotd":
        os.makedirs(os.path.join(d, "db"))
        conf = os.path.join(d, "knot.conf")
        open(conf, "w").write(
            "server:\n    rundir: \"%s\"\n    listen: 127.0.0.1@%d\n    udp-workers: 4\n"
            "    tcp-workers: 1\n    background-workers: 1\ndatabase:\n    storage: \"%s/db\"\n"
            "log:\n  - target: stderr\n    any: warning\ntemplate:\n  - id: default\n"
            "    storage: \"%s\"\n    journal-content: none\n    zonefile-sync: -1\n"
            "    zonefile-load: whole\nzone:\n  - domain: small.bench\n    file: small.bench.zone\n"
            "  - domain: big.bench\n    file: big.bench.zone\n" % (d, port, d, zones))
        argv = ["knotd", "-c", conf]
    else:
        conf = os.path.join(d, "nsd.conf")
        open(conf, "w").write(
            "server:\n    ip-address: 127.0.0.1@%d\n    server-count: 4\n    reuseport: yes\n"
            "    username: \"\"\n    chroot: \"\"\n    zonesdir: \"%s\"\n    database: \"\"\n"
            "    pidfile: \"%s/nsd.pid\"\n    xfrdfile: \"%s/xfrd.state\"\n    xfrdir: \"%s\"\n"
            "    zonelistfile: \"%s/zone.list\"\n    logfile: \"%s/nsd.log\"\n    verbosity: 0\n"
            "remote-control:\n    control-enable: no\nzone:\n    name: small.bench\n"
            "    zonefile: small.bench.zone\nzone:\n    name: big.bench\n"
            "    zonefile: big.bench.zone\n" % (port, zones, d, d, d, d, d))
        argv = ["nsd", "-d", "-c", conf]
    t0 = time.time()
    p = subprocess.Popen(pin + argv, stdout=log, stderr=log)
    return p, t0


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main():
    build = os.path.abspath(sys.argv[1])
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    after = float(sys.argv[3]) if len(sys.argv) > 3 else 15.0
    work = tempfile.mkdtemp(prefix="kestrel-startmem-")
    zones = os.path.join(work, "zones")
    os.makedirs(zones)
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "gen.py"), zones, str(records)],
                   check=True, stdout=subprocess.DEVNULL)
    nrec = sum(1 for f in ("big.bench.zone", "small.bench.zone")
               for line in open(os.path.join(zones, f)) if line[:1] not in ("$", ";", "\n"))
    lockf = open(LOCK, "w") if os.path.exists(LOCK) else None
    if lockf:
        fcntl.flock(lockf, fcntl.LOCK_EX)
    figures = {}
    rounds = max(1, int(os.environ.get("STARTMEM_ROUNDS", "3")))
    try:
        # Rounds of starts, the servers one after another in each, so that
        # a change in the machine's load falls on all of them alike; the
        # medians are compared.  The reload is measured in the last round.
        for rnd in range(rounds):
            for kind in os.environ.get("STARTMEM_SERVERS", "kestrel knotd nsd").split():
                if kind != "kestrel" and shutil.which(kind) is None:
                    if rnd == 0:
                        print("%s: not installed" % kind)
                    continue
                port = free_port()
                p, t0 = start(kind, build, zones, work, port)
                # Short waits: a query sent before the server has bound its
                # socket is lost without a word (no error on an unconnected
                # socket), and a long wait would be counted as start-up.
                while (time.time() - t0 < 300 and p.poll() is None
                       and serial_of(port, wait=0.02) is None):
                    time.sleep(0.01)
                if serial_of(port) is None:
                    print("%s: did not answer" % kind)
                    stop(p)
                    continue
                ready = time.time() - t0
                time.sleep(1.0)
                pss, rss = memory(p.pid)
                figures.setdefault(kind, []).append((ready, pss))
                print("%-8s start to first answer %.2f s; PSS %.0f MiB, RSS %.0f MiB; "
                      "PSS per record %.0f bytes (%d records)"
                      % (kind, ready, pss / 1024, rss / 1024, pss * 1024 / nrec, nrec), flush=True)
                if kind == "kestrel" and rnd == rounds - 1:
                    reload_under_load(p, port, zones, after, pss)
                stop(p)
                shutil.rmtree(os.path.join(work, kind), ignore_errors=True)
    finally:
        if lockf:
            lockf.close()
    med = {k: (statistics.median(r for r, _ in v), statistics.median(m for _, m in v))
           for k, v in figures.items()}
    for k, (r, m) in sorted(med.items()):
        print("%-8s median of %d: start to first answer %.2f s, PSS %.0f MiB"
              % (k, len(figures[k]), r, m / 1024))
    if "kestrel" in med and "knotd" in med:
        k, n = med["kestrel"], med["knotd"]
        print("kestrel/knotd (medians): start to first answer %.2f, PSS %.2f"
              % (k[0] / n[0], k[1] / n[1]))
    shutil.rmtree(work, ignore_errors=True)


def reload_under_load(p, port, zones, after, before):
    queries = os.path.join(zones, "queries")
    pin = ["taskset", "-c", "4-7"] if shutil.which("taskset") else []
    perf = subprocess.Popen(pin + ["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", queries,
                                   "-l", str(int(after + 30)), "-c", "64", "-T", "4", "-q", "200"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        time.sleep(3)
        loaded, _ = memory(p.pid)
        zone = os.path.join(zones, "big.bench.zone")
        text = open(zone).read().replace("2026122601", "2026122602", 1)
        open(zone + ".new", "w").write(text)
        os.replace(zone + ".new", zone)
        later = time.time() + 5
        os.utime(zone, (later, later))
        t0 = time.time()
        p.send_signal(signal.SIGHUP)
        while time.time() - t0 < 300 and serial_of(port) != 2026122602:
            time.sleep(0.05)
        print("kestrel  reload under load: new serial answered after %.2f s" % (time.time() - t0),
              flush=True)
        peak, samples, back = 0, [], None
        t1 = time.time()
        while time.time() - t1 < after:
            pss, _ = memory(p.pid)
            peak = max(peak, pss)
            samples.append(pss)
            if back is None and pss <= loaded * 1.10:
                back = time.time() - t1
            time.sleep(0.5)
        print("kestrel  PSS under load before the reload %.0f MiB, peak after it %.0f MiB, "
              "%.0f MiB %.0f s later; within 10%% of before %s"
              % (loaded / 1024, peak / 1024, samples[-1] / 1024, after,
                 "after %.1f s" % back if back is not None else "not within %.0f s" % after),
              flush=True)
    finally:
        perf.kill()
        perf.wait()


if __name__ == "__main__":
    main()
