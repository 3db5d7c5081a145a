"""Where the slow answers of a fixed-rate load come from while `kctl reload`
runs on 10,000 zones: two builds of the daemon and nsd take turns, each
round once with a reload in the middle of the load and once without.

    /usr/bin/python3 bench/control/reload_p99.py OLD_BUILD NEW_BUILD [ROUNDS] [ZONES] [QPS]

Per server, medians over the rounds: the p99 of the whole load without a
reload and with one, the slowest answer, and the slowest answer to the
queries sent while the reload ran (dnsperf sends at a fixed rate and
prints answers in order, so an answer's place tells when its query left).
Compare within one run only.
"""
import os
import shutil
import statistics
import sys
import tempfile

from reload import run_kestrel, run_nsd, write_queries


def main():
    old = os.path.abspath(sys.argv[1])
    new = os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    nzones = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    qps = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
    work = tempfile.mkdtemp(prefix="kestrel-reload-p99-")
    queries = write_queries(work, nzones)
    servers = {
        "kestrel-old": lambda name, reload, detail: run_kestrel(
            old, work, nzones, qps, queries, name=name, reload=reload, detail=detail),
        "kestrel-new": lambda name, reload, detail: run_kestrel(
            new, work, nzones, qps, queries, name=name, reload=reload, detail=detail),
        "nsd": lambda name, reload, detail: run_nsd(
            work, nzones, qps, queries, name=name, reload=reload, detail=detail),
    }
    figures = {s: {"quiet": [], "reload": [], "max": [], "during": []} for s in servers}
    try:
        for r in range(rounds):
            for server, run in servers.items():
                for reload in (False, True):
                    name = f"{server}-{r}-{int(reload)}"
                    detail = {}
                    _, p = run(name, reload, detail)
                    shutil.rmtree(os.path.join(work, name), ignore_errors=True)
                    lat = detail["latencies"]
                    f = figures[server]
                    if not reload:
                        f["quiet"].append(p)
                        print(f"round {r} {server:12s} no reload: p99 {p * 1000:.3f} ms, "
                              f"slowest {max(lat, default=0) * 1000:.2f} ms", flush=True)
                        continue
                    t0, t1 = detail["reload"]
                    during = lat[int(t0 * qps):int(t1 * qps) + 1]
                    f["reload"].append(p)
                    f["max"].append(max(lat, default=0))
                    f["during"].append(max(during, default=0))
                    print(f"round {r} {server:12s} reload {(t1 - t0) * 1000:.1f} ms: "
                          f"p99 {p * 1000:.3f} ms, slowest {max(lat, default=0) * 1000:.2f} ms, "
                          f"slowest sent meanwhile {max(during, default=0) * 1000:.2f} ms "
                          f"({len(during)} queries)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"medians over {rounds} rounds, {nzones} zones, {qps} qps (ms)")
    print(f"  {'':12s} {'p99 quiet':>10s} {'p99 reload':>11s} {'slowest':>8s} {'meanwhile':>10s}")
    for server, f in figures.items():
        m = {k: statistics.median(v) * 1000 for k, v in f.items()}
        print(f"  {server:12s} {m['quiet']:10.3f} {m['reload']:11.3f} {m['max']:8.2f} "
              f"{m['during']:10.2f}")


if __name__ == "__main__":
    main()
