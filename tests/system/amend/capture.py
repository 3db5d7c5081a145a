"""A listener that records every DNS message it gets (one hex line each) and
answers like a master of one zone, over UDP and TCP.

    capture.py ADDRESS PORT ZONE MODE DATAFILE

Modes: "master" (SOA queries get the zone's SOA, in the answer for the zone
itself and in the authority section of an NXDOMAIN below it; updates get
NOERROR), "refused" (updates get REFUSED), "cname" (every SOA query gets a
CNAME for its name), "stray" (every SOA query gets the SOA of an unrelated
zone, elsewhere.test., naming ns.example as its master), "query-opcode"
(updates get NOERROR with the opcode QUERY), "other-zone" (updates get
NOERROR naming elsewhere.test. as the zone), "notify-opcode" (SOA queries
get their answer with the opcode NOTIFY).  Signed requests are answered signed when the key is
one of the test keys and the MAC checks; otherwise the answer is NOTAUTH,
unsigned.
"""
import socket
import struct
import sys
import threading

import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

from testkeys import KEYRING
from wiretools import last_record, without_last

addr, port, zone_text, mode, datafile = sys.argv[1:6]
port = int(port)
zone = dns.name.from_text(zone_text)
lock = threading.Lock()


def record(wire):
    with lock, open(datafile, "a") as f:
        f.write(wire.hex() + "\n")


def soa_rrset(rdclass):
    return dns.rrset.from_text(zone, 300, rdclass, "SOA",
                               f"ns.{zone} admin.{zone} 1 3600 600 86400 300")


def notauth(wire):
    qid, flags = struct.unpack("!HH", wire[:4])
    flags = 0x8000 | (flags & 0x7800) | dns.rcode.NOTAUTH
    return struct.pack("!HHHHHH", qid, flags, 0, 0, 0, 0)


def parse(wire):
    try:
        return dns.message.from_wire(wire, keyring=KEYRING)
    except dns.exception.FormError:
        # dnspython reads a SIG(0) at the end of an update as a deletion
        # with data; the request is answered unsigned without it.
        start, _, rtype = last_record(wire)
        if rtype != 24:
            raise
        return dns.message.from_wire(bytes(without_last(wire, start)), keyring=KEYRING)


def answer(wire):
    try:
        q = parse(wire)
    except Exception:
        return notauth(wire)
    r = dns.message.make_response(q)
    if q.opcode() == dns.opcode.UPDATE:
        r.set_rcode(dns.rcode.REFUSED if mode == "refused" else dns.rcode.NOERROR)
        if mode == "query-opcode":
            r.set_opcode(dns.opcode.QUERY)
        elif mode == "other-zone":
            r.question = [dns.rrset.RRset(dns.name.from_text("elsewhere.test."),
                                          q.question[0].rdclass, dns.rdatatype.SOA)]
        return r.to_wire()
    if not q.question:
        return r.to_wire()
    qname, qclass = q.question[0].name, q.question[0].rdclass
    if mode == "cname":
        r.answer.append(dns.rrset.from_text(qname, 300, qclass, "CNAME", "target.invalid."))
    elif mode == "stray":
        stray = dns.name.from_text("elsewhere.test.")
        r.answer.append(dns.rrset.from_text(stray, 300, qclass, "SOA",
                                            f"ns.example. admin.{stray} 1 3600 600 86400 300"))
        r.authority.append(dns.rrset.from_text(stray, 300, qclass, "SOA",
                                               f"ns.example. admin.{stray} 1 3600 600 86400 300"))
        r.flags |= dns.flags.AA
    elif qname == zone:
        r.answer.append(soa_rrset(qclass))
        r.flags |= dns.flags.AA
    elif qname.is_subdomain(zone):
        r.set_rcode(dns.rcode.NXDOMAIN)
        r.authority.append(soa_rrset(qclass))
        r.flags |= dns.flags.AA
    else:
        r.set_rcode(dns.rcode.REFUSED)
    if mode == "notify-opcode":
        r.set_opcode(dns.opcode.NOTIFY)
    return r.to_wire()


def serve_udp(sock):
    while True:
        wire, peer = sock.recvfrom(65535)
        record(wire)
        sock.sendto(answer(wire), peer)


def serve_tcp_conn(conn):
    with conn:
        while True:
            head = conn.recv(2)
            if len(head) < 2:
                return
            (n,) = struct.unpack("!H", head)
            wire = b""
            while len(wire) < n:
                chunk = conn.recv(n - len(wire))
                if not chunk:
                    return
                wire += chunk
            record(wire)
            out = answer(wire)
            conn.sendall(struct.pack("!H", len(out)) + out)


def serve_tcp(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_conn, args=(conn,), daemon=True).start()


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((addr, port))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((addr, port))
tcp.listen(16)
threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
print("ready", flush=True)
serve_udp(udp)
