"""The lightweight resolver service's addresses-by-name lookups per second
and their 99th percentile, beside one lookup's worth of DNS (an A and an
AAAA question for the same name) asked of the same daemon and of Unbound.
One load generator (this file) speaks both protocols, so the figures
compare; dnsperf's figures for the DNS questions are printed too.

    /usr/bin/python3 bench/pebble/compare.py BUILD_DIR
"""
import multiprocessing
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system", "pebble"))
import pbclient  # noqa: E402

SECONDS = float(os.environ.get("PEBBLE_SECONDS", "10"))
NAMES = int(os.environ.get("PEBBLE_NAMES", "10000"))
PROCS = int(os.environ.get("PEBBLE_PROCS", "4"))
WINDOW = int(os.environ.get("PEBBLE_WINDOW", "32"))
ZONE = "lookup.bench"  # not under test., one of the peer's own local zones


def free_port():
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            try:
                t.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


def write_zone(path):
    with open(path, "w") as f:
        f.write(f"$ORIGIN {ZONE}.\n$TTL 3600\n@ SOA ns hostmaster 1 3600 900 604800 300\n"
                "@ NS ns\nns A 192.0.2.1\n")
        for i in range(NAMES):
            f.write(f"h{i} A 10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}\n"
                    f"h{i} AAAA 2001:db8::{i:x}\n")


def dns_query(qid, name, qtype):
    wire = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire + struct.pack(">HH", qtype, 1)


def worker(kind, port, seconds, seed, out):
    """Keeps WINDOW lookups outstanding for `seconds`; sends back the
    number done and their latencies (seconds)."""
    rnd = random.Random(seed)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    s.connect(("127.0.0.1", port))
    pending = {}   # key -> (start, parts left)
    lat = []
    serial = seed << 20
    end = time.monotonic() + seconds

    def send_one():
        nonlocal serial
        serial = (serial + 1) & 0xffffffff
        name = f"h{rnd.randrange(NAMES)}.{ZONE}"
        now = time.monotonic()
        if kind == "pebble":
            s.send(pbclient.packet(pbclient.GABN, struct.pack(">I", 3) + pbclient.string(name),
                                   serial=serial))
            pending[serial] = [now, 1]
        else:
            qid = serial & 0x7fff
            key = qid
            s.send(dns_query(qid * 2 & 0xffff, name, 1))
            s.send(dns_query((qid * 2 + 1) & 0xffff, name, 28))
            pending[key] = [now, 2]

    for _ in range(WINDOW):
        send_one()
    lost = 0
    last_progress = time.monotonic()
    import select
    while time.monotonic() < end:
        r, _, _ = select.select([s], [], [], 0.2)
        if not r:
            # lost packets: give up on what is outstanding and refill
            if time.monotonic() - last_progress > 1.0:
                lost += len(pending)
                pending.clear()
                for _ in range(WINDOW):
                    send_one()
                last_progress = time.monotonic()
            continue
        while True:
            try:
                data = s.recv(65535)
            except BlockingIOError:
                break
            if kind == "pebble":
                key = struct.unpack(">I", data[8:12])[0]
            else:
                key = struct.unpack(">H", data[:2])[0] // 2
            p = pending.get(key)
            if p is None:
                continue
            p[1] -= 1
            if p[1] == 0:
                lat.append(time.monotonic() - p[0])
                del pending[key]
                last_progress = time.monotonic()
                send_one()
    out.put((len(lat), lost, lat))


def load(kind, port):
    q = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=worker, args=(kind, port, SECONDS, i + 1, q))
             for i in range(PROCS)]
    for p in procs:
        p.start()
    results = [q.get() for _ in procs]
    for p in procs:
        p.join()
    done = sum(r[0] for r in results)
    lost = sum(r[1] for r in results)
    lat = sorted(x for r in results for x in r[2])
    p99 = lat[int(len(lat) * 0.99)] if lat else float("nan")
    return done / SECONDS, p99 * 1e6, lost


def dnsperf(port, queries):
    if shutil.which("dnsperf") is None:
        return None
    r = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", queries, "-l",
                        str(int(SECONDS)), "-c", "8", "-T", "2", "-q", "64"],
                       capture_output=True, text=True, timeout=SECONDS + 120)
    qps = avg = None
    for line in r.stdout.splitlines():
        if "Queries per second:" in line:
            qps = float(line.split()[-1])
        if "Average Latency" in line:
            avg = float(line.split()[3]) * 1e6
    return qps, avg


def wait_dns(port, pid_ok, timeout=120):
    deadline = time.monotonic() + timeout
    q = dns_query(7, f"ns.{ZONE}", 1)
    while time.monotonic() < deadline:
        if not pid_ok():
            return False
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.3)
            try:
                s.sendto(q, ("127.0.0.1", port))
                if s.recv(4096)[3] & 0xf == 0:
                    return True
            except OSError:
                pass
        time.sleep(0.2)
    return False


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(5)


def main():
    build = sys.argv[1]
    tmp = tempfile.mkdtemp()
    try:
        zone = os.path.join(tmp, "bench.zone")
        write_zone(zone)
        queries = os.path.join(tmp, "queries")
        rnd = random.Random(3)
        with open(queries, "w") as f:
            for _ in range(100000):
                n = f"h{rnd.randrange(NAMES)}.{ZONE}"
                f.write(f"{n} A\n{n} AAAA\n")
        dnsport, lwport = free_port(), free_port()
        conf = os.path.join(tmp, "kestrel.conf")
        with open(conf, "w") as f:
            f.write(f'options {{ directory "{tmp}"; pid-file none; '
                    f"listen-on port {dnsport} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; "
                    "recursion no; };\n"
                    f'zone "{ZONE}" {{ type master; file "bench.zone"; }};\n'
                    f"pebble {{ listen-on {{ 127.0.0.1 port {lwport}; }}; }};\n")
        rows = []
        k = subprocess.Popen([os.path.join(build, "bin", "kestrel"), "-g", "-n", "4", "-c", conf],
                             stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "k.log"), "w"))
        try:
            if not wait_dns(dnsport, lambda: k.poll() is None):
                print("kestrel did not start")
                return 1
            rows.append(("kestrel lightweight resolver", load("pebble", lwport)))
            rows.append(("kestrel DNS (A+AAAA)", load("dns", dnsport)))
            kperf = dnsperf(dnsport, queries)
        finally:
            stop(k)
        uperf = None
        if shutil.which("unbound"):
            uport = free_port()
            uconf = os.path.join(tmp, "unbound.conf")
            with open(uconf, "w") as f:
                f.write("server:\n  interface: 127.0.0.1\n"
                        f"  port: {uport}\n  do-daemonize: no\n  username: \"\"\n"
                        f"  chroot: \"\"\n  directory: \"{tmp}\"\n  pidfile: \"\"\n"
                        "  num-threads: 4\n  so-reuseport: yes\n  use-syslog: no\n"
                        "  ratelimit: 0\n  ip-ratelimit: 0\n  verbosity: 0\n"
                        "  access-control: 127.0.0.0/8 allow\n"
                        f"auth-zone:\n  name: \"{ZONE}\"\n  zonefile: \"{zone}\"\n"
                        "  for-downstream: yes\n  for-upstream: yes\n")
            u = subprocess.Popen(["unbound", "-d", "-c", uconf], stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(tmp, "u.log"), "w"))
            try:
                if wait_dns(uport, lambda: u.poll() is None):
                    rows.append(("Unbound DNS (A+AAAA)", load("dns", uport)))
                    uperf = dnsperf(uport, queries)
                else:
                    print("unbound did not start:", open(os.path.join(tmp, "u.log")).read()[-500:])
            finally:
                stop(u)
        print(f"{NAMES} names, {PROCS} load processes x {WINDOW} outstanding, {SECONDS:.0f} s each")
        print(f"{'':32} {'lookups/s':>10} {'p99 (us)':>10} {'lost':>6}")
        for name, (rate, p99, lost) in rows:
            print(f"{name:32} {rate:10.0f} {p99:10.0f} {lost:6d}")
        base = rows[0][1]
        for name, (rate, p99, _) in rows[1:]:
            print(f"lightweight resolver / {name}: lookups/s {base[0] / rate:.2f}, "
                  f"p99 {base[1] / p99:.2f}")
        for name, perf in (("kestrel", kperf), ("Unbound", uperf)):
            if perf and perf[0]:
                print(f"dnsperf {name}: {perf[0]:.0f} qps ({perf[0] / 2:.0f} A+AAAA lookups/s), "
                      f"average latency {perf[1]:.0f} us; lightweight resolver lookups/s / "
                      f"dnsperf lookups/s {base[0] / (perf[0] / 2):.2f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
