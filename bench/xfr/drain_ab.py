"""AXFR out of the big bench zone, two kestrel builds and knotd side by side.

    /usr/bin/python3 bench/xfr/drain_ab.py BUILD_BASE BUILD_NEW [RECORDS [ROUNDS]]

Each server loads the same generated zone (bench/serve/gen.py, RECORDS
records, a million by default); then, ROUNDS times (9), each is drained
once by bench_xfr_drain (from BUILD_NEW) in turn.  The server's CPU for a
transfer is the sum over all its threads of the run time the kernel
accounts in nanoseconds (/proc/PID/task/*/schedstat), so short transfers
are measured finer than in clock ticks.  Prints medians and the ratios
kestrel-new / kestrel-base and each kestrel / knotd.  Servers are niced
alike and stopped by their own pids.  On a busy machine read the ratios.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "serve"))
from compare import free_port  # noqa: E402

ORIGIN = "big.bench."


def task_cpu_ns(pid):
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for t in tasks:
        try:
            total += int(Path(f"/proc/{pid}/task/{t}/schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def serial_of(port):
    r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), ORIGIN, "SOA", "+short",
                        "+time=1", "+retry=0"], capture_output=True, text=True)
    parts = r.stdout.split()
    return int(parts[2]) if len(parts) >= 7 else None


def start(name, argv, workdir):
    log = open(workdir / "log", "wb")
    return subprocess.Popen(["nice", "-n", "5"] + argv, cwd=workdir, stdout=log, stderr=log)


def kestrel(tmp, name, build, zonefile):
    d = tmp / name
    d.mkdir()
    port = free_port()
    shutil.copy(zonefile, d / "z.zone")
    (d / "kestrel.conf").write_text(
        f'options {{ directory "{d}"; pid-file none; listen-on {{ 127.0.0.1; }};\n'
        f'  listen-on-v6 {{ none; }}; recursion no; transfers-out 100; }};\n'
        f'zone "big.bench" {{ type master; file "{d}/z.zone"; notify no; }};\n')
    p = start(name, [str(Path(build) / "bin" / "kestrel"), "-g", "-n", "4", "-p", str(port),
                     "-c", str(d / "kestrel.conf")], d)
    return name, p, port


def knotd(tmp, zonefile):
    d = tmp / "knotd"
    d.mkdir()
    (d / "db").mkdir()
    port = free_port()
    shutil.copy(zonefile, d / "z.zone")
    (d / "knot.conf").write_text(f"""server:
    rundir: "{d}"
    listen: 127.0.0.1@{port}
    udp-workers: 4
    tcp-workers: 4
    background-workers: 4
database:
    storage: "{d}/db"
log:
  - target: stderr
    any: warning
acl:
  - id: all
    address: 127.0.0.0/8
    action: transfer
template:
  - id: default
    storage: "{d}"
    journal-content: none
    zonefile-sync: -1
    acl: all
zone:
  - domain: {ORIGIN}
    file: "{d}/z.zone"
""")
    p = start("knotd", ["knotd", "-c", str(d / "knot.conf")], d)
    return "knotd", p, port


def main():
    base, new = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    records = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 9
    drain = new / "bin" / "bench_xfr_drain"
    tmp = Path(tempfile.mkdtemp(prefix="drainab-"))
    servers = []
    try:
        subprocess.run([sys.executable, str(HERE.parent / "serve" / "gen.py"), str(tmp),
                        str(records), "10"], check=True, stdout=subprocess.DEVNULL)
        zonefile = tmp / "big.bench.zone"
        serial = int(next(l for l in open(zonefile) if " SOA " in l).split()[6])
        servers = [kestrel(tmp, "kestrel-base", base, zonefile),
                   kestrel(tmp, "kestrel-new", new, zonefile), knotd(tmp, zonefile)]
        deadline = time.monotonic() + 600
        for name, p, port in servers:
            while serial_of(port) != serial:
                if p.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{name} did not come up")
                time.sleep(0.05)
        cpu = {name: [] for name, _, _ in servers}
        wall = {name: [] for name, _, _ in servers}
        for _ in range(rounds):
            for name, p, port in servers:
                c0 = task_cpu_ns(p.pid)
                r = subprocess.run([str(drain), "127.0.0.1", str(port), ORIGIN],
                                   capture_output=True, text=True, timeout=300)
                if r.returncode != 0:
                    raise RuntimeError(f"{name}: {r.stderr[-300:]}")
                cpu[name].append((task_cpu_ns(p.pid) - c0) / 1e9)
                wall[name].append(float(r.stdout.split()[0]))
        med = {n: (statistics.median(wall[n]), statistics.median(cpu[n])) for n in cpu}
        print(f"load average {os.getloadavg()[0]:.1f}; {rounds} rounds; medians")
        for n, (w, c) in med.items():
            print(f"  {n:13s} wall {w:.3f} s  server CPU {c:.4f} s")
        kb, kn, kd = med["kestrel-base"], med["kestrel-new"], med["knotd"]
        print(f"  new/base: wall {kn[0] / kb[0]:.2f}  CPU {kn[1] / kb[1]:.2f}")
        print(f"  base/knotd: wall {kb[0] / kd[0]:.2f}  CPU {kb[1] / kd[1]:.2f}")
        print(f"  new/knotd: wall {kn[0] / kd[0]:.2f}  CPU {kn[1] / kd[1]:.2f}")
    finally:
        for name, p, port in servers:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
