"""What fetching statistics costs a name server.

    /usr/bin/python3 bench/stats/stats.py BUILD_DIR

kestrel, knotd, nsd and unbound serve the same 10,000 small zones (unbound
as local data: it serves no zones) with 4 worker threads each, on
loopback.  For each it measures the time and size of one full statistics
fetch (kestrel's XML document over HTTP; `knotc stats`,
`nsd-control stats_noreset`, `unbound-control stats_noreset`), then runs a
fixed-rate dnsperf load three times: alone, while the statistics are
fetched once a second, and while they are fetched back to back. Prints,
per server, the fetch time and bytes, the answered rate and the p99
latency of each run, and the ratio of each run's p99 to the server's own
baseline.

Environment: STATS_ZONES (10000), STATS_RATE (dnsperf -Q, 20000),
STATS_SECONDS (10 per load run), STATS_SERVERS ("kestrel knotd nsd unbound").
"""
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ZONE = """$TTL 300
@ IN SOA ns admin 1 3600 900 604800 300
  IN NS ns
ns IN A 192.0.2.1
www IN A 192.0.2.80
"""


def free_port():
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("127.0.0.1", port))
                    return port
                except OSError:
                    continue


def zone_names(n):
    return [f"z{i}.stats.bench" for i in range(n)]


def answers(port, name):
    q = bytearray(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00")
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00\x00\x01\x00\x01"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        try:
            s.sendto(bytes(q), ("127.0.0.1", port))
            r = s.recv(4096)
            return len(r) > 12 and (r[3] & 0x0f) == 0 and r[6:8] != b"\x00\x00"
        except OSError:
            return False


class Server:
    def __init__(self, name, argv, port, fetch, env=None):
        self.name, self.port, self.fetch = name, port, fetch
        self.log = open(os.path.join(WORK, name + ".log"), "wb")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=self.log, env=env)

    def wait(self, qname, timeout=300):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if answers(self.port, qname):
                return True
            time.sleep(0.2)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def http_fetch(port):
    def fetch():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/xml")
        r = c.getresponse()
        body = r.read()
        c.close()
        if r.status != 200:
            raise RuntimeError(f"statistics answered {r.status}")
        return len(body)
    return fetch


def command_fetch(argv):
    def fetch():
        r = subprocess.run(argv, capture_output=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {r.stderr[-300:]!r}")
        return len(r.stdout)
    return fetch


def start_kestrel(build, names, port):
    http_port = free_port()
    d = os.path.join(WORK, "kestrel")
    os.makedirs(d)
    with open(os.path.join(d, "kestrel.conf"), "w") as f:
        f.write(f'options {{ directory "{WORK}"; pid-file none; recursion no;\n'
                f'  listen-on port {port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; }};\n'
                f'statistics-channels {{ inet 127.0.0.1 port {http_port} allow {{ 127.0.0.1; }}; }};\n')
        for n in names:
            f.write(f'zone "{n}" {{ type master; file "shared.zone"; }};\n')
    return Server("kestrel", [os.path.join(build, "bin", "kestrel"), "-g", "-n", "4",
                              "-c", os.path.join(d, "kestrel.conf")], port, http_fetch(http_port))


def start_knotd(names, port):
    d = os.path.join(WORK, "knot")
    os.makedirs(d)
    sock = os.path.join(d, "knot.sock")
    with open(os.path.join(d, "knot.conf"), "w") as f:
        f.write(f"server:\n  rundir: {d}\n  listen: 127.0.0.1@{port}\n  udp-workers: 4\n"
                f"  tcp-workers: 2\n  background-workers: 1\n"
                f"database:\n  storage: {d}\n"
                f"template:\n  - id: default\n    storage: {WORK}\n    file: shared.zone\n"
                f"    zonefile-sync: -1\n    journal-content: none\n"
                f"control:\n  listen: {sock}\nzone:\n")
        for n in names:
            f.write(f"  - domain: {n}\n")
    return Server("knotd", ["knotd", "-c", os.path.join(d, "knot.conf")], port,
                  command_fetch(["knotc", "-s", sock, "stats"]))


def start_nsd(names, port):
    d = os.path.join(WORK, "nsd")
    os.makedirs(d)
    sock = os.path.join(d, "nsd.ctl")
    conf = os.path.join(d, "nsd.conf")
    with open(conf, "w") as f:
        f.write(f'server:\n  ip-address: 127.0.0.1@{port}\n  server-count: 4\n'
                f'  zonesdir: "{WORK}"\n  database: ""\n  pidfile: "{d}/nsd.pid"\n'
                f'  xfrdfile: "{d}/xfrd.state"\n  zonelistfile: "{d}/zone.list"\n'
                f'  username: ""\n  chroot: ""\n  logfile: "{d}/nsd.log"\n'
                f'  rrl-ratelimit: 0\n'
                f'remote-control:\n  control-enable: yes\n  control-interface: "{sock}"\n')
        for n in names:
            f.write(f'zone:\n  name: "{n}"\n  zonefile: "shared.zone"\n')
    return Server("nsd", ["nsd", "-d", "-c", conf], port,
                  command_fetch(["nsd-control", "-c", conf, "stats_noreset"]))


def start_unbound(names, port):
    d = os.path.join(WORK, "unbound")
    os.makedirs(d)
    sock = os.path.join(d, "unbound.ctl")
    conf = os.path.join(d, "unbound.conf")
    with open(conf, "w") as f:
        f.write(f'server:\n  interface: 127.0.0.1@{port}\n  port: {port}\n  num-threads: 4\n'
                f'  do-daemonize: no\n  username: ""\n  chroot: ""\n  directory: "{d}"\n'
                f'  pidfile: "{d}/unbound.pid"\n  use-syslog: no\n  logfile: ""\n'
                f'  access-control: 127.0.0.0/8 allow\n  ratelimit: 0\n  ip-ratelimit: 0\n')
        for n in names:
            f.write(f'  local-zone: "{n}." static\n  local-data: "www.{n}. 300 IN A 192.0.2.80"\n')
        f.write(f'remote-control:\n  control-enable: yes\n  control-interface: "{sock}"\n'
                f'  control-use-cert: no\n')
    return Server("unbound", ["unbound", "-d", "-c", conf], port,
                  command_fetch(["unbound-control", "-c", conf, "stats_noreset"]))


def measure_fetch(server, times=20):
    spent, size = [], 0
    for _ in range(times):
        t = time.perf_counter()
        size = server.fetch()
        spent.append(time.perf_counter() - t)
    return statistics.median(spent) * 1000, size


def load(server, queries, seconds, rate, fetching):
    """Runs dnsperf at a fixed rate; fetching: None, 'second' or 'loop'."""
    stop = threading.Event()
    fetches = [0]

    def fetcher():
        while not stop.is_set():
            t = time.monotonic()
            server.fetch()
            fetches[0] += 1
            if fetching == "second":
                stop.wait(max(0.0, 1.0 - (time.monotonic() - t)))
    th = threading.Thread(target=fetcher) if fetching else None
    if th:
        th.start()
    r = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(server.port), "-d", queries,
                        "-l", str(seconds), "-Q", str(rate), "-c", "8", "-T", "2", "-v"],
                       capture_output=True, text=True, timeout=seconds + 120)
    stop.set()
    if th:
        th.join()
    lat = sorted(float(line.split()[-1]) for line in r.stdout.splitlines()
                 if line.startswith("> NOERROR"))
    if not lat:
        return 0.0, 0.0, fetches[0]
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1e6
    return len(lat) / seconds, p99, fetches[0]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    nzones = int(os.environ.get("STATS_ZONES", "10000"))
    rate = int(os.environ.get("STATS_RATE", "20000"))
    seconds = int(os.environ.get("STATS_SECONDS", "10"))
    wanted = os.environ.get("STATS_SERVERS", "kestrel knotd nsd unbound").split()
    names = zone_names(nzones)
    with open(os.path.join(WORK, "shared.zone"), "w") as f:
        f.write(ZONE)
    queries = os.path.join(WORK, "queries")
    with open(queries, "w") as f:
        for i in range(0, nzones, max(1, nzones // 1000)):
            f.write(f"www.{names[i]} A\n")
    starters = {
        "kestrel": lambda p: start_kestrel(build, names, p),
        "knotd": lambda p: start_knotd(names, p),
        "nsd": lambda p: start_nsd(names, p),
        "unbound": lambda p: start_unbound(names, p),
    }
    rows = []
    for name in wanted:
        if name != "kestrel" and shutil.which(name) is None:
            print(f"stats: {name} is not installed")
            continue
        server = starters[name](free_port())
        try:
            if not server.wait("www." + names[-1]):
                print(f"stats: {name} did not start (see {server.log.name})")
                continue
            ms, size = measure_fetch(server)
            runs = [load(server, queries, seconds, rate, f) for f in (None, "second", "loop")]
            rows.append((name, ms, size, runs))
        finally:
            server.stop()

    print(f"{nzones} zones, dnsperf -Q {rate} for {seconds}s per run, 4 server threads")
    print(f"{'server':8} {'fetch ms':>9} {'bytes':>9} | {'qps':>7} {'p99us':>7} | "
          f"{'1/s qps':>7} {'p99us':>7} {'x':>5} | {'loop qps':>8} {'p99us':>7} {'x':>5} {'fetches':>7}")
    for name, ms, size, runs in rows:
        (q0, p0, _), (q1, p1, _), (q2, p2, n2) = runs
        print(f"{name:8} {ms:9.2f} {size:9d} | {q0:7.0f} {p0:7.0f} | {q1:7.0f} {p1:7.0f} "
              f"{p1 / p0 if p0 else 0:5.2f} | {q2:8.0f} {p2:7.0f} {p2 / p0 if p0 else 0:5.2f} {n2:7d}")


if __name__ == "__main__":
    WORK = tempfile.mkdtemp(prefix="stats-bench.")
    try:
        main()
    finally:
        if not os.environ.get("STATS_KEEP"):
            shutil.rmtree(WORK, ignore_errors=True)
