"""Zones and a query mix for the serving benchmark.

gen.py DIR [RECORDS] [QUERIES] writes DIR/small.bench.zone, DIR/big.bench.zone
(about RECORDS records) and DIR/queries (one "name type" per line, shuffled
with a fixed seed so every run asks the same).
"""
import os
import random
import sys

out = sys.argv[1]
records = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
nqueries = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
rnd = random.Random(20261226)

SOA = "@ 3600 IN SOA ns1 hostmaster 2026122601 7200 900 1209600 300\n"

with open(os.path.join(out, "small.bench.zone"), "w") as f:
    f.write("$ORIGIN small.bench.\n$TTL 3600\n" + SOA)
    f.write("@ NS ns1\n@ NS ns2\n@ MX 10 mail\n@ TXT \"small zone\"\n")
    f.write("ns1 A 192.0.2.1\nns2 AAAA 2001:db8::2\nmail A 192.0.2.25\n")
    f.write("www A 192.0.2.80\nwww AAAA 2001:db8::80\nftp CNAME www\n")
    for i in range(20):
        f.write("d%d NS ns.d%d\nns.d%d A 198.51.100.%d\n" % (i, i, i, i + 1))

# Four records a host, a CNAME every tenth host, a delegation with glue
# every fiftieth.
hosts = int(records / 4.14)
delegations = hosts // 50
with open(os.path.join(out, "big.bench.zone"), "w") as f:
    f.write("$ORIGIN big.bench.\n$TTL 3600\n" + SOA)
    f.write("@ NS ns1\nns1 A 192.0.2.1\n")
    w = f.write
    for i in range(hosts):
        w("h%d A 10.%d.%d.%d\n" % (i, (i >> 16) & 255, (i >> 8) & 255, i & 255))
        w("h%d AAAA 2001:db8::%x:%x\n" % (i, i >> 16, i & 0xFFFF))
        w("h%d TXT \"host %d\"\n" % (i, i))
        w("h%d MX 10 h%d\n" % (i, i))
        if i % 10 == 0:
            w("c%d CNAME h%d\n" % (i, i))
    for i in range(delegations):
        w("d%d NS ns.d%d\nns.d%d A 198.51.%d.%d\n" % (i, i, i, (i >> 8) & 255, i & 255))

# The mix: (weight, maker).
def host():
    return rnd.randrange(hosts)

mix = [
    (40, lambda: ("h%d.big.bench" % host(), rnd.choice(["A", "AAAA", "MX", "TXT"]))),
    (8, lambda: ("c%d.big.bench" % (host() // 10 * 10), "A")),
    (15, lambda: ("nx%d.big.bench" % host(), "A")),
    (12, lambda: ("www.d%d.big.bench" % rnd.randrange(delegations), "A")),
    (5, lambda: ("h%d.big.bench" % host(), "SRV")),
    (12, lambda: (rnd.choice(["www", "mail", "ftp", "@"]), None)),
    (4, lambda: ("host.d%d.small.bench" % rnd.randrange(20), "AAAA")),
    (4, lambda: ("nope%d.small.bench" % rnd.randrange(1000), "A")),
]
small_types = {"www": ["A", "AAAA"], "mail": ["A", "MX"], "ftp": ["A"],
               "@": ["SOA", "NS", "MX", "TXT"]}
total = sum(wt for wt, _ in mix)
with open(os.path.join(out, "queries"), "w") as f:
    for _ in range(nqueries):
        r = rnd.randrange(total)
        for wt, make in mix:
            if r < wt:
                break
            r -= wt
        name, qtype = make()
        if qtype is None:
            qtype = rnd.choice(small_types[name])
            name = "small.bench" if name == "@" else name + ".small.bench"
        f.write("%s %s\n" % (name, qtype))
print("zones: small.bench, big.bench with %d hosts (%d delegations); %d queries"
      % (hosts, delegations, nqueries))
