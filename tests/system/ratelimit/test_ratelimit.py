"""Response rate limiting under a flood from one source: answers beyond
the rate are dropped, every second one of them goes out truncated (and an
NXDOMAIN keeps its rcode), while another source, TCP from the flooding
source and exempt clients are all answered; log-only mode drops nothing
and says what it would have done."""
import select
import signal
import socket
import time
import http.client
import xml.etree.ElementTree as ET

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.update
import pytest

from conftest import FLOODER, ZONE, Program, binary, free_port, wait_until

OTHER = "127.0.0.6"
EXEMPT = "127.0.0.7"
RATE = 5
FLOOD = 400


class Daemon:
    def __init__(self, tmp_path, log_only=False, zone_options="", workers=None):
        self.dir = tmp_path
        self.port = free_port()
        self.http_port = free_port(socket.SOCK_STREAM)
        self.log_only = log_only
        (tmp_path / "flood.test.db").write_text(ZONE)
        self.configure(zone_options)
        argv = [binary("kestrel"), "-g", "-c", str(tmp_path / "kestrel.conf")]
        if workers is not None:
            argv[1:1] = ["-n", str(workers)]
        self.program = Program(argv, tmp_path)
        self.program.wait_for(lambda: "running" in self.log(), 60, "running")

    def configure(self, zone_options):
        (self.dir / "kestrel.conf").write_text(
            f'options {{ directory "{self.dir}"; pid-file none; recursion no;\n'
            f'  listen-on port {self.port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }};\n'
            f'  rate-limit {{ responses-per-second {RATE}; slip 2; window 2;\n'
            f'    ipv4-prefix-length 32; exempt-clients {{ {EXEMPT}; }};\n'
            f'    log-only {"yes" if self.log_only else "no"}; }}; }};\n'
            f'statistics-channels {{ inet 127.0.0.1 port {self.http_port}'
            f' allow {{ 127.0.0.1; }}; }};\n'
            f'zone "flood.test" {{ type master; file "flood.test.db"; {zone_options} }};\n')

    def reload(self, zone_options):
        """Loads the configuration with new zone options and waits for it."""
        self.configure(zone_options)
        before = self.log().count("running")
        self.program.signal(signal.SIGHUP)
        self.program.wait_for(lambda: self.log().count("running") > before, 60, "reloaded")

    def log(self):
        return self.program.stderr()

    def stop(self):
        self.program.stop()
        text = self.program.stderr_path.read_text(errors="replace")
        assert "AddressSanitizer" not in text and "runtime error" not in text, text[-4000:]

    def counters(self):
        c = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
        c.request("GET", "/xml")
        body = c.getresponse().read()
        c.close()
        root = ET.fromstring(body)
        return {e.findtext("name"): int(e.findtext("counter"))
                for e in root.iterfind("wren/statistics/server/nsstat")}

    def ask(self, name, source, tcp=False):
        q = dns.message.make_query(name, "A")
        if tcp:
            return dns.query.tcp(q, "127.0.0.1", port=self.port, timeout=10, source=source)
        return dns.query.udp(q, "127.0.0.1", port=self.port, timeout=10, source=source)

    def flood(self, source, names, during=None, edns=-1):
        """Sends one query per name from one socket as fast as it can, then
        gathers the replies until none came for two seconds; `during` runs
        while the flood is under way."""
        replies = []
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.bind((source, 0))
            s.setblocking(False)

            def gather(wait):
                while select.select([s], [], [], wait)[0]:
                    replies.append(dns.message.from_wire(s.recv(65535)))

            for i, name in enumerate(names):
                q = dns.message.make_query(name, "A", use_edns=edns, payload=1232)
                s.sendto(q.to_wire(), ("127.0.0.1", self.port))
                gather(0)
                if during is not None and i == len(names) // 2:
                    during()
            gather(2.0)
        return replies


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(tmp_path)
    yield d
    d.stop()


def tally(replies):
    answered = [r for r in replies if not r.flags & dns.flags.TC]
    truncated = [r for r in replies if r.flags & dns.flags.TC]
    return answered, truncated


def test_flood_is_dropped_and_slipped_while_others_are_answered(daemon):
    others = []

    def meanwhile():
        # Within its own rate.
        for _ in range(RATE - 1):
            others.append(daemon.ask("www.flood.test", OTHER))
        others.append(daemon.ask("www.flood.test", FLOODER, tcp=True))

    start = time.monotonic()
    replies = daemon.flood(FLOODER, ["www.flood.test"] * FLOOD, during=meanwhile)
    seconds = time.monotonic() - start
    answered, truncated = tally(replies)

    # The rate gets through for each second the flood lasted, no more.
    assert RATE <= len(answered) <= RATE * (int(seconds) + 2), (len(answered), seconds)
    assert all(r.answer for r in answered)
    # Every second answer held back slips out truncated, the question alone.
    limited = FLOOD - len(answered)
    assert 0.4 * limited <= len(truncated) <= 0.6 * limited, (len(truncated), limited)
    assert all(not r.answer and r.rcode() == dns.rcode.NOERROR for r in truncated)

    # Another source and TCP from the flooder were answered all along.
    assert len(others) == RATE
    assert all(r.rcode() == dns.rcode.NOERROR and r.answer and not r.flags & dns.flags.TC
               for r in others)

    stats = daemon.counters()
    assert stats.get("RateSlipped") == len(truncated)
    dropped = stats.get("RateDropped", 0)
    assert abs(dropped - (limited - len(truncated))) <= 0.05 * limited, (dropped, limited)
    # Every answer held back is a query dropped, counted once.
    assert stats.get("QryDropped", 0) == dropped, stats
    assert "drop limit response answers to 127.0.0.5/32 for www.flood.test IN A" in \
        daemon.log() or "slip limit response answers to 127.0.0.5/32" in daemon.log()


def test_slipped_nxdomain_keeps_its_rcode(daemon):
    names = [f"missing{i}.flood.test" for i in range(60)]
    answered, truncated = tally(daemon.flood(FLOODER, names))
    assert answered and truncated
    assert all(r.rcode() == dns.rcode.NXDOMAIN for r in answered + truncated)
    assert all(not r.answer and not r.authority for r in truncated)


def test_exempt_clients_pass(daemon):
    answered, truncated = tally(daemon.flood(EXEMPT, ["www.flood.test"] * 100))
    assert len(answered) == 100 and not truncated


def test_log_only_drops_nothing_and_logs(tmp_path):
    d = Daemon(tmp_path, log_only=True)
    try:
        answered, truncated = tally(d.flood(FLOODER, ["www.flood.test"] * 100))
        assert len(answered) == 100 and not truncated
        wait_until(lambda: "would drop limit response answers to 127.0.0.5/32" in d.log()
                   or "would slip limit response answers to 127.0.0.5/32" in d.log(),
                   30, "the log-only line")
        stats = d.counters()
        assert stats.get("RateDropped", 0) == 0 and stats.get("RateSlipped", 0) == 0
    finally:
        d.stop()


# A flood's answers are decided before the lookup while nothing they depend
# on changed: each change below must show in the very next flood.  One
# worker, so that both floods meet what the first left.
@pytest.fixture
def updatable(tmp_path):
    d = Daemon(tmp_path, zone_options="allow-update { 127.0.0.1; };", workers=1)
    yield d
    d.stop()


def test_a_flood_follows_an_update_of_its_answer(updatable):
    d = updatable
    answered, truncated = tally(d.flood(FLOODER, ["www.flood.test"] * 200))
    assert truncated and all(r.rcode() == dns.rcode.NOERROR for r in answered + truncated)
    update = dns.update.UpdateMessage("flood.test")
    update.delete("www")
    assert dns.query.tcp(update, "127.0.0.1", port=d.port, timeout=10).rcode() == \
        dns.rcode.NOERROR
    # Now an NXDOMAIN, limited as one of the zone's: its own rate, then
    # slips that keep the rcode.
    answered, truncated = tally(d.flood(FLOODER, ["www.flood.test"] * 200))
    assert answered and truncated
    assert all(r.rcode() == dns.rcode.NXDOMAIN for r in answered + truncated), \
        [dns.rcode.to_text(r.rcode()) for r in answered + truncated]


def test_a_flood_follows_a_reload_that_refuses_it(updatable):
    d = updatable
    answered, truncated = tally(d.flood(FLOODER, ["www.flood.test"] * 200))
    assert truncated and all(r.rcode() == dns.rcode.NOERROR for r in answered + truncated)
    d.reload(f"allow-query {{ !{FLOODER}; any; }};")
    replies = d.flood(FLOODER, ["www.flood.test"] * 200)
    assert replies and all(r.rcode() == dns.rcode.REFUSED for r in replies), \
        [dns.rcode.to_text(r.rcode()) for r in replies]
    # Others still get the answer.
    r = d.ask("www.flood.test", OTHER)
    assert r.rcode() == dns.rcode.NOERROR and r.answer


def test_a_flood_of_two_questions_in_turn_keeps_both_counted(daemon):
    names = ["www.flood.test", "ns.flood.test"] * 200
    answered, truncated = tally(daemon.flood(FLOODER, names))
    assert {str(r.question[0].name) for r in truncated} == {"www.flood.test.", "ns.flood.test."}
    assert all(not r.answer and r.rcode() == dns.rcode.NOERROR for r in truncated)
    for r in answered:
        assert r.answer and r.answer[0].name == r.question[0].name
    stats = daemon.counters()
    assert stats.get("RateSlipped") == len(truncated)
    assert stats.get("QryDropped", 0) == stats.get("RateDropped", 0)
    assert stats.get("RateDropped", 0) + len(truncated) + len(answered) == len(names)


def test_others_get_the_same_answer_after_a_flood(updatable):
    d = updatable

    def answer():
        r = d.ask("www.flood.test", OTHER)
        assert r.rcode() == dns.rcode.NOERROR and r.answer and not r.flags & dns.flags.TC
        return r.to_wire()[2:]

    before = answer()
    answered, truncated = tally(d.flood(FLOODER, ["www.flood.test"] * 200))
    assert truncated
    # Within their own rate, the question the flood left asked again.
    assert all(answer() == before for _ in range(RATE - 1))
    stats = d.counters()
    assert stats.get("RateSlipped") == len(truncated)
    assert stats.get("RateDropped", 0) + len(truncated) + len(answered) == 200


def test_an_edns_flood_keeps_its_opt(updatable):
    d = updatable
    answered, truncated = tally(d.flood(FLOODER, ["www.flood.test"] * 300, edns=0))
    assert answered and truncated
    assert all(r.edns == 0 for r in answered + truncated)
    assert all(not r.answer and r.rcode() == dns.rcode.NOERROR for r in truncated)
    stats = d.counters()
    assert stats.get("RateSlipped") == len(truncated)
    assert stats.get("RateDropped", 0) + len(truncated) + len(answered) == 300
