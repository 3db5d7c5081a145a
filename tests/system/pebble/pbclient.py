"""A lightweight resolver client written from doc/lightweight-resolver.md
alone: the header, the four operations and the error reply."""
import itertools
import socket
import struct

HEADER = struct.Struct(">IHHIIIIHH")
HEADERLEN = 28
RESPONSE = 0x1

NOOP, GABN, GNBA, GRBN = 0x0, 0x10001, 0x10002, 0x10003
SUCCESS, NOTFOUND, FAILURE, TYPENOTFOUND = 0, 3, 5, 12

_serials = itertools.count(1)


def header(length, opcode, serial, recvlength=16384, pktflags=0, version=0, result=0,
           authtype=0, authlength=0):
    return HEADER.pack(length, version, pktflags, serial, opcode, result, recvlength,
                       authtype, authlength)


def packet(opcode, body, serial=None, **fields):
    serial = next(_serials) if serial is None else serial
    return header(HEADERLEN + len(body), opcode, serial, **fields) + body


def string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack(">H", len(data)) + data


def address(family, data):
    return struct.pack(">IH", family, len(data)) + data


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        assert self.pos + n <= len(self.data), "reply shorter than its fields"
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u16()).decode()

    def address(self):
        family = self.u32()
        return family, self.take(self.u16())

    def done(self):
        assert self.pos == len(self.data), "bytes after the reply's last field"


class Reply:
    def __init__(self, data):
        fields = HEADER.unpack(data[:HEADERLEN])
        (self.length, self.version, self.pktflags, self.serial, self.opcode, self.result,
         self.recvlength, self.authtype, self.authlength) = fields
        assert self.length == len(data)
        self.body = Reader(data[HEADERLEN:])


class Client:
    def __init__(self, port, host="127.0.0.1", timeout=5.0, source=None):
        self.addr = (host, port)
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                                  socket.SOCK_DGRAM)
        if source is not None:
            self.sock.bind((source, 0))
        self.timeout = timeout
        self.sock.settimeout(timeout)

    def close(self):
        self.sock.close()

    def exchange(self, data, tries=3):
        """The reply to one datagram (sent again when nothing comes)."""
        serial = HEADER.unpack(data[:HEADERLEN])[3] if len(data) >= HEADERLEN else None
        for _ in range(tries):
            self.sock.sendto(data, self.addr)
            try:
                while True:
                    got, _ = self.sock.recvfrom(70000)
                    r = Reply(got)
                    if serial is None or r.serial == serial:
                        return r
            except socket.timeout:
                continue
        raise TimeoutError("no reply")

    def drain(self):
        """Drops replies still queued (a late answer to an earlier try), so
        that what comes next answers the datagram sent next."""
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recvfrom(70000)
        except BlockingIOError:
            pass
        finally:
            self.sock.settimeout(self.timeout)

    def silent(self, data, wait=1.0):
        """True when the datagram gets no reply within `wait` seconds."""
        self.drain()
        self.sock.settimeout(wait)
        try:
            self.sock.sendto(data, self.addr)
            self.sock.recvfrom(70000)
            return False
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(self.timeout)

    def noop(self, data):
        r = self.exchange(packet(NOOP, string(data)))
        if r.result != SUCCESS or r.length == HEADERLEN:
            return r, None
        echoed = r.body.take(r.body.u16())
        r.body.done()
        return r, echoed

    def gabn(self, name, addrtypes=0x3, **fields):
        r = self.exchange(packet(GABN, struct.pack(">I", addrtypes) + string(name), **fields))
        if r.length == HEADERLEN:
            return r, None
        b = r.body
        flags, naliases, naddrs = b.u32(), b.u16(), b.u16()
        realname = b.string()
        aliases = [b.string() for _ in range(naliases)]
        addrs = []
        for _ in range(naddrs):
            family, raw = b.address()
            addrs.append(socket.inet_ntop(socket.AF_INET if family == 1 else socket.AF_INET6,
                                          raw))
        b.done()
        return r, {"flags": flags, "realname": realname, "aliases": aliases, "addrs": addrs}

    def gnba(self, addr):
        if ":" in addr:
            body = address(2, socket.inet_pton(socket.AF_INET6, addr))
        else:
            body = address(1, socket.inet_pton(socket.AF_INET, addr))
        return self.gnba_raw(body)

    def gnba_raw(self, body):
        r = self.exchange(packet(GNBA, body))
        if r.length == HEADERLEN:
            return r, None
        b = r.body
        flags, naliases = b.u32(), b.u16()
        realname = b.string()
        aliases = [b.string() for _ in range(naliases)]
        b.done()
        return r, {"flags": flags, "names": [realname] + aliases}

    def grbn(self, name, rdtype, rdclass=1):
        r = self.exchange(packet(GRBN, struct.pack(">HH", rdclass, rdtype) + string(name)))
        if r.length == HEADERLEN:
            return r, None
        b = r.body
        flags, rc, rt, ttl, nrdatas, nsigs = b.u32(), b.u16(), b.u16(), b.u32(), b.u16(), b.u16()
        realname = b.string()
        rdatas = [b.take(b.u16()) for _ in range(nrdatas)]
        sigs = [b.take(b.u16()) for _ in range(nsigs)]
        b.done()
        return r, {"flags": flags, "rdclass": rc, "rdtype": rt, "ttl": ttl,
                   "realname": realname, "rdatas": rdatas, "sigs": sigs}
