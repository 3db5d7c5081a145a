"""kestrel-journalprint on journals the daemon wrote and the test then
damaged: it prints the transactions that read back whole, says on
standard error what is wrong, and exits 1.  A damaged transaction in the
middle is skipped to the next one that reads whole."""
import struct
import subprocess

import dns.query
import dns.update
import pytest

from conftest import binary, free_port
from loadmodule import load as _load
from pathlib import Path

_serve = _load("serve_conftest", Path(__file__).resolve().parents[1] / "serve" / "conftest.py")
MAIN = _serve.MAIN
ORIGIN = "dyn.test."
UPDATES = 3
ZONE = ("$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\n"
        "ns A 192.0.2.1\n")


@pytest.fixture(scope="module")
def journal(tmp_path_factory):
    """The daemon's journal after three updates, and its whole print."""
    d = tmp_path_factory.mktemp("daemon")
    (d / "dyn.db").write_text(ZONE)
    k = _serve.Kestrel(d, f'zone "{ORIGIN}" {{ type master; file "dyn.db"; '
                          "allow-update { 127.0.0.1; }; };\n", port=free_port())
    try:
        for i in range(UPDATES):
            u = dns.update.UpdateMessage(ORIGIN)
            u.add(f"h{i}", 300, "A", f"192.0.2.{100 + i}")
            assert dns.query.udp(u, MAIN, port=k.port, timeout=10).rcode() == 0
    finally:
        assert k.stop() == 0
    _serve.sanitizer_clean(k.log())
    data = (d / "dyn.db.jnl").read_bytes()
    r = run(d / "dyn.db.jnl")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.count("transaction ") == UPDATES
    return data, r.stdout


def run(path):
    return subprocess.run([binary("kestrel-journalprint"), str(path)], capture_output=True,
                          text=True, timeout=60)


def transactions(data):
    """(offset, size) of each transaction after the two 512-byte headers."""
    out, off = [], 1024
    while off + 8 <= len(data):
        size = 32 + struct.unpack(">I", data[off + 4:off + 8])[0]
        out.append((off, size))
        off += size
    return out


def put(data, off, raw):
    return data[:off] + raw + data[off + len(raw):]


def flip(data, off):
    return put(data, off, bytes([data[off] ^ 0x55]))


def pick(text, keep):
    """The transactions of a print whose indices are in keep."""
    parts = text.split("transaction ")[1:]
    return "".join("transaction " + parts[i] for i in keep)


def fnv1a(data, h=0xcbf29ce484222325):
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def resum(data, off, size):
    """The transaction at off with its checksum made right again."""
    tx = data[off:off + size]
    return put(data, off + 24, struct.pack(">Q", fnv1a(tx[32:], fnv1a(tx[:24]))))


def new_serial_of_second_soa(data, t):
    """The second transaction's new SOA says another serial, checksum right."""
    off, size = t[1]
    tx = data[off:off + size]
    to = struct.unpack(">I", tx[12:16])[0]
    # The new SOA's serial: the second SOA record's rdata starts with two
    # names, then the serial; find it after the first SOA's serial.
    at = tx.index(struct.pack(">I", to), 32)
    return resum(put(data, off + at, struct.pack(">I", to + 7)), off, size)


# (damage, the transactions still printed, what standard error says)
CASES = {
    "cut by ten bytes": (lambda d, t: d[:-10], [0, 1],
                         ["cut short: ", "its size runs past the end",
                          "printed 2 of 3 transactions"]),
    "cut inside the second transaction": (lambda d, t: d[:t[1][0] + 40], [0],
                                          ["printed 1 of 3 transactions"]),
    "cut after the headers": (lambda d, t: d[:1024], [], ["printed 0 of 3 transactions"]),
    "cut inside the headers": (lambda d, t: d[:700], [], ["cut short inside its header"]),
    "last transaction's size past the end": (
        lambda d, t: put(d, t[2][0] + 4, struct.pack(">I", 1 << 20)), [0, 1],
        ["its size runs past the end", "printed 2 of 3 transactions"]),
    "middle transaction's size past the end": (
        lambda d, t: put(d, t[1][0] + 4, struct.pack(">I", 1 << 20)), [0, 2],
        ["damaged transaction at offset {1}: its size runs past the end",
         "skipped {1-2} bytes to the transaction at offset {2}",
         "printed 2 of 3 transactions"]),
    "middle transaction's header": (lambda d, t: put(d, t[1][0], b"XXXX"), [0, 2],
                                    ["damaged transaction at offset {1}: no transaction header",
                                     "to the transaction at offset {2}"]),
    "middle transaction's serial, checksum right": (
        new_serial_of_second_soa, [0, 2],
        ["damaged transaction at offset {1}: damaged records"]),
    "a byte of the last transaction": (lambda d, t: flip(d, t[2][0] + 40), [0, 1],
                                       ["damaged transaction at offset {2}: checksum mismatch",
                                        "no whole transaction in the"]),
    "a byte of the first transaction": (lambda d, t: flip(d, t[0][0] + 40), [1, 2],
                                        ["damaged transaction at offset 1024: checksum mismatch",
                                         "printed 2 of 3 transactions"]),
    # Three updates after the two first copies: the newest header is in
    # copy A, the one a transaction older in copy B.
    "the newest header copy": (lambda d, t: flip(d, 100), [0, 1], ["header copy A damaged"]),
    "the older header copy": (lambda d, t: flip(d, 612), [0, 1, 2], ["header copy B damaged"]),
    "both header copies": (lambda d, t: flip(flip(d, 100), 612), [0, 1, 2],
                           ["both header copies damaged", "printed 3 transactions"]),
    "both header copies and the first transaction": (
        lambda d, t: flip(flip(flip(d, 100), 612), t[0][0] + 40), [1, 2],
        ["both header copies damaged", "damaged transaction at offset 1024",
         "printed 2 transactions"]),
    "both header copies wiped": (lambda d, t: put(d, 0, bytes(1024)), [0, 1, 2],
                                 ["both header copies damaged"]),
}


@pytest.mark.parametrize("case", CASES)
def test_damage_prints_what_reads_whole_and_fails(journal, tmp_path, case):
    data, whole = journal
    damage, kept, messages = CASES[case]
    t = transactions(data)
    bad = tmp_path / "bad.jnl"
    bad.write_bytes(damage(data, t))
    r = run(bad)
    assert r.returncode == 1, r.stderr
    assert r.stdout == pick(whole, kept)
    for m in messages:
        m = m.replace("{1-2}", str(t[2][0] - t[1][0]))
        for i, (off, _) in enumerate(t):
            m = m.replace("{%d}" % i, str(off))
        assert m in r.stderr, r.stderr
    if case != "cut inside the headers":
        assert "format not recognized" not in r.stderr
    _serve.sanitizer_clean(r.stderr)


def test_bytes_past_the_committed_end_are_no_damage(journal, tmp_path):
    # What a crash between a transaction's write and its header's leaves.
    data, whole = journal
    j = tmp_path / "tail.jnl"
    j.write_bytes(data + bytes(64))
    r = run(j)
    assert (r.returncode, r.stdout, r.stderr) == (0, whole, "")
