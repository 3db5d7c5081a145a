"""Reload under load: kestrel serves the bench's big zone with dnsperf
asking the bench's mix, the zone file changes and SIGHUP comes twice. The
daemon must keep answering, serve the new data after each reload (while the
load goes on) and stop with a clean log.

    /usr/bin/python3 bench/serve/reload.py BUILD_DIR [DATA_DIR] [SECONDS]

Takes the bench lock (/work/tools/bench.lock when present) for the dnsperf
run; SECONDS (default 45) is the length of the load. By hand only.
"""
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import dns.message
import dns.rcode

from compare import free_port  # same folder: the port helper of the comparison

LOCK = "/work/tools/bench.lock"


def ask(port, name, qtype):
    q = dns.message.make_query(name, qtype)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1.0)
        for _ in range(5):
            s.sendto(q.to_wire(), ("127.0.0.1", port))
            try:
                return dns.message.from_wire(s.recv(65535))
            except socket.timeout:
                continue
    return None


def answer_text(msg):
    if msg is None:
        return "timeout"
    return "%s %s" % (dns.rcode.to_text(msg.rcode()),
                      sorted(rd.to_text() for rrs in msg.answer for rd in rrs))


def main():
    build = os.path.abspath(sys.argv[1])
    data = sys.argv[2] if len(sys.argv) > 2 else "/tmp/bz"
    secs = int(sys.argv[3]) if len(sys.argv) > 3 else 45
    work = tempfile.mkdtemp(prefix="kestrel-reload-")
    zone = os.path.join(work, "big.bench.zone")
    shutil.copy(os.path.join(data, "big.bench.zone"), zone)
    shutil.copy(os.path.join(data, "small.bench.zone"), work)
    original = open(zone).read()
    port = free_port()
    with open(os.path.join(work, "kestrel.conf"), "w") as f:
        f.write('options {\n directory "%s";\n pid-file none;\n listen-on port %d { 127.0.0.1; };\n'
                ' listen-on-v6 { none; };\n recursion no;\n};\n'
                'zone "big.bench" { type master; file "big.bench.zone"; };\n'
                'zone "small.bench" { type master; file "small.bench.zone"; };\n' % (work, port))
    logp = os.path.join(work, "kestrel.log")
    log = open(logp, "w")
    kp = subprocess.Popen(["taskset", "-c", "0-3", os.path.join(build, "bin", "kestrel"), "-g",
                           "-n", "4", "-p", str(port), "-c", os.path.join(work, "kestrel.conf")],
                          stdout=log, stderr=log)
    failures = []

    def running():
        return len(re.findall(r" running$", open(logp, errors="replace").read(), re.M))

    def wait(cond, what, timeout=120):
        end = time.time() + timeout
        while time.time() < end:
            if kp.poll() is not None:
                failures.append("kestrel exited (%d) while waiting for %s" % (kp.returncode, what))
                return False
            if cond():
                return True
            time.sleep(0.2)
        failures.append("timed out waiting for " + what)
        return False

    # Each step: the zone text, then the answers that must follow its load.
    steps = [
        (original.replace("2026122601", "2026122602", 1)
         .replace("h0 A 10.0.0.0\n", "h0 A 10.255.0.1\n")
         .replace("h1 A 10.0.0.1\n", "") + "added1 A 192.0.2.101\n",
         [("h0.big.bench", "A", "NOERROR ['10.255.0.1']"), ("h1.big.bench", "A", "NOERROR []"),
          ("added1.big.bench", "A", "NOERROR ['192.0.2.101']"),
          ("h2.big.bench", "A", "NOERROR ['10.0.0.2']")]),
        (original.replace("2026122601", "2026122603", 1)
         .replace("h0 A 10.0.0.0\n", "h0 A 10.255.0.2\n") + "added2 A 192.0.2.102\n",
         [("h0.big.bench", "A", "NOERROR ['10.255.0.2']"), ("h1.big.bench", "A", "NOERROR ['10.0.0.1']"),
          ("added1.big.bench", "A", "NXDOMAIN []"),
          ("added2.big.bench", "A", "NOERROR ['192.0.2.102']")]),
    ]
    perf = None
    try:
        if wait(lambda: running() >= 1 and ask(port, "big.bench", "SOA") is not None, "start"):
            lockf = open(LOCK, "w") if os.path.exists(LOCK) else None
            if lockf:
                fcntl.flock(lockf, fcntl.LOCK_EX)
            perf = subprocess.Popen(["taskset", "-c", "4-7", "dnsperf", "-s", "127.0.0.1", "-p",
                                     str(port), "-d", os.path.join(data, "queries"), "-l", str(secs),
                                     "-c", "64", "-T", "4", "-q", "200"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            time.sleep(min(10, secs / 4))
            for n, (text, checks) in enumerate(steps, 1):
                with open(zone + ".new", "w") as f:
                    f.write(text)
                os.replace(zone + ".new", zone)
                before = running()
                t0 = time.time()
                kp.send_signal(signal.SIGHUP)
                if not wait(lambda: running() > before, "reload %d" % n):
                    break
                print("reload %d: loaded in %.1f s under load" % (n, time.time() - t0), flush=True)
                for name, qtype, want in checks:
                    got = answer_text(ask(port, name, qtype))
                    if got != want:
                        failures.append("after reload %d: %s %s: %s, want %s" % (n, name, qtype, got, want))
                time.sleep(min(8, secs / 6))
            out, _ = perf.communicate(timeout=secs + 120)
            if lockf:
                lockf.close()
            for line in out.splitlines():
                if re.search(r"Queries (sent|completed|lost)|Response codes|Queries per second", line):
                    print("dnsperf:", line.strip())
            # A few lost UDP queries are the socket queues overflowing under
            # full load, not the reload; SERVFAIL or REFUSED would be wrong.
            if "SERVFAIL" in out or "REFUSED" in out:
                failures.append("SERVFAIL or REFUSED answers during the load")
    finally:
        if perf and perf.poll() is None:
            perf.kill()
        if kp.poll() is None:
            kp.send_signal(signal.SIGTERM)
            try:
                kp.wait(60)
            except subprocess.TimeoutExpired:
                kp.kill()
                failures.append("kestrel did not stop on SIGTERM")
        log.close()
    text = open(logp, errors="replace").read()
    if re.search(r"ERROR: (Address|Leak|Undefined)Sanitizer|WARNING: ThreadSanitizer|runtime error:", text):
        failures.append("sanitizer report in " + logp)
    if kp.returncode not in (0, None):
        failures.append("kestrel exit status %d" % kp.returncode)
    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else "%d failures (work dir %s)" % (len(failures), work))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
