"""Recursive service side by side: kestrel, Unbound and knot-resolver over
the same local hierarchy (the recursion tests' own: a root on knotd, the
TLD on nsd, the leaves on knotd, in a network namespace of this run),
each given the same number of worker threads (knot-resolver: one process
per worker), in one run so the ratios hold on a busy machine.

Figures per thread count:
  hit   queries per second on a working set already cached (dnsperf)
  miss  queries per second over unique names, each asked once (dnsperf),
        and the resolver's CPU time per miss (steadier than the rate on a
        busy machine); the median of the rounds, taking turns
  p50/p99 latency at a fixed rate, nine in ten answers cached
and once, at the first thread count: memory per cached name (the
resolver's resident size grown over unique names asked once).

Usage: compare.py <release build dir> [threads ...]
Environment: RECURSION_BENCH_HITS (seconds per hit run, default 10),
RECURSION_BENCH_MISSES (unique names, default 400000),
RECURSION_BENCH_MEMORY (names for the memory figure, default 1000000),
RECURSION_BENCH_ROUNDS (hit and miss runs per resolver, taking turns,
default 2), RECURSION_BENCH_FIXTURE_NICE (the nice value of the
hierarchy's servers and of dnsperf, default -10; 0 leaves them be).

The hierarchy's servers and the load generator are shared by every
resolver and are not what is measured: on a loaded machine they were
found runnable but waiting for a CPU for up to half of a miss run (perf
sched), so that the resolvers' workers slept and the miss rate measured
the machine's scheduler.  They run at a higher priority (the resolvers
all at the same default one), so the resolver under test is the part
that limits the rate.
"""
import importlib.util
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent.parent / "tests" / "system" / "recursion"


def load_fixtures(build):
    os.environ["KEL_BUILD_DIR"] = str(Path(build).resolve())
    # The fixtures import their folder's helpers and the system tests'
    # shared loader (tests/system/loadmodule.py).
    sys.path.insert(0, str(TESTS.parent))
    sys.path.insert(0, str(TESTS))
    spec = importlib.util.spec_from_file_location("recursion_fixtures", TESTS / "conftest.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def write_names(path, names):
    with open(path, "w") as f:
        for n in names:
            f.write(f"{n} A\n")


FIXTURE_NICE = int(os.environ.get("RECURSION_BENCH_FIXTURE_NICE", "-10"))


def raise_priority(pid):
    """Every thread of the process to FIXTURE_NICE (a nice value is a
    thread's own on Linux)."""
    if FIXTURE_NICE == 0:
        return
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.setpriority(os.PRIO_PROCESS, int(tid), FIXTURE_NICE)
        except ProcessLookupError:
            pass


# Client sockets per dnsperf run.  Each resolver worker (or process)
# serves its own socket, picked by the kernel from a hash of the client's
# port; with 16 sockets at 8 workers, some workers often got no query at
# all and a round fell by up to half.  64 spread over every worker.
CLIENTS = 64


def dnsperf(addr, datafile, *, seconds=None, once=False, clients=CLIENTS, threads=4,
            outstanding=1000):
    argv = ["nice", "-n", str(FIXTURE_NICE)] if FIXTURE_NICE != 0 else []
    argv += ["dnsperf", "-s", addr, "-p", "53", "-d", str(datafile), "-c", str(clients),
            "-T", str(threads), "-q", str(outstanding), "-t", "10"]
    if once:
        argv += ["-n", "1"]
    else:
        argv += ["-l", str(seconds)]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=1800).stdout
    qps = float(re.search(r"Queries per second:\s+([\d.]+)", out).group(1))
    completed = int(re.search(r"Queries completed:\s+(\d+)", out).group(1))
    lost = int(re.search(r"Queries lost:\s+(\d+)", out).group(1))
    return qps, completed, lost


def query_wire(qid, name):
    wire = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        wire += bytes([len(label)]) + label.encode()
    return wire + b"\0" + struct.pack("!HH", 1, 1)


def fixed_rate_latency(addr, hot, fresh, rate=2000, seconds=5):
    """Latencies (ms) of queries sent at a fixed rate from one socket:
    nine of ten for names already cached, one of ten for a new one."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    s.connect((addr, 53))
    sent = {}
    lat = []
    total = rate * seconds
    start = time.monotonic()
    hi = fi = 0
    for i in range(total):
        due = start + i / rate
        while True:
            now = time.monotonic()
            try:
                while True:
                    reply = s.recv(4096)
                    t = sent.pop(struct.unpack("!H", reply[:2])[0], None)
                    if t is not None:
                        lat.append((time.monotonic() - t) * 1000)
            except BlockingIOError:
                pass
            if now >= due:
                break
            time.sleep(min(due - now, 0.0005))
        if i % 10 == 9:
            name = fresh[fi % len(fresh)]
            fi += 1
        else:
            name = hot[hi % len(hot)]
            hi += 1
        qid = i & 0xffff
        sent[qid] = time.monotonic()
        s.send(query_wire(qid, name))
    deadline = time.monotonic() + 3
    while sent and time.monotonic() < deadline:
        try:
            reply = s.recv(4096)
            t = sent.pop(struct.unpack("!H", reply[:2])[0], None)
            if t is not None:
                lat.append((time.monotonic() - t) * 1000)
        except BlockingIOError:
            time.sleep(0.001)
    s.close()
    lat.sort()
    lost = total - len(lat)

    def pct(p):
        return lat[min(len(lat) - 1, int(len(lat) * p))] if lat else float("nan")
    return pct(0.5), pct(0.99), lost


def cpu_seconds(pids):
    """User and system time the processes have used so far."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / ticks


def rss_kb(pids):
    total = 0
    for pid in pids:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    thread_counts = [int(t) for t in sys.argv[2:]] or [4, 8]
    hits_seconds = int(os.environ.get("RECURSION_BENCH_HITS", "10"))
    misses = int(os.environ.get("RECURSION_BENCH_MISSES", "400000"))
    memory_names = int(os.environ.get("RECURSION_BENCH_MEMORY", "1000000"))
    rounds = int(os.environ.get("RECURSION_BENCH_ROUNDS", "2"))
    fx = load_fixtures(build)
    work = Path(tempfile.mkdtemp(prefix="recursion-bench-"))
    ns = fx.NetNS()
    hierarchy = None
    try:
        (work / "hierarchy").mkdir()
        hierarchy = fx.Hierarchy(work / "hierarchy")
        for server in (hierarchy.root, hierarchy.tld, hierarchy.leaf):
            raise_priority(server.proc.pid)
        hot = [f"w{i}.wild.lab." for i in range(20000)]
        write_names(work / "hot", hot)
        print("RESULT recursion: figures taken on a busy shared machine; ratios to the peers; "
              f"the hierarchy and dnsperf at nice {FIXTURE_NICE}")
        for n, threads in enumerate(thread_counts):
            print(f"RESULT recursion threads={threads}: load average at the start "
                  f"{os.getloadavg()[0]:.1f}", flush=True)
            base = work / f"t{threads}"
            resolvers = {
                "kestrel": fx.Kestrel(base / "kestrel", hierarchy.hint, threads=threads,
                                      # The peers answer without authority and
                                      # additional records by default.
                                      extra_options="  max-cache-size 0;\n"
                                                    "  minimal-responses yes;\n"
                                                    "  recursive-clients 100000;\n"),
                "unbound": fx.Unbound(base / "unbound", hierarchy.hint, threads=threads,
                                      extra="  msg-cache-size: 1g\n  rrset-cache-size: 1g\n"
                                            "  num-queries-per-thread: 4096\n"
                                            "  outgoing-range: 8192\n"),
                "knot-resolver": fx.Kresd(base / "kresd", processes=threads, cache_mb=2048),
            }
            try:
                pids = {name: [p.pid for p in getattr(r, "procs", [r.proc])]
                        for name, r in resolvers.items()}
                for name, r in resolvers.items():
                    dnsperf(r.addr, work / "hot", once=True)
                hit = {name: [] for name in resolvers}
                for _ in range(rounds):
                    for name, r in resolvers.items():
                        hit[name].append(dnsperf(r.addr, work / "hot", seconds=hits_seconds)[0])
                runs = {name: [] for name in resolvers}
                for k in range(rounds):
                    for name, r in resolvers.items():
                        fresh = [f"m{threads}-{name[0]}{k}-{i}.wild.lab." for i in range(misses)]
                        write_names(base / f"miss-{name}", fresh)
                        cpu = cpu_seconds(pids[name])
                        qps, completed, lost = dnsperf(r.addr, base / f"miss-{name}", once=True)
                        us = (cpu_seconds(pids[name]) - cpu) * 1e6 / max(completed, 1)
                        runs[name].append((qps, lost, us))
                miss = {name: (statistics.median(q for q, _, _ in v), sum(l for _, l, _ in v),
                               statistics.median(u for _, _, u in v), v)
                        for name, v in runs.items()}
                latency = {}
                for name, r in resolvers.items():
                    fresh = [f"l{threads}-{name[0]}{i}.wild.lab." for i in range(20000)]
                    latency[name] = fixed_rate_latency(r.addr, hot, fresh)
                memory = {}
                if n == 0 and memory_names > 0:
                    for name, r in resolvers.items():
                        before = rss_kb(pids[name])
                        names = [f"mem-{name[0]}{i}.wild.lab." for i in range(memory_names)]
                        write_names(base / f"mem-{name}", names)
                        dnsperf(r.addr, base / f"mem-{name}", once=True)
                        after = rss_kb(pids[name])
                        memory[name] = (after - before) * 1024 / memory_names
            finally:
                for r in resolvers.values():
                    r.stop()
            ours = statistics.median(hit["kestrel"])
            for name in resolvers:
                h = statistics.median(hit[name])
                print(f"RESULT recursion threads={threads} {name}: hit {h:.0f} qps "
                      f"(x{ours / h:.2f} kestrel/peer; runs {', '.join(f'{x:.0f}' for x in hit[name])}), "
                      f"miss {miss[name][0]:.0f} qps (lost {miss[name][1]}; "
                      f"x{miss['kestrel'][0] / miss[name][0]:.2f}; "
                      f"runs {', '.join(f'{q:.0f}' for q, _, _ in miss[name][3])}), "
                      f"{miss[name][2]:.1f} us CPU per miss "
                      f"(x{miss[name][2] / miss['kestrel'][2]:.2f} peer/kestrel), "
                      f"p50 {latency[name][0]:.2f} ms p99 {latency[name][1]:.2f} ms "
                      f"(lost {latency[name][2]})"
                      + (f", {memory[name]:.0f} bytes per cached name "
                         f"(x{memory['kestrel'] / memory[name]:.2f})" if name in memory else ""))
    finally:
        if hierarchy is not None:
            hierarchy.stop()
        ns.close()
        # The resolvers' caches and the name lists of a full run take
        # gigabytes of the shared temporary space.
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
