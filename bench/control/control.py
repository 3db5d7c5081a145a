"""Control-channel round trips, side by side in one run: `kctl status`
against `knotc status`, `nsd-control status` and `unbound-control status`
(each a whole client run, process start included), then 200 `addzone` and
`delzone` pairs against `nsd-control addzone`/`delzone` and knotc's
configuration transactions.  Prints medians and ratios to the best peer.

    /usr/bin/python3 bench/control/control.py BUILD_DIR [ROUNDS]

By hand or through bench/run.sh; the figures of a shared machine move,
so the servers take turns round by round and only ratios are compared.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", 0))
        return u.getsockname()[1]


def wait_port(port, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} not listening")


def wait_path(path, timeout=60, proc=None):
    """Waits for path; a server (proc) that exits meanwhile ends the wait."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited ({proc.returncode}) before {path} was there")
        time.sleep(0.05)
    raise RuntimeError(f"{path} not there")


ZONE = "$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n NS ns\nns A 127.0.0.1\n"


def kestrel_conf(build, directory, options=""):
    """A control key and kestrel.conf in directory (a z.db beside them):
    the daemon listens on free ports, takes new zones and `options`.
    Returns (key file, control port, DNS port)."""
    key = os.path.join(directory, "kctl.key")
    subprocess.run([os.path.join(build, "bin", "kctl-confgen"), "-a", "-c", key],
                   check=True, capture_output=True)
    secret = open(key).read().split('secret "')[1].split('"')[0]
    cport, dport = free_port(), free_port()
    with open(os.path.join(directory, "z.db"), "w") as f:
        f.write(ZONE)
    with open(os.path.join(directory, "kestrel.conf"), "w") as f:
        f.write(f'options {{ listen-on port {dport} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }};\n'
                f' directory "{directory}"; pid-file none; allow-new-zones yes;{options} }};\n'
                f'key "kctl-key" {{ algorithm hmac-md5; secret "{secret}"; }};\n'
                f'controls {{ inet 127.0.0.1 port {cport} allow {{ 127.0.0.1; }} '
                'keys { "kctl-key"; }; };\n')
    return key, cport, dport


def timed(argv):
    t0 = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(f"{argv}: {r.stdout}{r.stderr}")
    return dt


class Kestrel:
    name = "kctl"

    def __init__(self, build, work):
        self.dir = os.path.join(work, "kestrel")
        os.makedirs(self.dir)
        self.key, self.port, _ = kestrel_conf(build, self.dir)
        self.kctl = os.path.join(build, "bin", "kctl")
        self.proc = subprocess.Popen([os.path.join(build, "bin", "kestrel"), "-g", "-c",
                                      os.path.join(self.dir, "kestrel.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def ctl(self, *args):
        return [self.kctl, "-k", self.key, "-p", str(self.port), *args]

    def status(self):
        return timed(self.ctl("status"))

    def addzone(self, name):
        return timed(self.ctl("addzone", name, '{ type master; file "z.db"; };'))

    def delzone(self, name):
        return timed(self.ctl("delzone", name))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)


class Knot:
    name = "knotc"

    def __init__(self, work):
        self.dir = os.path.join(work, "knot")
        os.makedirs(self.dir)
        self.sock = os.path.join(self.dir, "knot.sock")
        with open(os.path.join(self.dir, "z.db"), "w") as f:
            f.write(ZONE)
        conf = os.path.join(self.dir, "knot.conf")
        with open(conf, "w") as f:
            f.write(f"server:\n    listen: 127.0.0.1@{free_port()}\n    rundir: {self.dir}\n"
                    f"control:\n    listen: {self.sock}\n"
                    f"database:\n    storage: {self.dir}\n"
                    f"template:\n  - id: default\n    storage: {self.dir}\n"
                    "    file: z.db\n    zonefile-sync: -1\n    journal-content: none\n")
        self.proc = subprocess.Popen(["knotd", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_path(self.sock)
        time.sleep(0.5)

    def ctl(self, *args):
        return ["knotc", "-s", self.sock, *args]

    def status(self):
        return timed(self.ctl("status"))

    def addzone(self, name):
        t = timed(self.ctl("conf-begin"))
        t += timed(self.ctl("conf-set", f"zone[{name}]"))
        return t + timed(self.ctl("conf-commit"))

    def delzone(self, name):
        t = timed(self.ctl("conf-begin"))
        t += timed(self.ctl("conf-unset", f"zone[{name}]"))
        return t + timed(self.ctl("conf-commit"))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)


class Nsd:
    name = "nsd-control"

    def __init__(self, work):
        self.dir = os.path.join(work, "nsd")
        os.makedirs(self.dir)
        subprocess.run(["nsd-control-setup", "-d", self.dir], check=True, capture_output=True)
        with open(os.path.join(self.dir, "z.db"), "w") as f:
            f.write(ZONE)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "nsd.conf")
        with open(self.conf, "w") as f:
            f.write("server:\n"
                    f"    ip-address: 127.0.0.1@{free_port()}\n    zonesdir: {self.dir}\n"
                    f"    database: \"\"\n    pidfile: {self.dir}/nsd.pid\n"
                    f"    zonelistfile: {self.dir}/zone.list\n    xfrdfile: {self.dir}/xfrd.state\n"
                    "    username: \"\"\n    server-count: 1\n"
                    "remote-control:\n    control-enable: yes\n"
                    f"    control-interface: 127.0.0.1\n    control-port: {self.port}\n"
                    f"    server-key-file: {self.dir}/nsd_server.key\n"
                    f"    server-cert-file: {self.dir}/nsd_server.pem\n"
                    f"    control-key-file: {self.dir}/nsd_control.key\n"
                    f"    control-cert-file: {self.dir}/nsd_control.pem\n"
                    "pattern:\n    name: p\n    zonefile: z.db\n")
        self.proc = subprocess.Popen(["nsd", "-d", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def ctl(self, *args):
        return ["nsd-control", "-c", self.conf, *args]

    def status(self):
        return timed(self.ctl("status"))

    def addzone(self, name):
        return timed(self.ctl("addzone", name, "p"))

    def delzone(self, name):
        return timed(self.ctl("delzone", name))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)


class Unbound:
    name = "unbound-control"

    def __init__(self, work):
        self.dir = os.path.join(work, "unbound")
        os.makedirs(self.dir)
        subprocess.run(["unbound-control-setup", "-d", self.dir], check=True, capture_output=True)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "unbound.conf")
        with open(self.conf, "w") as f:
            f.write("server:\n"
                    f"    interface: 127.0.0.1@{free_port()}\n    username: \"\"\n"
                    f"    chroot: \"\"\n    directory: {self.dir}\n    pidfile: {self.dir}/u.pid\n"
                    "    use-syslog: no\n    num-threads: 1\n"
                    "remote-control:\n    control-enable: yes\n"
                    f"    control-interface: 127.0.0.1\n    control-port: {self.port}\n"
                    f"    server-key-file: {self.dir}/unbound_server.key\n"
                    f"    server-cert-file: {self.dir}/unbound_server.pem\n"
                    f"    control-key-file: {self.dir}/unbound_control.key\n"
                    f"    control-cert-file: {self.dir}/unbound_control.pem\n")
        self.proc = subprocess.Popen(["unbound", "-d", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def status(self):
        return timed(["unbound-control", "-c", self.conf, "status"])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)


def report(title, samples):
    med = {name: statistics.median(v) for name, v in samples.items()}
    best_peer = min(v for k, v in med.items() if k != "kctl")
    print(title)
    for name, m in sorted(med.items(), key=lambda kv: kv[1]):
        print(f"  {name:16s} median {m * 1000:8.2f} ms   ratio to best peer {m / best_peer:5.2f}")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    work = tempfile.mkdtemp(prefix="kestrel-control-bench-")
    servers = []
    try:
        servers = [Kestrel(build, work), Knot(work), Nsd(work), Unbound(work)]
        status = {s.name: [] for s in servers}
        for _ in range(rounds):
            for s in servers:
                status[s.name].append(s.status())
        report(f"status round trip ({rounds} runs each, interleaved)", status)
        adders = [s for s in servers if hasattr(s, "addzone")]
        add = {s.name: [] for s in adders}
        delete = {s.name: [] for s in adders}
        pairs = max(10, rounds * 4)
        for i in range(pairs):
            for s in adders:
                add[s.name].append(s.addzone(f"z{i}.bench"))
        for i in range(pairs):
            for s in adders:
                delete[s.name].append(s.delzone(f"z{i}.bench"))
        report(f"addzone ({pairs} zones each, interleaved)", add)
        report(f"delzone ({pairs} zones each, interleaved)", delete)
    finally:
        for s in servers:
            try:
                s.stop()
            except Exception:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
