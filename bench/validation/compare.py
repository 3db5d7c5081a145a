"""Validating recursive service side by side: kestrel, Unbound and
knot-resolver with the same root key over the validation tests' signed
hierarchy (signed at start-up, in a network namespace of this run), each
with the same number of workers (knot-resolver: one process per worker),
in one run so the ratios hold on a busy machine.

Figures per thread count:
  miss  queries per second over unique names, each asked once: every
        answer a signed wildcard expansion with its NSEC proof, validated
  hit   queries per second on a working set already validated and cached
  cpu   CPU time (user + system) per validated answer over the miss run
Every answer is checked for AD on a sample first.

Usage: compare.py <release build dir> [threads ...]
Environment: VALIDATION_BENCH_MISSES (unique names, default 100000),
VALIDATION_BENCH_HITS (seconds per hit run, default 10).
"""
import importlib.util
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent.parent / "tests" / "system"


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def cpu_seconds(pids):
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    for pid in pids:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / tick
    return total


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    thread_counts = [int(t) for t in sys.argv[2:]] or [4]
    misses = int(os.environ.get("VALIDATION_BENCH_MISSES", "100000"))
    hits_seconds = int(os.environ.get("VALIDATION_BENCH_HITS", "10"))
    os.environ["KEL_BUILD_DIR"] = str(Path(build).resolve())
    # The fixtures import the harness's shared helpers (loadmodule).
    sys.path.insert(0, str(TESTS))
    sys.path.insert(0, str(TESTS / "validation"))
    fx = load("validation_fixtures", TESTS / "validation" / "conftest.py")
    perf = load("recursion_bench", HERE.parent / "recursion" / "compare.py")
    rec = fx.rec
    work = Path(tempfile.mkdtemp(prefix="validation-bench-"))
    ns = rec.NetNS()
    hierarchy = None
    try:
        hierarchy = fx.Hierarchy(work / "hierarchy")
        key = hierarchy.root_key
        hot = [f"h{i}.bench.sec.lab." for i in range(20000)]
        perf.write_names(work / "hot", hot)
        print("RESULT validation: figures taken on a busy shared machine; ratios to the peers")
        for threads in thread_counts:
            base = work / f"t{threads}"
            resolvers = {
                "kestrel": rec.Kestrel(base / "kestrel", hierarchy.hint, threads=threads,
                                       validation="yes", body=fx.kestrel_anchor(key),
                                       extra_options="  max-cache-size 0;\n"
                                                     "  minimal-responses yes;\n"
                                                     "  recursive-clients 100000;\n"),
                "unbound": rec.Unbound(base / "unbound", hierarchy.hint, threads=threads,
                                       extra=fx.unbound_extra(key)
                                       + "  msg-cache-size: 1g\n  rrset-cache-size: 1g\n"
                                         "  num-queries-per-thread: 4096\n"
                                         "  outgoing-range: 8192\n"),
                "knot-resolver": fx.Kresd(base / "kresd", key, processes=threads),
            }
            try:
                for name, r in resolvers.items():
                    rcode, ad, _ = fx_ask(r.addr, "probe.bench.sec.lab.")
                    assert (rcode, ad) == ("NOERROR", True), (name, rcode, ad)
                miss, cpu = {}, {}
                for name, r in resolvers.items():
                    fresh = [f"m{threads}-{name[0]}{i}.bench.sec.lab." for i in range(misses)]
                    perf.write_names(base / f"miss-{name}", fresh)
                    pids = [p.pid for p in getattr(r, "procs", [r.proc])]
                    before = cpu_seconds(pids)
                    qps, completed, lost = perf.dnsperf(r.addr, base / f"miss-{name}", once=True)
                    cpu[name] = (cpu_seconds(pids) - before) / max(completed, 1) * 1e6
                    miss[name] = (qps, lost)
                hit = {}
                for name, r in resolvers.items():
                    perf.dnsperf(r.addr, work / "hot", once=True)
                    hit[name] = perf.dnsperf(r.addr, work / "hot", seconds=hits_seconds)[0]
            finally:
                for r in resolvers.values():
                    r.stop()
            for name in resolvers:
                print(f"RESULT validation threads={threads} {name}: "
                      f"miss {miss[name][0]:.0f} qps (lost {miss[name][1]}; "
                      f"x{miss['kestrel'][0] / miss[name][0]:.2f} kestrel/peer), "
                      f"hit {hit[name]:.0f} qps (x{hit['kestrel'] / hit[name]:.2f}), "
                      f"cpu {cpu[name]:.1f} us per validated answer "
                      f"(x{cpu['kestrel'] / cpu[name]:.2f})")
    finally:
        if hierarchy is not None:
            hierarchy.stop()
        ns.close()


def fx_ask(addr, name):
    sys.path.insert(0, str(TESTS / "validation"))
    from test_validate import ask
    return ask(addr, name, "A")


if __name__ == "__main__":
    main()
