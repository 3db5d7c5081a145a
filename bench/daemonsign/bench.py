"""Signing in the daemon, side by side: kestrel with auto-dnssec maintain
against knotd with automatic signing, the same zone and key algorithm
(ECDSA P-256), one after the other in one run.

    /usr/bin/python3 bench/daemonsign/bench.py BUILD_DIR

Figures per server: seconds from the start until the zone is served
signed (the SOA answered with its RRSIG), then a whole-zone AXFR checked
by kzonecheck (not timed); seconds for 1,000 single-record updates to the
signed zone, each answered only once signed and journaled (knsupdate, one
TCP update each, sequential).  The zone is bench/sign's generator: A
names, delegations with glue (one in ten with DS) and TXT names below
empty non-terminals, DSIGN_RECORDS records (default 200,000).

Environment: DSIGN_RECORDS, DSIGN_UPDATES (default 1,000; 0 times the initial
signing only), DSIGN_KEEP (keep the work directory).
"""
import importlib.util
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("signbench", os.path.join(HERE, "..", "sign",
                                                                         "bench.py"))
signbench = importlib.util.module_from_spec(spec)
spec.loader.exec_module(signbench)
ORIGIN = signbench.ORIGIN


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def soa_signed(port):
    r = subprocess.run(["kdig", "-p", str(port), "@127.0.0.1", "+dnssec", "+time=1", "+retry=0",
                        "SOA", ORIGIN], capture_output=True, text=True)
    return "RRSIG" in r.stdout and "SOA" in r.stdout


def wait_signed(port, proc, limit=3600):
    t = time.monotonic()
    while time.monotonic() - t < limit:
        if proc.poll() is not None:
            raise RuntimeError("server exited")
        if soa_signed(port):
            return time.monotonic() - t
        time.sleep(0.05)
    raise RuntimeError("not signed in time")


def check_axfr(port, work, tag):
    path = os.path.join(work, f"axfr-{tag}.db")
    with open(path, "w") as f:
        subprocess.run(["kdig", "-p", str(port), "@127.0.0.1", "+noall", "+answer", "AXFR", ORIGIN],
                       stdout=f, check=True)
    r = subprocess.run(["kzonecheck", "-d", "on", "-o", ORIGIN, path], capture_output=True,
                       text=True)
    return r.returncode == 0


def updates(port, count=int(os.environ.get("DSIGN_UPDATES", "1000"))):
    t = time.monotonic()
    for i in range(count):
        script = (f"server 127.0.0.1 {port}\nzone {ORIGIN}.\n"
                  f"update add upd{i}.{ORIGIN}. 300 A 192.0.2.{i % 250 + 1}\nsend\n")
        subprocess.run(["knsupdate"], input=script, text=True, capture_output=True, check=True)
    return time.monotonic() - t


def measure(port, proc, work, tag):
    """Time to the signed zone, its check, 1,000 updates and the check
    again; the server is stopped afterwards."""
    try:
        signing = wait_signed(port, proc)
        ok = check_axfr(port, work, tag)
        upd = updates(port)
        ok2 = check_axfr(port, work, f"{tag}-updated")
    finally:
        proc.terminate()
        proc.wait(60)
    return signing, upd, ok and ok2


def run_kestrel(build, work, zone):
    d = os.path.join(work, "kestrel")
    os.makedirs(d)
    shutil.copy(zone, os.path.join(d, "zone.db"))
    signbench.keygen(d, "ECDSAP256SHA256", 0, True)
    signbench.keygen(d, "ECDSAP256SHA256", 0, False)
    port = free_port()
    with open(os.path.join(d, "kestrel.conf"), "w") as f:
        f.write(f'options {{ directory "{d}"; listen-on port {port} {{ 127.0.0.1; }};\n'
                f"  listen-on-v6 {{ none; }}; recursion no; notify no; }};\n"
                f'zone "{ORIGIN}" {{ type master; file "zone.db"; key-directory "{d}";\n'
                f"  auto-dnssec maintain; allow-update {{ 127.0.0.1; }}; }};\n")
    proc = subprocess.Popen([os.path.join(build, "bin", "kestrel"), "-g", "-n", "4",
                             "-c", os.path.join(d, "kestrel.conf")],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "log"), "w"))
    return measure(port, proc, work, "kestrel")


def run_knot(work, zone):
    d = os.path.join(work, "knot")
    os.makedirs(d)
    shutil.copy(zone, os.path.join(d, f"{ORIGIN}.zone"))
    port = free_port()
    with open(os.path.join(d, "knot.conf"), "w") as f:
        f.write(f"server:\n  rundir: {d}\n  listen: 127.0.0.1@{port}\n"
                "  udp-workers: 4\n  tcp-workers: 4\n  background-workers: 4\n"
                # A signed zone of a million records is one changeset of
                # several hundred megabytes, over the journal's default limits.
                f"database:\n  storage: {d}\n  journal-db-max-size: 16G\n"
                "acl:\n  - id: local\n    address: 127.0.0.1\n    action: [update, transfer]\n"
                "policy:\n  - id: p\n    algorithm: ecdsap256sha256\n    signing-threads: 4\n"
                f"template:\n  - id: default\n    storage: {d}\n    file: \"%s.zone\"\n"
                "    zonefile-sync: -1\n    acl: local\n    journal-max-usage: 8G\n"
                f"zone:\n  - domain: {ORIGIN}\n    dnssec-signing: on\n    dnssec-policy: p\n")
    proc = subprocess.Popen(["knotd", "-c", os.path.join(d, "knot.conf")],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "log"), "w"))
    return measure(port, proc, work, "knot")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    records = int(os.environ.get("DSIGN_RECORDS", "200000"))
    work = tempfile.mkdtemp(prefix="daemonsign-")
    try:
        zone = os.path.join(work, "zone.db")
        signbench.gen_zone(zone, records)
        k = run_kestrel(build, work, zone)
        n = run_knot(work, zone)
        print(f"{records} records, ECDSAP256SHA256, NSEC (busy shared machine)")
        print(f"{'server':8} | {'initial signing s':>17} | {'1,000 updates s':>15} | verified")
        print(f"{'kestrel':8} | {k[0]:17.2f} | {k[1]:15.2f} | {k[2]}")
        print(f"{'knotd':8} | {n[0]:17.2f} | {n[1]:15.2f} | {n[2]}")
        ratio = f"kestrel/knotd: initial signing {k[0] / n[0]:.2f}"
        if os.environ.get("DSIGN_UPDATES", "1000") != "0":
            ratio += f", updates {k[1] / n[1]:.2f}"
        print(ratio)
    finally:
        if os.environ.get("DSIGN_KEEP"):
            print("work directory:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
