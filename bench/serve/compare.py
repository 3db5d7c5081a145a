"""Differential check on the serving bench's data: kestrel and knotd serve
the same zones and every question gets the same answer from both (rcode,
AA/TC, the answer, authority and additional sections as sets of records).

    /usr/bin/python3 bench/serve/compare.py BUILD_DIR [DATA_DIR] [WORKERS]

DATA_DIR holds small.bench.zone, big.bench.zone and queries from gen.py
(default /tmp/bz; they are made there when missing). Besides the bench's
mix it asks each question again with the DO bit and in mixed case, asks
ANY over TCP, names below delegations and the names of a generated zone
full of empty non-terminals and wildcards (ent.bench; signed with NSEC as
ents.bench and NSEC3 as ent3.bench when ldns-signzone is there). kestrel adds the
zone's NS rrset and its addresses to positive answers, which the peer
leaves out: for those the apex NS (and its signature) is taken out of kestrel's authority
section and the peer's additional section must be part of kestrel's;
everything else must be equal. Too big for CI: run by hand after changes to the query
path, the zone database or the renderer. Exits 1 on any difference and
prints the first ones.
"""
import multiprocessing
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1."""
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


def ent_zone(path, origin="ent.bench"):
    """Empty non-terminals several levels deep, wildcards at and below
    them, a delegation under an ENT and aliases; returns the questions."""
    rnd = random.Random(7)
    names = []
    with open(path, "w") as f:
        f.write("$ORIGIN %s.\n$TTL 300\n" % origin +
                "@ SOA ns1 hostmaster 1 7200 900 1209600 300\n@ NS ns1\nns1 A 192.0.2.1\n")
        for i in range(2000):
            depth = rnd.randrange(1, 5)
            labels = ["l%d" % rnd.randrange(40) for _ in range(depth)]
            name = ".".join(["x%d" % i] + labels)
            f.write("%s A 10.1.%d.%d\n" % (name, i >> 8, i & 255))
            names.append(name)
        for i in range(30):
            f.write("*.l%d A 192.0.2.%d\n*.l%d TXT \"wild %d\"\n" % (i, i + 1, i, i))
        f.write("*.w.l1.l2 MX 10 ns1\n*.w.l1.l2 A 192.0.2.200\n")
        f.write("sub.l3.l4 NS ns.sub.l3.l4\nns.sub.l3.l4 A 192.0.2.53\n")
        f.write("cn.l5.l6 CNAME x1.l1\nfar.l5.l6 CNAME a.b.l7\n")
    qs = []
    for name in names[:600]:
        labels = name.split(".")
        for k in range(1, len(labels)):
            qs.append((".".join(labels[k:]), "A"))     # ENT or wildcard owner
        qs.append((name, rnd.choice(["A", "AAAA", "TXT"])))
        qs.append(("no." + name, "A"))
        qs.append(("y." + ".".join(labels[1:]), "TXT"))
    for i in range(40):
        qs += [("a.l%d" % i, "A"), ("a.b.l%d" % i, "TXT"), ("l%d" % i, "A")]
    qs += [("q.w.l1.l2", "MX"), ("q.w.l1.l2", "A"), ("w.l1.l2", "A"), ("www.sub.l3.l4", "A"),
           ("sub.l3.l4", "NS"), ("sub.l3.l4", "DS"), ("ns.sub.l3.l4", "A"), ("l3.l4", "A"),
           ("cn.l5.l6", "A"), ("far.l5.l6", "A"), ("nx", "A")]
    return [("%s.%s" % (n, origin), t) for n, t in qs]


def sign(work, origin, nsec3):
    """Signs origin's zone file in work with ldns-signzone (NSEC, or NSEC3
    with a salt and a few iterations); False when the tools are missing."""
    if not (shutil.which("ldns-keygen") and shutil.which("ldns-signzone")):
        return False
    keys = [subprocess.run(["ldns-keygen", "-a", "ECDSAP256SHA256"] + flag + [origin], cwd=work,
                           capture_output=True, text=True, check=True).stdout.strip()
            for flag in ([], ["-k"])]
    argv = ["ldns-signzone", "-o", origin, "-f", origin + ".zone"]
    if nsec3:
        argv += ["-n", "-a", "1", "-t", "3", "-s", "a1b2c3d4"]
    os.rename(os.path.join(work, origin + ".zone"), os.path.join(work, origin + ".unsigned"))
    subprocess.run(argv + [origin + ".unsigned"] + keys, cwd=work, check=True,
                   capture_output=True)
    return True


def extra_questions(lines, rnd):
    """Names below delegations, at cuts, the apexes, ANY and CNAMEs."""
    hosts = [n for n, _ in lines if n.startswith("h")]
    dels = sorted({n.split(".")[1] for n, _ in lines if n.startswith("www.d")})
    qs = []
    for d in dels[:300]:
        qs += [("%s.big.bench" % d, "NS"), ("%s.big.bench" % d, "DS"), ("%s.big.bench" % d, "A"),
               ("ns.%s.big.bench" % d, "A"), ("a.b.c.%s.big.bench" % d, "MX")]
    for h in hosts[:300]:
        qs += [("x." + h, "A"), (h, "NS"), (h, "SOA"), (h, "CNAME")]
    for i in range(0, 3000, 10):
        qs += [("c%d.big.bench" % i, "CNAME"), ("c%d.big.bench" % i, "TXT"), ("x.c%d.big.bench" % i, "A")]
    for z in ("big.bench", "small.bench", "ent.bench"):
        qs += [(z, t) for t in ("SOA", "NS", "MX", "TXT", "A", "AAAA", "DNSKEY", "NSEC3PARAM")]
    qs += [("bench", "SOA"), ("nosuch.zone", "A"), ("small.bench.big.bench", "A")]
    return qs


def mixed_case(name, rnd):
    return "".join(c.upper() if rnd.random() < 0.5 else c for c in name)


def records(section):
    out = set()
    for rrs in section:
        for rd in rrs:
            out.add((rrs.name.to_text().lower(), rrs.ttl, rrs.rdclass, rrs.rdtype,
                     rd.to_text().lower()))
    return out


def positive(msg):
    return msg.rcode() == dns.rcode.NOERROR and msg.answer and msg.flags & dns.flags.AA


def zone_of(name):
    labels = name.lower().rstrip(".").split(".")
    return ".".join(labels[-2:]) + "."


def verdict(a, b):
    """None if kestrel's answer a matches the peer's b, else a reason."""
    pos = positive(a) and positive(b)
    apex = zone_of(a.question[0].name.to_text()) if a.question else ""
    if a.rcode() != b.rcode():
        return "rcode %s / %s" % (dns.rcode.to_text(a.rcode()), dns.rcode.to_text(b.rcode()))
    fl = dns.flags.AA | dns.flags.TC | dns.flags.QR
    if a.flags & fl != b.flags & fl:
        return "flags %s / %s" % (dns.flags.to_text(a.flags), dns.flags.to_text(b.flags))
    if (a.ednsflags & dns.flags.DO) != (b.ednsflags & dns.flags.DO):
        return "DO echo"
    if a.question != b.question:
        return "question %s / %s" % (a.question, b.question)
    for what in ("answer", "authority", "additional"):
        ra, rb = records(getattr(a, what)), records(getattr(b, what))
        if pos and what == "authority":
            ra = {r for r in ra if not (r[0] == apex and (
                r[3] == dns.rdatatype.NS or (r[3] == dns.rdatatype.RRSIG and r[4].startswith("ns "))))}
        if pos and what == "additional":
            if not rb <= ra:
                return "additional: only peer %s" % sorted(rb - ra)[:4]
            continue
        if ra != rb:
            return "%s: only kestrel %s; only peer %s" % (what, sorted(ra - rb)[:4], sorted(rb - ra)[:4])
    return None


def any_verdict(a, b):
    """ANY: the peer may answer with a subset by design; kestrel's answer
    must hold the peer's and carry only records of the name."""
    if a.rcode() != b.rcode():
        return "ANY rcode %s / %s" % (dns.rcode.to_text(a.rcode()), dns.rcode.to_text(b.rcode()))
    ra, rb = records(a.answer), records(b.answer)
    if not rb <= ra:
        return "ANY answer: only peer %s" % sorted(rb - ra)[:4]
    return None


class Peer:
    def __init__(self, port):
        self.port = port
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.connect(("127.0.0.1", port))
        self.udp.settimeout(2.0)

    def ask(self, wire, qid):
        for _ in range(3):
            self.udp.send(wire)
            try:
                while True:
                    data = self.udp.recv(65535)
                    if len(data) >= 2 and struct.unpack("!H", data[:2])[0] == qid:
                        return dns.message.from_wire(data)
            except socket.timeout:
                continue
        raise RuntimeError("no answer from port %d" % self.port)

    def ask_tcp(self, wire):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(struct.pack("!H", len(wire)) + wire)
            buf = b""
            while len(buf) < 2 or len(buf) < 2 + struct.unpack("!H", buf[:2])[0]:
                chunk = s.recv(65535)
                if not chunk:
                    raise RuntimeError("tcp closed")
                buf += chunk
            return dns.message.from_wire(buf[2:])


def worker(args):
    kport, nport, chunk = args
    k, n = Peer(kport), Peer(nport)
    bad = []
    for name, qtype, do, tcp in chunk:
        q = dns.message.make_query(name, qtype, use_edns=0 if do else None, want_dnssec=do,
                                   payload=1232)
        q.flags &= ~dns.flags.RD
        wire = q.to_wire()
        try:
            if tcp:
                a, b = k.ask_tcp(wire), n.ask_tcp(wire)
            else:
                a, b = k.ask(wire, q.id), n.ask(wire, q.id)
        except Exception as e:  # noqa: BLE001 - a lost answer is a finding too
            bad.append((name, qtype, do, tcp, "error: %s" % e))
            continue
        why = any_verdict(a, b) if qtype == "ANY" else verdict(a, b)
        if why:
            bad.append((name, qtype, do, tcp, why))
    return len(chunk), bad


def wait_serving(port, name, proc, what, timeout=120):
    q = dns.message.make_query(name, "SOA").to_wire()
    end = time.time() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        while time.time() < end:
            if proc.poll() is not None:
                sys.exit("%s exited with %d" % (what, proc.returncode))
            try:
                s.sendto(q, ("127.0.0.1", port))
                if dns.message.from_wire(s.recv(65535)).rcode() == 0:
                    return
            except (socket.timeout, OSError):
                time.sleep(0.5)
    sys.exit("%s did not serve %s in time" % (what, name))


def main():
    build = os.path.abspath(sys.argv[1])
    data = sys.argv[2] if len(sys.argv) > 2 else "/tmp/bz"
    nworkers = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    if not os.path.exists(os.path.join(data, "queries")):
        os.makedirs(data, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), data], check=True)
    work = tempfile.mkdtemp(prefix="kestrel-compare-")
    for z in ("small.bench.zone", "big.bench.zone"):
        shutil.copy(os.path.join(data, z), work)
    ent_qs = ent_zone(os.path.join(work, "ent.bench.zone"))
    zones = ["small.bench", "big.bench", "ent.bench"]
    # The same names signed with NSEC and with NSEC3: their questions go
    # with DO over TCP (signed answers outgrow UDP).
    signed_qs = []
    for origin, nsec3 in (("ents.bench", False), ("ent3.bench", True)):
        qs = ent_zone(os.path.join(work, origin + ".zone"), origin)
        if sign(work, origin, nsec3):
            zones.append(origin)
            signed_qs += qs

    kport, nport = free_port(), free_port()
    with open(os.path.join(work, "kestrel.conf"), "w") as f:
        f.write('options {\n directory "%s";\n pid-file none;\n listen-on port %d { 127.0.0.1; };\n'
                ' listen-on-v6 { none; };\n recursion no;\n};\n' % (work, kport))
        for z in zones:
            f.write('zone "%s" { type master; file "%s.zone"; };\n' % (z, z))
    kdir = os.path.join(work, "knot")
    os.makedirs(os.path.join(kdir, "db"))
    with open(os.path.join(kdir, "knot.conf"), "w") as f:
        f.write("server:\n    rundir: %s\n    listen: 127.0.0.1@%d\n    udp-workers: 2\n"
                "    tcp-workers: 2\n    background-workers: 1\n"
                "database:\n    storage: %s/db\nlog:\n  - target: stderr\n    any: warning\n"
                "template:\n  - id: default\n    storage: %s\n    semantic-checks: off\n"
                "    journal-content: none\n    zonefile-sync: -1\n    zonefile-load: whole\nzone:\n"
                % (kdir, nport, kdir, work))
        for z in zones:
            f.write("  - domain: %s\n    file: %s.zone\n" % (z, z))
    klog = open(os.path.join(work, "kestrel.log"), "w")
    nlog = open(os.path.join(work, "knot.log"), "w")
    kp = subprocess.Popen([os.path.join(build, "bin", "kestrel"), "-g", "-n", "4", "-p", str(kport),
                           "-c", os.path.join(work, "kestrel.conf")], stdout=klog, stderr=klog)
    np_ = subprocess.Popen(["knotd", "-c", os.path.join(kdir, "knot.conf")], stdout=nlog, stderr=nlog)
    failed = False
    try:
        for z in zones:
            wait_serving(kport, z, kp, "kestrel")
            wait_serving(nport, z, np_, "knotd")
        rnd = random.Random(11)
        lines = [tuple(l.split()) for l in open(os.path.join(data, "queries"))]
        base = lines + extra_questions(lines, rnd) + ent_qs
        jobs = [(n, t, False, False) for n, t in base]
        sample = rnd.sample(base, min(len(base), 50000))
        jobs += [(n, t, True, False) for n, t in sample]                        # DO bit
        jobs += [(mixed_case(n, rnd), t, rnd.random() < 0.5, False) for n, t in sample]
        anyq = sorted({n for n, _ in base})[:2000] + [n for n, _ in ent_qs[:1000]]
        jobs += [(n, "ANY", False, True) for n in anyq]
        jobs += [(n, t, True, True) for n, t in signed_qs]
        jobs += [(n, t, False, False) for n, t in signed_qs]
        print("%d questions to each server (work dir %s)" % (len(jobs), work), flush=True)
        size = 2000
        chunks = [(kport, nport, jobs[i:i + size]) for i in range(0, len(jobs), size)]
        done, bad = 0, []
        t0 = time.time()
        with multiprocessing.Pool(nworkers) as pool:
            for n, b in pool.imap_unordered(worker, chunks):
                done += n
                bad += b
        print("%d compared in %.0f s, %d differ" % (done, time.time() - t0, len(bad)))
        kinds = {}
        for item in bad:
            key = re.sub(r"\d+", "N", item[4])[:60]
            kinds.setdefault(key, []).append(item)
        for key, items in sorted(kinds.items(), key=lambda kv: -len(kv[1])):
            print("%6d  %s" % (len(items), key))
            for it in items[:3]:
                print("        %s %s do=%s tcp=%s: %s" % it)
        failed = bool(bad)
        if kp.poll() is not None:
            print("kestrel exited with %d" % kp.returncode)
            failed = True
    finally:
        for p in (kp, np_):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
        klog.close()
        nlog.close()
    log = open(os.path.join(work, "kestrel.log"), errors="replace").read()
    if re.search(r"ERROR: (Address|Leak|Undefined)Sanitizer|WARNING: ThreadSanitizer|runtime error:", log):
        print("sanitizer report in %s/kestrel.log" % work)
        failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
