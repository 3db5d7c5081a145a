"""kel-dnsflood, the serving bench's load generator: the queries it sends
are the file's, well formed, and what it counts (answers, losses, late
answers, response codes) agrees with what a scripted server did."""
import re
import socket
import subprocess
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from conftest import binary

QUERIES = """\
# a comment, then a blank line

www.example.test A
nx1.example.test AAAA
mail.example.test MX
drop.example.test A
slow.example.test TXT
example.test. SOA
x.example.test TYPE65
"""


class Server:
    """Answers each query by its first label: "drop" never, "slow" after
    `delay` seconds, "nx*" with NXDOMAIN, the rest with NOERROR."""

    def __init__(self, delay):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.delay = delay
        self.seen = {}            # (qname, qtype) -> count
        self.prompt = self.nx = self.dropped = self.slow = 0
        self.bad = []
        self.late = []            # (time due, data, peer)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            now = time.monotonic()
            while self.late and self.late[0][0] <= now:
                _, data, peer = self.late.pop(0)
                self.sock.sendto(data, peer)
            try:
                data, peer = self.sock.recvfrom(65535)
            except (socket.timeout, OSError):
                continue
            try:
                q = dns.message.from_wire(data)
            except Exception as e:  # noqa: BLE001 - the test reports it
                self.bad.append(repr(e))
                continue
            if not q.flags & dns.flags.RD or q.flags & dns.flags.QR or q.edns >= 0 \
                    or len(q.question) != 1:
                self.bad.append(q.to_text())
            name = q.question[0].name.to_text()
            qtype = dns.rdatatype.to_text(q.question[0].rdtype)
            self.seen[(name, qtype)] = self.seen.get((name, qtype), 0) + 1
            first = name.split(".")[0]
            if first == "drop":
                self.dropped += 1
                continue
            r = dns.message.make_response(q)
            if first.startswith("nx"):
                r.set_rcode(dns.rcode.NXDOMAIN)
            if first == "slow":
                self.slow += 1
                self.late.append((time.monotonic() + self.delay, r.to_wire(), peer))
                continue
            self.prompt += 1
            self.nx += first.startswith("nx")
            self.sock.sendto(r.to_wire(), peer)

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


@pytest.fixture
def server():
    s = Server(delay=2.0)
    yield s
    s.stop()


def flood(tmp_path, port, *args, queries=QUERIES):
    path = tmp_path / "queries"
    path.write_text(queries)
    return subprocess.run([binary("kel-dnsflood"), "-s", "127.0.0.1", "-p", str(port),
                           "-d", str(path), *args],
                          capture_output=True, text=True, timeout=60)


def figure(out, label):
    m = re.search(r"^\s*%s:\s+([0-9.]+)" % re.escape(label), out, re.M)
    assert m, out
    return float(m.group(1))


def test_counts_agree_with_the_server(tmp_path, server):
    run = flood(tmp_path, server.port, "-l", "2", "-T", "2", "-c", "4", "-q", "8",
                "-t", "0.8")
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert server.bad == []
    # Every line of the file was asked, as written (types by name and
    # number alike), and nothing else.
    assert set(server.seen) == {
        ("www.example.test.", "A"), ("nx1.example.test.", "AAAA"),
        ("mail.example.test.", "MX"), ("drop.example.test.", "A"),
        ("slow.example.test.", "TXT"), ("example.test.", "SOA"),
        ("x.example.test.", "HTTPS")}
    sent = figure(out, "Queries sent")
    assert sent == sum(server.seen.values())
    # Answers sent at once are all counted; a dropped query and one
    # answered after the time-out are lost, and the late answer is not
    # taken for a later query of the same slot.
    assert figure(out, "Queries completed") == server.prompt
    assert figure(out, "Queries lost") == server.dropped + server.slow
    assert server.dropped > 0 and server.slow > 0
    assert re.search(r"NXDOMAIN %d \(" % server.nx, out), out
    assert re.search(r"NOERROR %d \(" % (server.prompt - server.nx), out), out
    assert 0 < figure(out, "Queries per second") <= server.prompt / 2 + 1
    # The percentiles lie within what was seen (buckets are within 7 %).
    top = float(re.search(r"max ([0-9.]+)\)", out).group(1))
    assert 0 < figure(out, "Latency p50 (s)") <= figure(out, "Latency p99 (s)") <= top * 1.07


@pytest.mark.parametrize("line,why", [
    ("www.example.test NOSUCHTYPE", "unknown type"),
    ("www..example.test A", "bad name"),
    ("%s.test A" % ("a" * 64), "bad name"),
    ("www.example.test", "expected"),
    ("www.example.test A extra", "expected"),
])
def test_a_bad_line_is_refused_with_its_number(tmp_path, line, why):
    run = flood(tmp_path, 9, "-l", "1", queries="ok.test A\n" + line + "\n")
    assert run.returncode == 2
    assert ":2: " in run.stderr and why in run.stderr, run.stderr


def test_an_empty_file_or_bad_option_is_refused(tmp_path):
    run = flood(tmp_path, 9, queries="# nothing\n\n")
    assert run.returncode == 2 and "no queries" in run.stderr
    for args in (["-T", "0"], ["-l", "x"], ["-q"], ["-z", "1"]):
        run = flood(tmp_path, 9, *args)
        assert run.returncode == 2 and "usage" in run.stderr, args
