"""`kctl reload` with 10,000 zones, two builds of the daemon taking turns:
medians of the time from the command until the changed zone answers its
new serial, and of the p99 of a fixed-rate load meanwhile.

    /usr/bin/python3 bench/control/reload_ab.py OLD_BUILD NEW_BUILD [ROUNDS] [ZONES] [QPS]

Alternating in one run keeps the machine's load the same for both; compare
the ratio, not the times.
"""
import os
import shutil
import statistics
import sys
import tempfile

from reload import run_kestrel, write_queries


def main():
    old = os.path.abspath(sys.argv[1])
    new = os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    nzones = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    qps = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
    work = tempfile.mkdtemp(prefix="kestrel-reload-ab-")
    queries = write_queries(work, nzones)
    times = {"old": [], "new": []}
    p99s = {"old": [], "new": []}
    try:
        for r in range(rounds):
            for which, build in (("old", old), ("new", new)):
                t, p = run_kestrel(build, work, nzones, qps, queries, name=f"{which}{r}")
                shutil.rmtree(os.path.join(work, f"{which}{r}"), ignore_errors=True)
                times[which].append(t)
                p99s[which].append(p)
                print(f"round {r} {which}: {t * 1000:.1f} ms, p99 {p * 1000:.2f} ms", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    mo, mn = statistics.median(times["old"]), statistics.median(times["new"])
    po, pn = statistics.median(p99s["old"]), statistics.median(p99s["new"])
    print(f"reload with {nzones} zones under {qps} qps, medians of {rounds}")
    print(f"  old {mo * 1000:8.1f} ms  p99 {po * 1000:6.2f} ms")
    print(f"  new {mn * 1000:8.1f} ms  p99 {pn * 1000:6.2f} ms  (new/old {mn / mo:.2f}, "
          f"p99 {pn / po:.2f})")


if __name__ == "__main__":
    main()
