"""Query rate of a signed zone while background signing work runs on it:
kestrel against knotd, the same zone, key algorithm (ECDSA P-256) and
query mix, one server after the other in one run.

    /usr/bin/python3 bench/bgsign/bench.py BUILD_DIR

Each server signs the zone first (NSEC) and the run waits until that is
done.  Then it starts one piece of work on the signed zone and measures:

  nsec3  an NSEC3 chain (hash 1, no salt, 0 iterations) in place of the
         NSEC chain.  kestrel: `kctl signing -nsec3param 1 0 0 -`, the
         chain built in the background a few names per pass
         (sig-signing-nodes), done when it logs "building NSEC3 chain
         1 0 0 - done".  knotd: its policy switched to NSEC3 in its
         configuration and `knotc reload`, done when the NSEC3PARAM is
         served.
  key    a second ZSK, made while the server runs and taken at once:
         kestrel `kctl loadkeys` (the zone signed again with both ZSKs),
         knotd `keymgr ... generate` and `knotc zone-keys-load` (its keys
         are kept by hand, so the new active key signs beside the old
         one).  Done when the SOA carries two ZSK signatures.

dnsperf (DO bit set, the zone's names: existing, missing, referrals) runs
in one-second slices from the moment the work was asked for until it is
done ("during"), then for BGSIGN_SECONDS after it ("after").  A poller
beside dnsperf notes when the work ended, so "work s" does not depend on
the slices.  The AXFR of the zone after the work passes kzonecheck with
DNSSEC checks (not timed).

Both servers run with 4 answering threads (knotd: 4 UDP, 4 TCP and 4
background workers, 4 signing threads), under the same nice value, with
no response rate limiting (knotd has none unless its module is
configured; kestrel's is off by default).  knotd keeps no journal
(journal-content: none): this knotd (3.2) crashed journaling the switch
to NSEC3 in every configuration tried.  kestrel journals every pass, so
the comparison favours knotd there.

Environment: BGSIGN_RECORDS (200,000), BGSIGN_CASES ("nsec3 key"),
BGSIGN_SERVERS ("kestrel knotd"), BGSIGN_ROUNDS (3: the servers take
turns, case by case, round after round; the table has the medians),
BGSIGN_SECONDS (10: the "after" run), BGSIGN_NICE (5), BGSIGN_KEEP (keep
the work directory).
"""
import importlib.util
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


daemonsign = _load("daemonsign", os.path.join(HERE, "..", "daemonsign", "bench.py"))
signbench = daemonsign.signbench
ORIGIN = signbench.ORIGIN


def free_port():
    """A loopback port free for UDP and TCP, below the kernel's range of
    ephemeral ports (where dnsperf's and kdig's own sockets could take
    it before the server binds it)."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    rng = random.Random()
    while True:
        port = rng.randrange(10000, max(low, 10001))
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, \
                    socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                u.bind(("127.0.0.1", port))
                t.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue

NICE = os.environ.get("BGSIGN_NICE", "5")
AFTER_SECONDS = int(os.environ.get("BGSIGN_SECONDS", "10"))
ROUNDS = int(os.environ.get("BGSIGN_ROUNDS", "3"))


def dig(port, qtype, name=ORIGIN):
    r = subprocess.run(["kdig", "-p", str(port), "@127.0.0.1", "+dnssec", "+time=2", "+retry=0",
                        "+noall", "+answer", qtype, name], capture_output=True, text=True)
    return [line.split() for line in r.stdout.splitlines() if line.strip()]


def soa_signers(port):
    """Key tags of the SOA's signatures."""
    return {f[10] for f in dig(port, "SOA") if len(f) > 10 and f[3] == "RRSIG"
            and f[4] == "SOA"}


def has_nsec3param(port):
    return any(f[3] == "NSEC3PARAM" for f in dig(port, "NSEC3PARAM") if len(f) > 3)


def wait_for(cond, proc, what, limit=3600, step=0.2):
    t = time.monotonic()
    while time.monotonic() - t < limit:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited while waiting for {what}")
        if cond():
            return time.monotonic() - t
        time.sleep(step)
    raise RuntimeError(f"{what}: not within {limit}s")


def queries(path, records):
    """The zone's own names as the generator makes them: names that
    exist, referrals below delegations, names that do not exist."""
    rng = random.Random(19)
    lines = []
    top = max(records, 100)
    for _ in range(20000):
        i = rng.randrange(top)
        kind = rng.randrange(10)
        if kind < 6 and i % 50 and i % 20:
            lines.append(f"n{i}.{ORIGIN} A")
        elif kind < 7:
            lines.append(f"x.d{i - i % 50}.{ORIGIN} A")
        else:
            lines.append(f"missing{i}.{ORIGIN} A")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def dnsperf(port, qfile, seconds, out):
    r = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", qfile, "-l",
                        str(seconds), "-c", "16", "-T", "2", "-q", "100", "-D"],
                       capture_output=True, text=True)
    with open(out, "a") as f:
        f.write(r.stdout + r.stderr)
    done = elapsed = 0.0
    for line in r.stdout.splitlines():
        w = line.split()
        if line.strip().startswith("Queries completed:"):
            done = float(w[2])
        elif line.strip().startswith("Run time (s):"):
            elapsed = float(w[3])
    return done, elapsed


def measure(port, proc, qfile, work, start_work, is_done, tag):
    """Starts the work, runs dnsperf during it and after it; returns
    (qps during, qps after, work seconds, load average at the start)."""
    load = os.getloadavg()[0]
    ended = {}

    def poll():
        try:
            while not is_done():
                if proc.poll() is not None:
                    ended["error"] = RuntimeError(f"exit status {proc.returncode}")
                    return
                time.sleep(0.1)
            ended["t"] = time.monotonic()
        except Exception as e:  # reported by the main thread
            ended["error"] = e

    t0 = time.monotonic()
    start_work()
    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    out = os.path.join(work, f"dnsperf-{tag}.out")
    done = elapsed = 0.0
    while "t" not in ended and poller.is_alive():
        d, e = dnsperf(port, qfile, 1, out)
        done, elapsed = done + d, elapsed + e
        if time.monotonic() - t0 > 3600:
            raise RuntimeError(f"{tag}: the work did not end within an hour")
    poller.join(3600)
    if "t" not in ended:
        raise RuntimeError(f"{tag}: the server exited during the work") from ended.get("error")
    after = dnsperf(port, qfile, AFTER_SECONDS, out)
    return (done / elapsed if elapsed else 0.0, after[0] / after[1] if after[1] else 0.0,
            ended["t"] - t0, load)


def check(port, work, tag):
    """kzonecheck on an AXFR of the zone; a transfer that fails (tried
    three times) counts as not verified, its error kept beside it."""
    path = os.path.join(work, f"axfr-{tag}.db")
    for _ in range(3):
        with open(path, "w") as f:
            r = subprocess.run(["kdig", "-p", str(port), "@127.0.0.1", "+noall", "+answer",
                                "+time=30", "AXFR", ORIGIN], stdout=f, stderr=subprocess.PIPE,
                               text=True)
        if r.returncode == 0:
            k = subprocess.run(["kzonecheck", "-d", "on", "-o", ORIGIN, path],
                               capture_output=True, text=True)
            if k.returncode != 0:
                with open(path + ".check", "w") as f:
                    f.write(k.stdout + k.stderr)
                print(f"  {tag}: kzonecheck failed, see {path}.check (BGSIGN_KEEP keeps it)")
            return k.returncode == 0
        with open(path + ".err", "a") as f:
            f.write(r.stderr)
    return False


def stop(proc):
    proc.terminate()
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


def run_kestrel(build, work, zone, qfile, case, rnd):
    d = os.path.join(work, f"kestrel-{case}-{rnd}")
    os.makedirs(d)
    shutil.copy(zone, os.path.join(d, "zone.db"))
    signbench.keygen(d, "ECDSAP256SHA256", 0, True)
    signbench.keygen(d, "ECDSAP256SHA256", 0, False)
    port, ctlport = free_port(), free_port()
    keyfile = os.path.join(d, "kctl.key")
    subprocess.run([os.path.join(build, "bin", "kctl-confgen"), "-a", "-c", keyfile, "-k",
                    "kctl-key"], check=True, capture_output=True)
    with open(keyfile) as f:
        keytext = f.read()
    with open(os.path.join(d, "kestrel.conf"), "w") as f:
        f.write(f'options {{ directory "{d}"; pid-file none; listen-on port {port} '
                f"{{ 127.0.0.1; }};\n  listen-on-v6 {{ none; }}; recursion no; notify no; }};\n"
                f"{keytext}"
                f'controls {{ inet 127.0.0.1 port {ctlport} allow {{ 127.0.0.1; }} '
                f'keys {{ "kctl-key"; }}; }};\n'
                f'zone "{ORIGIN}" {{ type master; file "zone.db"; key-directory "{d}";\n'
                f"  auto-dnssec maintain; }};\n")
    log = os.path.join(d, "log")
    proc = subprocess.Popen(["nice", "-n", NICE, os.path.join(build, "bin", "kestrel"), "-g",
                             "-n", "4", "-c", os.path.join(d, "kestrel.conf")],
                            stdout=subprocess.DEVNULL, stderr=open(log, "w"))

    def logged(text):
        with open(log, errors="replace") as f:
            return text in f.read()

    def kctl(*args):
        r = subprocess.run([os.path.join(build, "bin", "kctl"), "-k", keyfile, "-p", str(ctlport),
                            "-s", "127.0.0.1", *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"kctl {' '.join(args)}: {r.stdout}{r.stderr}")

    try:
        wait_for(lambda: soa_signers(port), proc, "the initial signing")
        wait_for(lambda: logged("signed with 2 key(s)"), proc, "the initial signing's log")
        if case == "nsec3":
            result = measure(port, proc, qfile, work,
                             lambda: kctl("signing", "-nsec3param", "1", "0", "0", "-", ORIGIN),
                             lambda: logged("building NSEC3 chain 1 0 0 - done"), "kestrel-nsec3")
        else:
            def new_key():
                signbench.keygen(d, "ECDSAP256SHA256", 0, False)
                kctl("loadkeys", ORIGIN)
            result = measure(port, proc, qfile, work, new_key,
                             lambda: len(soa_signers(port)) >= 2, "kestrel-key")
        return result + (check(port, work, f"kestrel-{case}-{rnd}"),)
    finally:
        stop(proc)


KNOT_CONF = """server:
  rundir: {d}
  listen: 127.0.0.1@{port}
  udp-workers: 4
  tcp-workers: 4
  background-workers: 4
database:
  storage: {d}
log:
  - target: stderr
    any: info
acl:
  - id: local
    address: 127.0.0.1
    action: transfer
policy:
  - id: p
    algorithm: ecdsap256sha256
    manual: on
    signing-threads: 4
    nsec3: {nsec3}
    nsec3-iterations: 0
    nsec3-salt-length: 0
template:
  - id: default
    storage: {d}
    file: "%s.zone"
    zonefile-sync: -1
    acl: local
    journal-content: none
zone:
  - domain: {origin}
    dnssec-signing: on
    dnssec-policy: p
"""


def run_knot(work, zone, qfile, case, rnd):
    d = os.path.join(work, f"knot-{case}-{rnd}")
    os.makedirs(d)
    shutil.copy(zone, os.path.join(d, f"{ORIGIN}.zone"))
    port = free_port()
    conf = os.path.join(d, "knot.conf")

    def write_conf(nsec3):
        with open(conf, "w") as f:
            f.write(KNOT_CONF.format(d=d, port=port, origin=ORIGIN, nsec3=nsec3))

    def keymgr(*args):
        subprocess.run(["keymgr", "-c", conf, ORIGIN, *args], check=True, capture_output=True)

    def knotc(*args):
        r = subprocess.run(["knotc", "-c", conf, *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"knotc {' '.join(args)}: {r.stdout}{r.stderr}")

    write_conf("off")
    # Keys kept by hand, as kestrel's are in its key directory.
    keymgr("generate", "algorithm=ecdsap256sha256", "ksk=yes", "zsk=no")
    keymgr("generate", "algorithm=ecdsap256sha256", "ksk=no", "zsk=yes")
    log = os.path.join(d, "log")
    proc = subprocess.Popen(["nice", "-n", NICE, "knotd", "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    try:
        wait_for(lambda: soa_signers(port), proc, "the initial signing")
        if case == "nsec3":
            def to_nsec3():
                write_conf("on")
                knotc("reload")
            result = measure(port, proc, qfile, work, to_nsec3, lambda: has_nsec3param(port),
                             "knot-nsec3")
        else:
            def new_key():
                keymgr("generate", "algorithm=ecdsap256sha256", "ksk=no", "zsk=yes")
                knotc("zone-keys-load", ORIGIN)
            result = measure(port, proc, qfile, work, new_key,
                             lambda: len(soa_signers(port)) >= 2, "knot-key")
        return result + (check(port, work, f"knot-{case}-{rnd}"),)
    finally:
        stop(proc)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    records = int(os.environ.get("BGSIGN_RECORDS", "200000"))
    cases = os.environ.get("BGSIGN_CASES", "nsec3 key").split()
    servers = os.environ.get("BGSIGN_SERVERS", "kestrel knotd").split()
    work = tempfile.mkdtemp(prefix="bgsign-")
    try:
        zone = os.path.join(work, "zone.db")
        signbench.gen_zone(zone, records)
        qfile = os.path.join(work, "queries")
        queries(qfile, records)
        runs = {}  # (case, server) -> one result per round
        for rnd in range(1, ROUNDS + 1):
            for case in cases:
                for server in servers:
                    if server == "kestrel":
                        r = run_kestrel(build, work, zone, qfile, case, rnd)
                    else:
                        r = run_knot(work, zone, qfile, case, rnd)
                    runs.setdefault((case, server), []).append(r)
                    print(f"  round {rnd}, {case}, {server}: qps during {r[0]:.0f}, after "
                          f"{r[1]:.0f}, work {r[2]:.2f}s, load {r[3]:.1f}, verified {r[4]}",
                          flush=True)
        print(f"{records} records, ECDSAP256SHA256, signed with NSEC first; dnsperf -D; "
              f"medians of {ROUNDS} round(s) (busy shared machine)")
        print(f"{'work':6} | {'server':8} | {'qps during':>10} | {'qps after':>10} | "
              f"{'during/after':>12} | {'work s':>8} | {'load':>5} | verified")
        by = {}
        for (case, server), results in runs.items():
            during, after, secs, load = (statistics.median(r[i] for r in results)
                                         for i in range(4))
            ok = all(r[4] for r in results)
            by[case, server] = (during, after, secs)
            print(f"{case:6} | {server:8} | {during:10.0f} | {after:10.0f} | "
                  f"{during / after if after else 0:12.2f} | {secs:8.2f} | {load:5.1f} | {ok}")
        for case in cases:
            k, n = by.get((case, "kestrel")), by.get((case, "knotd"))
            if k and n and n[0] and n[1] and n[2]:
                print(f"{case}: kestrel/knotd qps during {k[0] / n[0]:.2f}, after "
                      f"{k[1] / n[1]:.2f}, work time {k[2] / n[2]:.2f}")
    finally:
        if os.environ.get("BGSIGN_KEEP"):
            print("work directory:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
