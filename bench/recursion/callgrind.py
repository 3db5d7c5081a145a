"""Instructions per cache hit and per cache miss of the whole daemon
(receive, parse, view choice, cache lookup, render, send; for a miss also
the fetch, its queries and the resumed lookup), counted by callgrind on one
worker over the recursion tests' local hierarchy in a network namespace of
this run (needs root).  Counting starts once the hit set is cached.

Usage: callgrind.py <release build dir> [profile dir]
Environment: RECURSION_CALLGRIND_NAMES (names per set, default 2000).
Prints "RESULT recursion-callgrind: ..." lines and where the profiles are.
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import compare  # noqa: E402


def total_ir(profile):
    out = subprocess.run(["callgrind_annotate", str(profile)], capture_output=True, text=True,
                         timeout=600).stdout
    m = re.search(r"^([\d,]+) .*PROGRAM TOTALS", out, re.M)
    return int(m.group(1).replace(",", ""))


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
    out = Path(sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="recursion-cg-"))
    out.mkdir(parents=True, exist_ok=True)
    count = int(os.environ.get("RECURSION_CALLGRIND_NAMES", "2000"))
    fx = compare.load_fixtures(build)
    ns = fx.NetNS()
    hierarchy = None
    daemon = None
    try:
        (out / "hierarchy").mkdir(exist_ok=True)
        hierarchy = fx.Hierarchy(out / "hierarchy")
        kdir = out / "kestrel"
        kdir.mkdir(exist_ok=True)
        (kdir / "root.hint").write_text(Path(hierarchy.hint).read_text())
        (kdir / "kestrel.conf").write_text(
            "options {\n"
            f'  directory "{kdir}";\n'
            "  pid-file none;\n"
            f"  listen-on {{ {fx.KESTREL}; }};\n"
            "  listen-on-v6 { none; };\n"
            "  recursion yes;\n"
            "  allow-recursion { 127.0.0.0/24; };\n"
            "  dnssec-validation no;\n"
            "  max-cache-size 0;\n"
            "  minimal-responses yes;\n"
            "};\n"
            'zone "." { type hint; file "root.hint"; };\n')
        argv = ["valgrind", "--tool=callgrind",
                f"--callgrind-out-file={out}/callgrind.out.%p",
                str(build / "bin" / "kestrel"), "-g", "-n", "1", "-c", str(kdir / "kestrel.conf")]
        daemon = fx.Program(argv, kdir)
        daemon.wait_for(lambda: re.search(r" running$", daemon.stderr(), re.M) is not None, 240,
                        "running")
        hot = [f"w{i}.wild.lab." for i in range(count)]
        compare.write_names(out / "hot", hot)
        fresh = [f"cg{i}.wild.lab." for i in range(count)]
        compare.write_names(out / "fresh", fresh)

        def ask(datafile):
            argv = ["dnsperf", "-s", fx.KESTREL, "-p", "53", "-d", str(datafile), "-n", "1",
                    "-c", "1", "-q", "4", "-t", "30"]
            text = subprocess.run(argv, capture_output=True, text=True, timeout=1800).stdout
            return int(re.search(r"Queries completed:\s+(\d+)", text).group(1))

        def counted(datafile, label):
            subprocess.run(["callgrind_control", "-z", str(daemon.pid)], capture_output=True,
                           timeout=120)
            answered = ask(datafile)
            before = set(out.glob("callgrind.out.*.*"))
            subprocess.run(["callgrind_control", "-d", label, str(daemon.pid)],
                           capture_output=True, timeout=120)
            dumps = sorted(set(out.glob("callgrind.out.*.*")) - before,
                           key=lambda p: p.stat().st_mtime)
            return answered, dumps[-1]

        ask(out / "hot")  # fills the cache
        answered, profile = counted(out / "hot", "hits")
        print(f"RESULT recursion-callgrind: {total_ir(profile) // answered} instructions per "
              f"cache hit ({answered} answered); profile {profile}")
        answered, profile = counted(out / "fresh", "misses")
        print(f"RESULT recursion-callgrind: {total_ir(profile) // answered} instructions per "
              f"cache miss ({answered} answered); profile {profile}")
    finally:
        if daemon is not None and daemon.alive():
            daemon.stop()
        if hierarchy is not None:
            hierarchy.stop()
        ns.close()


if __name__ == "__main__":
    main()
