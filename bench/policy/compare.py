"""Response policy and DNS64 side by side: kestrel and Unbound over the
recursion tests' hierarchy, each with the same number of worker threads,
in one run so the ratios hold on a busy machine.

Figures:
  policy load   seconds from start until a policy zone of N QNAME
                triggers (t<i>.wild.lab CNAME .) answers, and the resident
                size grown by it (against the same server without it)
  policy hits   queries per second for triggered names (cached by then);
                kestrel twice: started with -g, every rewrite's log line
                on standard error, and as an operator would run it, with
                a logging statement that sends the rpz category nowhere
                (Unbound logs no rewrite unless told to)
  dns64         queries per second for AAAA of A-only names (synthesized;
                the A records cached by then)

Usage: compare.py <release build dir> [threads]
Environment: POLICY_BENCH_TRIGGERS (default 1000000), POLICY_BENCH_SECONDS
(seconds per rate run, default 10), POLICY_BENCH_ROUNDS (rate runs per
server, taking turns, default 2).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "recursion"))
import compare as recursion  # noqa: E402  (the recursion bench's helpers)


def policy_zone(path, origin, triggers):
    with open(path, "w") as f:
        f.write(f"$TTL 300\n@ SOA ns.{origin}. h.{origin}. 1 3600 600 86400 60\n"
                f"@ NS ns.{origin}.\nns A 127.0.0.1\n")
        for i in range(triggers):
            f.write(f"t{i}.wild.lab CNAME .\n")


QUIET = "127.0.0.2"  # the kestrel without rewrite lines


class QuietKestrel:
    """kestrel in the foreground without -g: its logging statement writes
    the default category to a file and the rpz category nowhere."""

    def __init__(self, fx, workdir, hint, *, threads, extra_options, body):
        self.addr = QUIET
        workdir.mkdir(parents=True, exist_ok=True)
        shutil.copy(hint, workdir / "root.hint")
        conf = workdir / "kestrel.conf"
        conf.write_text(
            "options {\n"
            f'  directory "{workdir}";\n  pid-file none;\n'
            f"  listen-on {{ {QUIET}; }};\n  listen-on-v6 {{ none; }};\n"
            "  recursion yes;\n  allow-recursion { 127.0.0.0/8; };\n"
            "  dnssec-validation no;\n"
            f"{extra_options}}};\n"
            "logging {\n"
            '  channel main { file "kestrel.log"; print-time yes; severity info; };\n'
            "  category default { main; };\n  category rpz { null; };\n};\n"
            'zone "." { type hint; file "root.hint"; };\n' + body)
        self.proc = fx.Program([fx.binary("kestrel"), "-f", "-n", str(threads), "-c", str(conf)],
                               workdir)
        self.proc.wait_for(fx.udp_answers(QUIET, "ns.root."), 120, "answering")

    def stop(self):
        return self.proc.stop()


def started(make):
    t0 = time.monotonic()
    server = make()
    return server, time.monotonic() - t0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    triggers = int(os.environ.get("POLICY_BENCH_TRIGGERS", "1000000"))
    seconds = int(os.environ.get("POLICY_BENCH_SECONDS", "10"))
    rounds = int(os.environ.get("POLICY_BENCH_ROUNDS", "2"))
    fx = recursion.load_fixtures(build)
    work = Path(tempfile.mkdtemp(prefix="policy-bench-"))
    ns = fx.NetNS()
    hierarchy = None
    try:
        (work / "hierarchy").mkdir()
        hierarchy = fx.Hierarchy(work / "hierarchy")
        hot = [f"t{i}.wild.lab." for i in range(0, min(triggers, 20000))]
        recursion.write_names(work / "hot", hot)
        six = [f"s{i}.wild.lab." for i in range(20000)]
        with open(work / "six", "w") as f:
            for n in six:
                f.write(f"{n} AAAA\n")
        subprocess.run(["ip", "addr", "add", f"{QUIET}/32", "dev", "lo"], check=True,
                       timeout=30)
        for d in ("kestrel", "kestrel-quiet", "unbound"):
            (work / d).mkdir()
            policy_zone(work / d / "bench.rpz", "bench.rpz", triggers)

        print("RESULT policy: figures taken on a busy shared machine; ratios to Unbound")
        servers = {}
        load = {}
        servers["kestrel"], load["kestrel"] = started(lambda: fx.Kestrel(
            work / "kestrel", hierarchy.hint, threads=threads,
            extra_options="  minimal-responses yes;\n  recursive-clients 100000;\n"
                          '  response-policy { zone "bench.rpz"; };\n'
                          "  dns64 64:ff9b::/96 { };\n",
            body='zone "bench.rpz" { type master; file "bench.rpz"; };\n'))
        servers["kestrel-quiet"], load["kestrel-quiet"] = started(lambda: QuietKestrel(
            fx, work / "kestrel-quiet", hierarchy.hint, threads=threads,
            extra_options="  minimal-responses yes;\n  recursive-clients 100000;\n"
                          '  response-policy { zone "bench.rpz"; };\n'
                          "  dns64 64:ff9b::/96 { };\n",
            body='zone "bench.rpz" { type master; file "bench.rpz"; };\n'))
        servers["unbound"], load["unbound"] = started(lambda: fx.Unbound(
            work / "unbound", hierarchy.hint, threads=threads,
            extra='  module-config: "respip dns64 iterator"\n'
                  "  dns64-prefix: 64:ff9b::/96\n"
                  "  num-queries-per-thread: 4096\n"
                  f"rpz:\n  name: bench.rpz.\n  zonefile: {work / 'unbound' / 'bench.rpz'}\n"))
        try:
            rss = {name: recursion.rss_kb([s.proc.pid]) for name, s in servers.items()}
            for name, s in servers.items():
                recursion.dnsperf(s.addr, work / "hot", once=True)
                recursion.dnsperf(s.addr, work / "six", once=True)
            hits = {name: [] for name in servers}
            synth = {name: [] for name in servers}
            for _ in range(rounds):
                for name, s in servers.items():
                    hits[name].append(recursion.dnsperf(s.addr, work / "hot", seconds=seconds)[0])
                    synth[name].append(recursion.dnsperf(s.addr, work / "six",
                                                         seconds=seconds)[0])
        finally:
            for s in servers.values():
                s.stop()
        ours_h = statistics.median(hits["kestrel"])
        ours_s = statistics.median(synth["kestrel"])
        for name in servers:
            h = statistics.median(hits[name])
            d = statistics.median(synth[name])
            print(f"RESULT policy threads={threads} {name}: start with {triggers} triggers "
                  f"{load[name]:.1f} s, resident {rss[name] / 1024:.0f} MiB, "
                  f"policy hits {h:.0f} qps, dns64 {d:.0f} qps")
        u_h = statistics.median(hits["unbound"])
        u_s = statistics.median(synth["unbound"])
        quiet_h = statistics.median(hits["kestrel-quiet"])
        print(f"RESULT policy ratios kestrel-quiet/unbound: hits {quiet_h / u_h:.2f}")
        print(f"RESULT policy ratios kestrel/unbound: hits {ours_h / u_h:.2f}, "
              f"dns64 {ours_s / u_s:.2f}, start {load['kestrel'] / load['unbound']:.2f}, "
              f"resident {rss['kestrel'] / rss['unbound']:.2f}")
    finally:
        if hierarchy is not None:
            hierarchy.stop()
        ns.close()
        # The policy zone copies and the servers' files: some 200 MB a run.
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
