"""A control-channel client written from doc/control-channel.md alone:
frames, the signed message and its tables, and the exchange."""
import hashlib
import hmac
import secrets
import socket
import struct
import time

BINARY, TABLE, UINT32 = 1, 2, 4


class U32(int):
    """A number field (a plain int would be ambiguous with nothing)."""


def encode_table(table):
    out = b""
    for key, value in table.items():
        k = key.encode()
        if isinstance(value, dict):
            body, kind = encode_table(value), TABLE
        elif isinstance(value, U32):
            body, kind = struct.pack(">I", int(value)), UINT32
        else:
            body = value if isinstance(value, bytes) else value.encode()
            kind = BINARY
        out += bytes([len(k)]) + k + bytes([kind]) + struct.pack(">I", len(body)) + body
    return out


def decode_table(data):
    table, at = {}, 0
    while at < len(data):
        klen = data[at]
        key = data[at + 1:at + 1 + klen].decode()
        at += 1 + klen
        kind = data[at]
        (vlen,) = struct.unpack(">I", data[at + 1:at + 5])
        value = data[at + 5:at + 5 + vlen]
        if len(value) != vlen:
            raise ValueError("entry runs past its table")
        at += 5 + vlen
        if key in table:
            raise ValueError("duplicate key")
        if kind == TABLE:
            table[key] = decode_table(value)
        elif kind == UINT32:
            table[key] = U32(struct.unpack(">I", value)[0])
        else:
            table[key] = value
    return table


def sign(secret, body):
    version = struct.pack(">I", 1)
    mac = hmac.new(secret, version + body, hashlib.sha256).digest()
    return version + mac + body


def encode(message, secret):
    return sign(secret, encode_table(message))


def decode(wire, secret):
    if len(wire) < 36 or wire[:4] != struct.pack(">I", 1):
        raise ValueError("format error")
    want = hmac.new(secret, wire[:4] + wire[36:], hashlib.sha256).digest()
    if not hmac.compare_digest(want, wire[4:36]):
        raise ValueError("bad auth")
    return decode_table(wire[36:])


def frame(wire):
    return struct.pack(">I", len(wire)) + wire


def request(command, serial, tim=None, exp="default", nonce=None):
    now = int(time.time())
    tim = now if tim is None else tim
    ctrl = {"_ser": U32(serial), "_tim": U32(tim)}
    if exp == "default":
        ctrl["_exp"] = U32(tim + 60)
    elif exp is not None:
        ctrl["_exp"] = U32(exp)
    if nonce is not None:
        ctrl["_nonce"] = U32(nonce)
    return {"_ctrl": ctrl, "_data": {"type": command}}


class Closed(Exception):
    """The daemon closed the connection instead of replying."""


class Connection:
    def __init__(self, address, family=socket.AF_INET, timeout=30.0):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(address)
        self.serial = 1000

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def _recv_exact(self, n):
        got = b""
        while len(got) < n:
            chunk = self.sock.recv(n - len(got))
            if not chunk:
                raise Closed()
            got += chunk
        return got

    def read_frame(self):
        try:
            (n,) = struct.unpack(">I", self._recv_exact(4))
            return self._recv_exact(n)
        except (ConnectionResetError, BrokenPipeError):
            raise Closed()

    def exchange_wire(self, wire, secret):
        """Sends one signed message; the decoded reply, or Closed."""
        try:
            self.send_raw(frame(wire))
        except (ConnectionResetError, BrokenPipeError):
            raise Closed()
        return decode(self.read_frame(), secret)

    def send(self, message, secret):
        wire = encode(message, secret)
        return wire, self.exchange_wire(wire, secret)


def run_command(address, secret, command, family=socket.AF_INET):
    """The whole exchange: "null" for the nonce, then the command.  Returns
    (reply data, the two wires sent)."""
    c = Connection(address, family)
    # A new serial for every message: two identical messages are a replay.
    serial = secrets.randbits(31)
    try:
        w1, r1 = c.send(request("null", serial), secret)
        nonce = int(r1["_ctrl"]["_nonce"])
        w2, r2 = c.send(request(command, serial + 1, nonce=nonce), secret)
        assert r2["_ctrl"]["_rpl"] == b"1" and int(r2["_ctrl"]["_ser"]) == serial + 1
        assert int(r2["_ctrl"]["_nonce"]) == nonce
        return r2["_data"], (w1, w2)
    finally:
        c.close()
