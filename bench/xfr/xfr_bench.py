"""Zone transfers side by side: kestrel, knotd and nsd serve the same
generated zone (bench/serve/gen.py, XFR_RECORDS records, a million by
default) on loopback, each as a plain process in a private directory,
stopped by its own pid.  Measured, each figure the median of XFR_ROUNDS
runs:

- AXFR out to kdig: wall seconds, the server's CPU seconds (all its
  threads and processes) and its peak resident memory;
- AXFR out to a reader that only drains the stream (bench_xfr_drain,
  built beside the daemon): wall and CPU seconds of the server.  kdig
  spends more on a million records than the servers do, so its times
  are mostly kdig's; the drained ones are the servers';
- ten AXFRs at once: wall seconds until the last one ends;
- IXFR after 1,000 changed records (kestrel with ixfr-from-differences,
  knotd with its zone-file difference; nsd serves no IXFR here);
- NOTIFY to a knotd secondary: milliseconds from the master's reload
  until the secondary answers the new serial;
- transfer in from a knotd master: seconds from start until kestrel (or,
  beside it, a knotd secondary of the same master) answers the serial.

Prints the figures and kestrel's ratios to knotd.  The machine may be
busy: the servers run side by side in one run so the ratios hold."""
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
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "serve"))
from compare import free_port  # noqa: E402  the serving benchmark's port helper
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
RECORDS = int(os.environ.get("XFR_RECORDS", "1000000"))
ROUNDS = int(os.environ.get("XFR_ROUNDS", "3"))
THREADS = os.environ.get("XFR_THREADS", "4")
ORIGIN = "big.bench."
HZ = os.sysconf("SC_CLK_TCK")


def tree(pid):
    procs, i = [pid], 0
    while i < len(procs):
        try:
            out = subprocess.run(["pgrep", "-P", str(procs[i])], capture_output=True,
                                 text=True).stdout
        except OSError:
            out = ""
        procs += [int(p) for p in out.split()]
        i += 1
    return procs


def cpu_seconds(pid):
    total = 0
    for p in tree(pid):
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / HZ


def peak_rss_mb(pid):
    best = 0
    for p in tree(pid):
        try:
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    best = max(best, int(line.split()[1]))
        except OSError:
            pass
    return best / 1024


def serial_of(port, name=ORIGIN):
    r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), name, "SOA", "+short",
                        "+time=1", "+retry=0"], capture_output=True, text=True)
    parts = r.stdout.split()
    return int(parts[2]) if len(parts) >= 7 else None


def wait_serial(port, serial, timeout=600):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if serial_of(port) == serial:
            return time.monotonic()
        time.sleep(0.005)
    raise RuntimeError(f"serial {serial} not seen on port {port}")


class Server:
    def __init__(self, name, argv, port, workdir):
        self.name, self.port, self.dir = name, port, workdir
        self.log = open(workdir / "log", "wb")
        self.proc = subprocess.Popen(argv, cwd=workdir, stdout=self.log, stderr=self.log)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def kestrel(tmp, name, body, threads=THREADS):
    d = tmp / name
    d.mkdir()
    port = free_port()
    (d / "kestrel.conf").write_text(
        f'options {{ directory "{d}"; pid-file none; listen-on {{ 127.0.0.1; }};\n'
        f'  listen-on-v6 {{ none; }}; recursion no; transfers-out 100; }};\n' + body)
    return Server(name, [str(BUILD / "bin" / "kestrel"), "-g", "-n", threads, "-p", str(port),
                         "-c", str(d / "kestrel.conf")], port, d)


def knotd(tmp, name, zones="", remotes="", journal=True, port=None):
    d = tmp / name
    d.mkdir()
    (d / "db").mkdir()
    port = port or free_port()
    (d / "knot.conf").write_text(f"""server:
    rundir: "{d}"
    listen: 127.0.0.1@{port}
    udp-workers: {THREADS}
    tcp-workers: {THREADS}
    background-workers: {THREADS}
database:
    storage: "{d}/db"
log:
  - target: stderr
    any: warning
{remotes}
acl:
  - id: all
    address: 127.0.0.0/8
    action: [transfer, notify]
template:
  - id: default
    storage: "{d}"
    journal-content: {"changes" if journal else "none"}
    zonefile-sync: -1
    zonefile-load: {"difference" if journal else "whole"}
    acl: all
zone:
{zones}""")
    s = Server(name, ["knotd", "-c", str(d / "knot.conf")], port, d)
    s.control = lambda *a: subprocess.run(["knotc", "-s", str(d / "knot.sock"), *a],
                                          capture_output=True, text=True, timeout=600)
    return s


def nsd(tmp, name, zonefile):
    d = tmp / name
    d.mkdir()
    port = free_port()
    (d / "nsd.conf").write_text(f"""server:
    ip-address: 127.0.0.1@{port}
    server-count: {THREADS}
    username: ""
    zonesdir: "{d}"
    database: ""
    pidfile: "{d}/nsd.pid"
    xfrdfile: "{d}/xfrd.state"
    zonelistfile: "{d}/zone.list"
    verbosity: 0
remote-control:
    control-enable: no
zone:
    name: {ORIGIN}
    zonefile: {zonefile}
    provide-xfr: 127.0.0.0/8 NOKEY
""")
    return Server(name, ["nsd", "-d", "-c", str(d / "nsd.conf")], port, d)


def axfr_once(port):
    t0 = time.monotonic()
    r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), ORIGIN, "AXFR", "+noall",
                        "+stats", "+time=300"], capture_output=True, text=True)
    t1 = time.monotonic()
    if r.returncode != 0 or "ERROR" in r.stderr:
        raise RuntimeError(r.stderr[-500:])
    return t1 - t0


DRAIN = BUILD / "bin" / "bench_xfr_drain"


def drain_once(port):
    r = subprocess.run([str(DRAIN), "127.0.0.1", str(port), ORIGIN], capture_output=True,
                       text=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-500:])
    return float(r.stdout.split()[0])


def concurrent(port, n=10):
    t0 = time.monotonic()
    threads = [threading.Thread(target=axfr_once, args=(port,)) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - t0


def med(values):
    return statistics.median(values)


def changed_zone(src, dst, serial, nchanges):
    """The zone with a new serial and nchanges TXT records rewritten."""
    done = 0
    with open(src) as f, open(dst, "w") as out:
        for line in f:
            if " SOA " in line:
                parts = line.split()
                i = parts.index("SOA") + 3
                parts[i] = str(serial)
                line = " ".join(parts) + "\n"
            elif done < nchanges and " TXT \"host " in line:
                line = line.replace("\"host ", "\"changed host ", 1)
                done += 1
            out.write(line)


def main():
    tmp = Path(tempfile.mkdtemp(prefix="xfrbench-"))
    servers = []
    try:
        zones = tmp / "zones"
        zones.mkdir()
        subprocess.run([sys.executable, str(HERE.parent / "serve" / "gen.py"), str(zones),
                        str(RECORDS), "10"], check=True)
        src = zones / "big.bench.zone"
        serial0 = int(next(l for l in open(src) if " SOA " in l).split()[6])
        out = {}

        # Masters of the same zone.
        k = kestrel(tmp, "kestrel", f'zone "big.bench" {{ type master; file "{zones}/kz.zone";'
                                    f' ixfr-from-differences yes; notify no; }};\n')
        shutil.copy(src, zones / "kz.zone")
        servers.append(k)
        shutil.copy(src, tmp / "knot.zone")
        n = knotd(tmp, "knotd", zones=f'  - domain: {ORIGIN}\n    file: "{tmp}/knot.zone"\n')
        servers.append(n)
        shutil.copy(src, tmp / "nsd.zone")
        s = nsd(tmp, "nsd", f"{tmp}/nsd.zone")
        servers.append(s)
        for srv in (k, n, s):
            wait_serial(srv.port, serial0)

        for srv in (k, n, s):
            times, cpus = [], []
            for _ in range(ROUNDS):
                c0 = cpu_seconds(srv.proc.pid)
                times.append(axfr_once(srv.port))
                cpus.append(cpu_seconds(srv.proc.pid) - c0)
            out[("axfr", srv.name)] = (med(times), med(cpus), peak_rss_mb(srv.proc.pid))
            times, cpus = [], []
            for _ in range(ROUNDS):
                c0 = cpu_seconds(srv.proc.pid)
                times.append(drain_once(srv.port))
                cpus.append(cpu_seconds(srv.proc.pid) - c0)
            out[("drain", srv.name)] = (med(times), med(cpus))
            out[("axfr10", srv.name)] = med([concurrent(srv.port) for _ in range(ROUNDS)])

        # IXFR after 1,000 changes.
        serial1 = serial0 + 1
        changed_zone(src, tmp / "changed.zone", serial1, 1000)
        shutil.copy(tmp / "changed.zone", zones / "kz.zone")
        k.proc.send_signal(signal.SIGHUP)
        shutil.copy(tmp / "changed.zone", tmp / "knot.zone")
        n.control("zone-reload", ORIGIN)
        for srv in (k, n):
            wait_serial(srv.port, serial1)
            times = []
            for _ in range(ROUNDS):
                t0 = time.monotonic()
                r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(srv.port), ORIGIN,
                                    f"IXFR={serial0}", "+noall", "+stats", "+time=300"],
                                   capture_output=True, text=True)
                times.append(time.monotonic() - t0)
                if r.returncode != 0:
                    raise RuntimeError(r.stderr)
            out[("ixfr", srv.name)] = med(times)

        # NOTIFY propagation: each master with a knotd secondary.
        for srv in servers:
            srv.stop()
        servers.clear()
        remotes_for = lambda port: f"remote:\n  - id: master\n    address: 127.0.0.1@{port}\n"
        for master_kind in ("kestrel", "knotd"):
            base = tmp / f"notify-{master_kind}"
            base.mkdir()
            mzone = base / "m.zone"
            shutil.copy(src, mzone)
            sec_port = free_port()
            if master_kind == "kestrel":
                m = kestrel(base, "m", f'zone "big.bench" {{ type master; file "{mzone}";'
                                       f' notify explicit; also-notify {{ 127.0.0.1 port '
                                       f'{sec_port}; }}; ixfr-from-differences yes; }};\n')
            else:
                m = knotd(base, "m", remotes=f"remote:\n  - id: sec\n    address: "
                                             f"127.0.0.1@{sec_port}\n",
                          zones=f'  - domain: {ORIGIN}\n    file: "{mzone}"\n'
                                f'    notify: sec\n')
            servers.append(m)
            wait_serial(m.port, serial0)
            sec = knotd(base, "sec", remotes=remotes_for(m.port), port=sec_port,
                        zones=f'  - domain: {ORIGIN}\n    file: "{base}/sec.zone"\n'
                              f'    master: master\n')
            servers.append(sec)
            wait_serial(sec_port, serial0)
            lat = []
            for step in range(1, ROUNDS + 1):
                changed_zone(src, base / "next.zone", serial0 + step, 1000 + step)
                shutil.copy(base / "next.zone", mzone)
                t0 = time.monotonic()
                if master_kind == "kestrel":
                    m.proc.send_signal(signal.SIGHUP)
                else:
                    subprocess.run(["knotc", "-s", str(base / "m" / "knot.sock"),
                                    "zone-reload", ORIGIN], capture_output=True)
                wait_serial(sec_port, serial0 + step)
                lat.append((time.monotonic() - t0) * 1000)
            out[("notify", master_kind)] = med(lat)
            for srv in servers:
                srv.stop()
            servers.clear()

        # Transfer in from a knotd master: kestrel and a knotd secondary.
        base = tmp / "xfrin"
        base.mkdir()
        shutil.copy(src, base / "m.zone")
        m = knotd(base, "m", zones=f'  - domain: {ORIGIN}\n    file: "{base}/m.zone"\n',
                  journal=False)
        servers.append(m)
        wait_serial(m.port, serial0)
        for kind in ("kestrel", "knotd"):
            times = []
            for r in range(ROUNDS):
                t0 = time.monotonic()
                if kind == "kestrel":
                    sl = kestrel(base, f"ks{r}", f'zone "big.bench" {{ type slave; masters {{ '
                                                 f'127.0.0.1 port {m.port}; }}; file "bk"; }};\n')
                else:
                    sl = knotd(base, f"ns{r}", remotes=remotes_for(m.port),
                               zones=f'  - domain: {ORIGIN}\n    file: "{base}/ns{r}.zone"\n'
                                     f'    master: master\n')
                wait_serial(sl.port, serial0)
                times.append(time.monotonic() - t0)
                sl.stop()
            out[("xfrin", kind)] = med(times)

        print(f"records: {RECORDS}, rounds: {ROUNDS}, threads: {THREADS}")
        for name in ("kestrel", "knotd", "nsd"):
            t, c, rss = out[("axfr", name)]
            print(f"AXFR out {name}: {t:.2f} s, server CPU {c:.2f} s, peak RSS {rss:.0f} MB; "
                  f"ten at once {out[('axfr10', name)]:.2f} s")
            t, c = out[("drain", name)]
            print(f"AXFR out {name} to a draining reader: {t:.3f} s, server CPU {c:.2f} s")
        for name in ("kestrel", "knotd"):
            print(f"IXFR of 1000 changes {name}: {out[('ixfr', name)] * 1000:.0f} ms")
            print(f"NOTIFY to a knotd secondary, {name} master: "
                  f"{out[('notify', name)]:.0f} ms")
            print(f"transfer in from knotd, {name} secondary: {out[('xfrin', name)]:.2f} s")
        ka, na = out[("axfr", "kestrel")], out[("axfr", "knotd")]
        for peer in ("knotd", "nsd"):
            kd, pd = out[("drain", "kestrel")], out[("drain", peer)]
            print(f"ratios kestrel/{peer}, draining reader: AXFR time {kd[0] / pd[0]:.2f}, "
                  f"CPU {kd[1] / max(pd[1], 1e-9):.2f}")
        print(f"ratios kestrel/knotd: AXFR time {ka[0] / na[0]:.2f}, CPU {ka[1] / max(na[1], 1e-9):.2f}, "
              f"RSS {ka[2] / max(na[2], 1e-9):.2f}, ten AXFRs "
              f"{out[('axfr10', 'kestrel')] / out[('axfr10', 'knotd')]:.2f}, IXFR "
              f"{out[('ixfr', 'kestrel')] / out[('ixfr', 'knotd')]:.2f}, NOTIFY "
              f"{out[('notify', 'kestrel')] / out[('notify', 'knotd')]:.2f}, transfer in "
              f"{out[('xfrin', 'kestrel')] / out[('xfrin', 'knotd')]:.2f}")
    finally:
        for srv in servers:
            srv.stop()
        if os.environ.get("XFR_KEEP"):
            print(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def stopped(signum, frame):
    # A stopped run still stops its servers (the finally of main).
    raise SystemExit(1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stopped)
    main()
