"""The benchmark's messages, and dnspython's from_wire + to_wire over them.

  cases.py write FILE       the cases as "NAME HEX-WIRE" lines
  cases.py run FILE [secs]  dnspython's messages per second per case
"""
import sys
import time

import dns.message
import dns.rrset


def cases():
    q = dns.message.make_query("www.example.com.", "A", use_edns=0)
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text("www.example.com.", 300, "IN", "A", "192.0.2.1"))
    r.authority.append(dns.rrset.from_text("example.com.", 86400, "IN", "NS",
                                           "ns1.example.com.", "ns2.example.com."))
    r.additional.append(dns.rrset.from_text("ns1.example.com.", 86400, "IN", "A", "192.0.2.53"))
    r.additional.append(dns.rrset.from_text("ns2.example.com.", 86400, "IN", "A", "192.0.2.54"))
    yield "answer+ns+glue", r.to_wire()

    q = dns.message.make_query("www.sub.example.org.", "A", use_edns=0)
    r = dns.message.make_response(q)
    r.authority.append(dns.rrset.from_text("sub.example.org.", 3600, "IN", "NS",
                                           *[f"ns{i}.sub.example.org." for i in range(10)]))
    for i in range(10):
        r.additional.append(dns.rrset.from_text(f"ns{i}.sub.example.org.", 3600, "IN", "A",
                                                f"198.51.100.{i + 1}"))
    yield "referral-20", r.to_wire()


def main():
    if sys.argv[1] == "write":
        with open(sys.argv[2], "w") as f:
            for name, wire in cases():
                f.write(f"{name} {wire.hex()}\n")
        return
    secs = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    for line in open(sys.argv[2]):
        name, hexwire = line.split()
        wire = bytes.fromhex(hexwire)
        n = 0
        start = time.perf_counter()
        while True:
            for _ in range(100):
                dns.message.from_wire(wire).to_wire()
            n += 100
            elapsed = time.perf_counter() - start
            if elapsed >= secs:
                break
        print(f"dnspython {name} {n / elapsed:.0f}")


main()
