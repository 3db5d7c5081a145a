#!/usr/bin/python3
"""Replies of two daemon builds compared byte for byte: the serving bench's
zones and query mix (as asked, and with the names' case mixed), over UDP
with and without DO, over TCP, and full transfers of both zones.  For
changes to the answer-rendering path that must not change a byte.

usage: samereplies.py BUILD_A BUILD_B [RECORDS [QUERIES]]
"""
import random
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import dns.message
import dns.query

HERE = Path(__file__).resolve().parent


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(build, work, zones, port):
    work.mkdir()
    conf = work / "kestrel.conf"
    conf.write_text(f"""options {{
	directory "{work}";
	pid-file none;
	listen-on port {port} {{ 127.0.0.1; }};
	listen-on-v6 {{ none; }};
	recursion no;
	rrset-order {{ order fixed; }};
	allow-transfer {{ 127.0.0.1; }};
}};
zone "small.bench" {{ type master; file "{zones}/small.bench.zone"; }};
zone "big.bench" {{ type master; file "{zones}/big.bench.zone"; }};
""")
    log = open(work / "kestrel.log", "w")
    proc = subprocess.Popen([f"{build}/bin/kestrel", "-g", "-n", "2", "-c", str(conf)],
                            stdout=log, stderr=subprocess.STDOUT)
    # Ready when both zones answer over UDP and TCP.
    for _ in range(240):
        try:
            for zone in ("small.bench", "big.bench"):
                q = dns.message.make_query(zone, "SOA")
                for r in (dns.query.udp(q, "127.0.0.1", port=port, timeout=0.5),
                          dns.query.tcp(q, "127.0.0.1", port=port, timeout=0.5)):
                    if r.rcode() != 0 or not r.answer:
                        raise ValueError(zone)
            return proc
        except Exception:
            if proc.poll() is not None:
                break
            time.sleep(0.5)
    proc.kill()
    raise SystemExit(f"{build}: the daemon did not answer; see {work}/kestrel.log")


def ask_udp(wire, port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(wire, ("127.0.0.1", port))
        return s.recv(65535)


def ask_tcp(wire, port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(len(wire).to_bytes(2, "big") + wire)
        return read_tcp(s)


def read_tcp(s):
    def exact(n):
        b = b""
        while len(b) < n:
            chunk = s.recv(n - len(b))
            if not chunk:
                raise EOFError
            b += chunk
        return b
    return exact(int.from_bytes(exact(2), "big"))


def transfer(zone, port):
    q = dns.message.make_query(zone, "AXFR")
    q.id = 7
    wire = q.to_wire()
    out = []
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(len(wire).to_bytes(2, "big") + wire)
        soas = 0
        while soas < 2:
            m = read_tcp(s)
            out.append(m)
            soas += sum(1 for r in dns.message.from_wire(m, one_rr_per_rrset=True).answer
                        if r.rdtype == 6)
    return out


def mixed_case(name, rng):
    return "".join(c.upper() if rng.random() < 0.5 else c for c in name)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    a, b = sys.argv[1], sys.argv[2]
    records = sys.argv[3] if len(sys.argv) > 3 else "4000"
    queries = sys.argv[4] if len(sys.argv) > 4 else "3000"
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        subprocess.run(["/usr/bin/python3", str(HERE.parent / "serve" / "gen.py"), str(tmp),
                        records, queries], check=True)
        mix = [l.split() for l in (tmp / "queries").read_text().split("\n") if l.strip()]
        ports = [free_port(), free_port()]
        procs = []
        try:
            for i, build in enumerate((a, b)):
                procs.append(start(build, tmp / f"d{i}", tmp, ports[i]))
            compared = differ = 0
            for i, (qname, qtype) in enumerate(mix):
                for name in (qname, mixed_case(qname, rng)):
                    for how in ("udp", "udp-do", "tcp"):
                        q = dns.message.make_query(name, qtype, want_dnssec=how == "udp-do",
                                                   use_edns=0 if how != "udp" else None)
                        q.id = i & 0xffff
                        wire = q.to_wire()
                        ask = ask_tcp if how == "tcp" else ask_udp
                        ra, rb = ask(wire, ports[0]), ask(wire, ports[1])
                        compared += 1
                        if ra != rb:
                            differ += 1
                            if differ <= 5:
                                print(f"differ: {name} {qtype} {how}")
            for zone in ("small.bench", "big.bench"):
                ta, tb = transfer(zone, ports[0]), transfer(zone, ports[1])
                compared += len(ta)
                if ta != tb:
                    differ += 1
                    print(f"differ: transfer of {zone}")
            print(f"RESULT {compared} replies compared, {differ} differ")
            sys.exit(1 if differ else 0)
        finally:
            for p in procs:
                p.terminate()
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


if __name__ == "__main__":
    main()
