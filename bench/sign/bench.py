"""Zone signing and verification, side by side: heron against kzonesign and
ldns-signzone, egret against ldns-verify-zone and kzonecheck.

    /usr/bin/python3 bench/sign/bench.py BUILD_DIR

The zone has SIGN_RECORDS records (1,000,000) with delegations (a tenth
of them with DS), glue and empty non-terminals.  Each signer signs it with
ECDSA P-256 and with RSASHA256 (2048-bit; on SIGN_RSA_RECORDS records, a
tenth of the zone by default, since RSA signing runs at a few thousand
signatures a second per core), with NSEC and with NSEC3, on one worker and
on eight (ldns-signzone has one).  Prints wall time, peak memory and the
ratios to kzonesign per worker count; then re-signing after 1,000 changes
and the verifiers on the signed ECDSA zones.

Re-signing: each signer's own signed NSEC zone with 1,000 names added,
signed again with the same keys (heron and kzonesign on each worker
count, ldns-signzone on one).

Environment: SIGN_RECORDS, SIGN_RSA_RECORDS, SIGN_ALGS (a comma list of
ECDSAP256SHA256 and RSASHA256), SIGN_WORKERS (a comma list, default
"1,8"), SIGN_CHAINS ("nsec,nsec3"), SIGN_KEEP (keep the work directory).
A long run is best started detached with its output in a log.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ORIGIN = "bench.test"


def gen_zone(path, records):
    """About `records` records: A names, delegations with glue (one in ten
    with DS), and TXT names under empty non-terminals."""
    n = 0
    with open(path, "w") as f:
        f.write(f"$ORIGIN {ORIGIN}.\n$TTL 3600\n")
        f.write("@ IN SOA ns admin 1 3600 900 604800 300\n  IN NS ns\nns IN A 192.0.2.1\n")
        n += 3
        i = 0
        while n < records:
            if i % 50 == 0:
                f.write(f"d{i} IN NS ns.d{i}\nns.d{i} IN A 192.0.2.{i % 250 + 1}\n")
                n += 2
                if i % 500 == 0:
                    f.write(f"d{i} IN DS {i % 65535} 13 2 {'%064X' % (i * 2654435761)}\n")
                    n += 1
            elif i % 20 == 0:
                f.write(f"t.e{i}.x{i % 97} IN TXT \"below an empty non-terminal\"\n")
                n += 1
            else:
                f.write(f"n{i} IN A 198.51.{i % 256}.{(i // 256) % 256}\n")
                n += 1
            i += 1


def timed(argv, cwd):
    """Runs a command; returns (seconds, peak RSS in MiB, completed process)."""
    t = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + [str(a) for a in argv], cwd=cwd,
                       capture_output=True, text=True)
    spent = time.monotonic() - t
    m = re.findall(r"^(\d+)$", r.stderr, re.M)
    rss = int(m[-1]) / 1024 if m else 0.0
    return spent, rss, r


def keygen(d, alg, bits, ksk):
    argv = ["ldns-keygen", "-a", alg] + (["-b", str(bits)] if bits else []) + (["-k"] if ksk else [])
    r = subprocess.run(argv + [ORIGIN], cwd=d, capture_output=True, text=True, check=True)
    base = r.stdout.strip()
    ds = os.path.join(d, base + ".ds")
    if os.path.exists(ds):
        os.unlink(ds)
    return base


def knot_sign(work, zone, alg, nsec3, threads, tag, keys_from=None):
    """kzonesign on a copy of `zone`; with `keys_from` (an earlier run's
    directory) it signs again with that run's keys."""
    kd = os.path.join(work, f"knot-{tag}")
    if keys_from:
        shutil.copytree(keys_from, kd)
        shutil.rmtree(os.path.join(kd, "out"), ignore_errors=True)
    else:
        os.makedirs(kd)
    shutil.copy(zone, os.path.join(kd, f"{ORIGIN}.zone"))
    kalg = {"ECDSAP256SHA256": "ecdsap256sha256", "RSASHA256": "rsasha256"}[alg]
    size = "    zsk-size: 2048\n    ksk-size: 2048\n" if alg == "RSASHA256" else ""
    with open(os.path.join(kd, "knot.conf"), "w") as f:
        f.write(f"server:\n  rundir: {kd}\ndatabase:\n  storage: {kd}\n"
                f"policy:\n  - id: p\n    algorithm: {kalg}\n{size}"
                f"    nsec3: {'on' if nsec3 else 'off'}\n    nsec3-iterations: 0\n"
                f"    signing-threads: {threads}\n"
                f"template:\n  - id: default\n    storage: {kd}\n    file: \"%s.zone\"\n"
                f"zone:\n  - domain: {ORIGIN}\n    dnssec-signing: on\n    dnssec-policy: p\n")
    # Its keys are made inside the timed run: milliseconds next to signing.
    return timed(["kzonesign", "-c", os.path.join(kd, "knot.conf"), "-o", os.path.join(kd, "out"),
                  ORIGIN], kd)


def knot_output(work, tag):
    out = os.path.join(work, f"knot-{tag}", "out")
    files = [f for f in os.listdir(out)] if os.path.isdir(out) else []
    return os.path.join(out, files[0]) if files else None


def with_changes(signed, path):
    """The signed zone with 1,000 names added."""
    with open(signed) as src, open(path, "w") as f:
        shutil.copyfileobj(src, f)
        for j in range(1000):
            f.write(f"added{j}.{ORIGIN}. 3600 IN A 203.0.113.{j % 250}\n")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    heron = os.path.join(build, "bin", "heron")
    egret = os.path.join(build, "bin", "egret")
    records = int(os.environ.get("SIGN_RECORDS", "1000000"))
    rsa_records = int(os.environ.get("SIGN_RSA_RECORDS", str(records // 10)))
    algs = os.environ.get("SIGN_ALGS", "ECDSAP256SHA256,RSASHA256").split(",")
    worker_counts = [int(w) for w in os.environ.get("SIGN_WORKERS", "1,8").split(",")]
    chains = os.environ.get("SIGN_CHAINS", "nsec,nsec3").split(",")
    work = tempfile.mkdtemp(prefix="sign-bench.")
    rows = []
    try:
        for alg, bits, count in [("ECDSAP256SHA256", 0, records), ("RSASHA256", 2048, rsa_records)]:
            if alg not in algs:
                continue
            d = os.path.join(work, alg)
            os.makedirs(d)
            zone = os.path.join(d, ORIGIN)
            gen_zone(zone, count)
            ksk, zsk = keygen(d, alg, bits, True), keygen(d, alg, bits, False)
            for nsec3 in (False, True):
                if ("nsec3" if nsec3 else "nsec") not in chains:
                    continue
                chain = ["-3", "ab12", "-H", "0"] if nsec3 else []
                label = f"{alg} {'NSEC3' if nsec3 else 'NSEC'} {count} records"
                for workers in worker_counts:
                    h = timed([heron, "-S", "-P", "-n", workers, *chain, "-o", ORIGIN, "-f",
                               f"heron-{nsec3}-{workers}.signed", zone], d)
                    if h[2].returncode != 0:
                        print("heron failed:", h[2].stderr[-500:])
                    k = knot_sign(work, zone, alg, nsec3, workers, f"{alg}-{nsec3}-{workers}")
                    if k[2].returncode != 0:
                        print("kzonesign failed:", k[2].stderr[-500:])
                    row = [label, workers, h[0], h[1], k[0], k[1]]
                    if workers == 1:
                        largs = ["ldns-signzone", "-o", ORIGIN, "-f", f"ldns-{nsec3}.signed"]
                        if nsec3:
                            largs += ["-n", "-s", "ab12", "-t", "0"]
                        l = timed(largs + [zone, ksk, zsk], d)
                        row += [l[0], l[1]]
                    else:
                        row += [None, None]
                    rows.append(row)
                    print(f"{label} workers={workers}: heron {h[0]:.1f}s {h[1]:.0f}MiB, "
                          f"kzonesign {k[0]:.1f}s {k[1]:.0f}MiB" +
                          (f", ldns-signzone {row[6]:.1f}s {row[7]:.0f}MiB" if row[6] else ""),
                          flush=True)
            if "nsec" not in chains:
                continue
            most = max(worker_counts)
            if alg == "ECDSAP256SHA256":
                # Verifiers on the signed NSEC zone.
                signed = os.path.join(d, f"heron-False-{most}.signed")
                e = timed([egret, "-o", ORIGIN, signed], d)
                v = timed(["ldns-verify-zone", signed], d)
                kc = timed(["kzonecheck", "-d", "on", "-o", ORIGIN, signed], d)
                print(f"verify {count} records NSEC: egret {e[0]:.1f}s {e[1]:.0f}MiB (rc {e[2].returncode}), "
                      f"ldns-verify-zone {v[0]:.1f}s {v[1]:.0f}MiB (rc {v[2].returncode}), "
                      f"kzonecheck {kc[0]:.1f}s {kc[1]:.0f}MiB (rc {kc[2].returncode})", flush=True)
            # Re-signing after 1,000 changes, each signer from its own output.
            label = f"{alg} NSEC re-sign +1000 names"
            with_changes(os.path.join(d, f"heron-False-{most}.signed"), os.path.join(d, "heron-changed"))
            knot_signed = knot_output(work, f"{alg}-False-{most}")
            if knot_signed:
                with_changes(knot_signed, os.path.join(d, "knot-changed"))
            if 1 in worker_counts:
                with_changes(os.path.join(d, "ldns-False.signed"), os.path.join(d, "ldns-changed"))
            for workers in worker_counts:
                h = timed([heron, "-S", "-P", "-n", workers, "-o", ORIGIN, "-f",
                           f"resigned-{workers}.signed", "heron-changed"], d)
                if h[2].returncode != 0:
                    print("heron failed:", h[2].stderr[-500:])
                k = (0.0, 0.0, None)
                if knot_signed:
                    k = knot_sign(work, os.path.join(d, "knot-changed"), alg, False, workers,
                                  f"{alg}-resign-{workers}",
                                  keys_from=os.path.join(work, f"knot-{alg}-False-{most}"))
                    if k[2].returncode != 0:
                        print("kzonesign failed:", k[2].stderr[-500:])
                row = [label, workers, h[0], h[1], k[0], k[1], None, None]
                if workers == 1:
                    l = timed(["ldns-signzone", "-o", ORIGIN, "-f", "ldns-resigned.signed",
                               "ldns-changed", ksk, zsk], d)
                    row[6:8] = [l[0], l[1]]
                rows.append(row)
                print(f"{label} workers={workers}: heron {h[0]:.1f}s {h[1]:.0f}MiB, "
                      f"kzonesign {k[0]:.1f}s {k[1]:.0f}MiB" +
                      (f", ldns-signzone {row[6]:.1f}s {row[7]:.0f}MiB" if row[6] else ""),
                      flush=True)
        print()
        print(f"{'zone':42} {'w':>2} | {'heron s':>8} {'MiB':>6} | {'kzonesign s':>11} {'MiB':>6} | "
              f"{'ldns s':>7} {'MiB':>6} | heron rate / kzonesign")
        for label, w, hs, hm, ks, km, ls, lm in rows:
            lt = f"{ls:7.1f} {lm:6.0f}" if ls else f"{'-':>7} {'-':>6}"
            print(f"{label:42} {w:>2} | {hs:8.1f} {hm:6.0f} | {ks:11.1f} {km:6.0f} | {lt} | "
                  f"{ks / hs if hs else 0:5.2f}")
    finally:
        if not os.environ.get("SIGN_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
