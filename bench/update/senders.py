"""Sends COUNT single-record adds, TSIG-signed, from SENDERS threads (one
TCP connection per update); prints updates per second and the p50 and
p99 latency in milliseconds.  Arguments: port count senders secret."""
import sys
import threading
import time

import dns.query
import dns.rcode
import dns.tsig
import dns.tsigkeyring
import dns.update

port, count, senders, secret = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ring = dns.tsigkeyring.from_text({"bench.": ("hmac-sha256", secret)})
latencies = []
failures = []
lock = threading.Lock()


def send(first, n):
    mine = []
    for i in range(first, first + n):
        u = dns.update.UpdateMessage("update.bench.", keyring=ring, keyname="bench.",
                                     keyalgorithm=dns.tsig.HMAC_SHA256)
        u.add(f"h{i}", 300, "A", f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}")
        t0 = time.perf_counter()
        r = dns.query.tcp(u, "127.0.0.1", port=port, timeout=30)
        mine.append(time.perf_counter() - t0)
        if r.rcode() != dns.rcode.NOERROR:
            failures.append(dns.rcode.to_text(r.rcode()))
    with lock:
        latencies.extend(mine)


per = count // senders
start = time.perf_counter()
threads = [threading.Thread(target=send, args=(s * per, per)) for s in range(senders)]
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.perf_counter() - start
latencies.sort()
if failures:
    sys.exit(f"{len(failures)} updates failed, first {failures[0]}")
print(round(len(latencies) / elapsed), round(latencies[len(latencies) // 2] * 1000, 2),
      round(latencies[int(len(latencies) * 0.99)] * 1000, 2))
