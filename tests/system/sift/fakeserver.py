"""Misbehaving DNS peers for the lookup-tool tests (run inside the namespace).

  fakeserver.py drop ADDR PORT COUNTFILE
      UDP: reads queries and never answers; COUNTFILE holds how many came.
  fakeserver.py quirks ADDR PORT LOGFILE
      UDP: answers every query first with a wrong message ID, then
      properly with one stray byte after the message.
  fakeserver.py servfail ADDR PORT LOGFILE
      UDP: answers every query with SERVFAIL.
  fakeserver.py zeroframe ADDR PORT LOGFILE
      TCP: answers every query with an empty frame (length 0) first and
      then the real answer; LOGFILE records every byte the client sent
      after its first query (there should be none).
  fakeserver.py dribble ADDR PORT LOGFILE
      TCP: answers every query on a connection (several, for a kept
      connection), each message after two empty frames and written in
      small fragments; an AXFR is answered in three messages.  LOGFILE gets
      "conn" per connection, "query NAME TYPE" per query and "stray HEX"
      for anything that is not a whole query.
  fakeserver.py silent ADDR PORT LOGFILE
      TCP: accepts connections and never answers; LOGFILE holds how many
      came.
  fakeserver.py damaged ADDR PORT LOGFILE
      UDP: answers every query with an answer damaged as the query name's
      first label says (a key of DAMAGES).
"""
import socket
import sys
import time

import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset


def drop(addr, port, countfile):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    n = 0
    with open(countfile, "w") as f:
        f.write("0\n")
    print("ready", flush=True)
    while True:
        s.recvfrom(65535)
        n += 1
        with open(countfile, "w") as f:
            f.write(f"{n}\n")


def read_exact(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def zeroframe(addr, port, logfile):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(4)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        c.settimeout(3)
        head = read_exact(c, 2)
        if head is None:
            c.close()
            continue
        wire = read_exact(c, int.from_bytes(head, "big"))
        q = dns.message.from_wire(wire)
        r = dns.message.make_response(q)
        r.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "192.0.2.77"))
        out = r.to_wire()
        c.sendall(b"\x00\x00" + len(out).to_bytes(2, "big") + out)
        extra = b""
        try:
            while True:
                chunk = c.recv(4096)
                if not chunk:
                    break
                extra += chunk
        except socket.timeout:
            pass
        with open(logfile, "a") as f:
            f.write(extra.hex() + "\n")
        c.close()


def log_line(logfile, text):
    with open(logfile, "a") as f:
        f.write(text + "\n")


def tcp_listener(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(16)
    return s


def answers_to(q):
    name = q.question[0].name
    if q.question[0].rdtype != dns.rdatatype.AXFR:
        r = dns.message.make_response(q)
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", "192.0.2.66"))
        return [r]
    soa = dns.rrset.from_text(name, 300, "IN", "SOA", "ns.fake. admin.fake. 9 3600 900 604800 300")
    out = []
    for part in ([soa], [dns.rrset.from_text(f"a.{name}", 300, "IN", "A", "192.0.2.67"),
                         dns.rrset.from_text(f"b.{name}", 300, "IN", "A", "192.0.2.68")], [soa]):
        r = dns.message.make_response(q)
        r.answer.extend(part)
        out.append(r)
    return out


def dribble(addr, port, logfile):
    s = tcp_listener(addr, port)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        c.settimeout(10)
        log_line(logfile, "conn")
        try:
            while True:
                head = read_exact(c, 2)
                if head is None:
                    break
                n = int.from_bytes(head, "big")
                wire = read_exact(c, n) if n else b""
                try:
                    q = dns.message.from_wire(wire)
                except Exception:
                    log_line(logfile, "stray " + (head + (wire or b"")).hex())
                    continue
                log_line(logfile, f"query {q.question[0].name} "
                                  f"{dns.rdatatype.to_text(q.question[0].rdtype)}")
                for r in answers_to(q):
                    out = r.to_wire()
                    framed = b"\x00\x00\x00\x00" + len(out).to_bytes(2, "big") + out
                    for a, b in ((0, 5), (5, 7), (7, 20), (20, len(framed))):
                        c.sendall(framed[a:b])
                        time.sleep(0.02)
        except (socket.timeout, ConnectionError):
            pass
        c.close()


def silent(addr, port, countfile):
    s = tcp_listener(addr, port)
    held = []
    with open(countfile, "w") as f:
        f.write("0\n")
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        held.append(c)
        with open(countfile, "w") as f:
            f.write(f"{len(held)}\n")


def serve_udp(addr, port, answers):
    """Answers every query with the datagrams answers(query) gives."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    print("ready", flush=True)
    while True:
        wire, peer = s.recvfrom(65535)
        for out in answers(dns.message.from_wire(wire)):
            s.sendto(out, peer)


def a_record_answer(q, address):
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", address))
    return r


def quirks(addr, port, logfile):
    def answers(q):
        r = a_record_answer(q, "192.0.2.88")
        good = r.to_wire()
        r.id = (q.id + 1) & 0xffff
        return [r.to_wire(), good + b"\x00"]
    serve_udp(addr, port, answers)


def servfail(addr, port, logfile):
    def answers(q):
        r = dns.message.make_response(q)
        r.set_rcode(dns.rcode.SERVFAIL)
        return [r.to_wire()]
    serve_udp(addr, port, answers)


def damage_at_answer(edit):
    """A damage to the first answer record, which follows the question."""
    def apply(wire, qname):
        at = 12 + len(qname.to_wire()) + 4
        return edit(wire, at)
    return apply


DAMAGES = {
    "pointer-loop": damage_at_answer(lambda w, at: w[:at] + bytes([0xC0, at]) + w[at + 2:]),
    "pointer-past-end": damage_at_answer(lambda w, at: w[:at] + b"\xc0\xff" + w[at + 2:]),
    "label-type": damage_at_answer(lambda w, at: w[:at] + b"\x80" + w[at + 1:]),
    "counts-past-end": lambda w, qname: w[:6] + b"\x00\x05" + w[8:],
}


def damaged(addr, port, logfile):
    def answers(q):
        qname = q.question[0].name
        wire = a_record_answer(q, "192.0.2.99").to_wire()
        return [DAMAGES[qname.labels[0].decode()](wire, qname)]
    serve_udp(addr, port, answers)


if __name__ == "__main__":
    mode, addr, port, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    {"drop": drop, "zeroframe": zeroframe, "quirks": quirks, "servfail": servfail,
     "dribble": dribble, "silent": silent, "damaged": damaged}[mode](addr, port, path)
