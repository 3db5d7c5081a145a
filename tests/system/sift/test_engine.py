"""The lookup engine's transport and sequencing: TCP time-outs and retries,
length framing in fragments and empty frames, transfers in several messages,
kept connections, many lookups in one run, and interrupting a run."""
import re
import signal
import subprocess
import time

import pytest

from conftest import Knot, fake, tool

MANY = 40

ZONE = "\n".join(["$ORIGIN many.test.", "$TTL 300",
                  "@ IN SOA ns hostmaster 1 3600 900 604800 300", "@ IN NS ns",
                  "ns IN A 127.0.0.26"] +
                 [f"n{i} IN A 198.51.100.{i}" for i in range(MANY)]) + "\n"


@pytest.fixture(scope="module")
def many(ns, tmp_path_factory):
    k = Knot(ns, tmp_path_factory.mktemp("many"), "127.0.0.26", {"many.test.": ZONE})
    yield k
    ns.stop(k.proc)


@pytest.fixture(scope="module")
def peers(ns, tmp_path_factory):
    """A dribbling TCP peer on 127.0.0.14 and a silent one on 127.0.0.15,
    both on port 5304; nothing listens on 127.0.0.17."""
    base = tmp_path_factory.mktemp("peers")
    (base / "d").mkdir()
    (base / "s").mkdir()
    d, dlog = fake(ns, base / "d", "dribble", "127.0.0.14", 5304)
    s, slog = fake(ns, base / "s", "silent", "127.0.0.15", 5304)
    yield dlog, slog
    ns.stop(d)
    ns.stop(s)


def conns(log):
    return log.read_text().splitlines().count("conn") if log.exists() else 0


def no_sanitizer_report(r):
    return "Sanitizer" not in r.stderr and "runtime error" not in r.stderr


def test_tcp_frames_in_fragments_and_empty_frames(peers, siftrun):
    dlog, _ = peers
    r = siftrun("sift", "@127.0.0.14", "-p", "5304", "+tcp", "+short", "d.example.test")
    assert r.stdout == "192.0.2.66\n", r.stdout + r.stderr
    # A transfer in three messages, each behind empty frames.
    r = siftrun("sift", "@127.0.0.14", "-p", "5304", "x.example.test", "AXFR")
    assert r.returncode == 0, r.stdout + r.stderr
    records = [l for l in r.stdout.splitlines() if l and not l.startswith(";")]
    assert len([l for l in records if "\tSOA\t" in l]) == 2, r.stdout
    assert any(l.startswith("a.x.example.test.") and "192.0.2.67" in l for l in records)
    assert any(l.startswith("b.x.example.test.") and "192.0.2.68" in l for l in records)
    assert ";; XFR size: 4 records (messages 3," in r.stdout, r.stdout
    log = dlog.read_text()
    assert "stray" not in log, log
    assert "query d.example.test. A" in log and "query x.example.test. AXFR" in log


def test_tcp_timeouts_retries_and_next_server(peers, siftrun):
    dlog, slog = peers
    before = int(slog.read_text())
    start = time.time()
    r = siftrun("sift", "@127.0.0.15", "-p", "5304", "+tcp", "+time=1", "+tries=2",
                "www.example.test")
    took = time.time() - start
    assert r.returncode == 9, r.stdout + r.stderr
    assert ";; connection timed out; no servers could be reached" in r.stdout
    # Each try is a new connection.
    assert int(slog.read_text()) - before == 2
    assert 1.5 < took < 6, took
    # A silent first server gives way to the second after a second.
    r = siftrun("sift", "@127.0.0.15", "@127.0.0.14", "-p", "5304", "+tcp", "+time=5",
                "+short", "n.example.test")
    assert r.returncode == 0 and r.stdout == "192.0.2.66\n", r.stdout + r.stderr
    # A refused connection: the failure is reported and the next server asked.
    r = siftrun("sift", "@127.0.0.17", "@127.0.0.14", "-p", "5304", "+tcp", "r.example.test")
    assert ";; Connection to 127.0.0.17#5304(127.0.0.17) for r.example.test failed: " \
           "connection refused." in r.stdout, r.stdout
    assert re.search(r"^r\.example\.test\.\s+300\s+IN\s+A\s+192\.0\.2\.66$", r.stdout, re.M)
    assert r.returncode == 9


def test_udp_rounds_over_two_servers(ns, siftrun, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a, alog = fake(ns, tmp_path / "a", "drop", "127.0.0.23", 5306)
    b, blog = fake(ns, tmp_path / "b", "drop", "127.0.0.24", 5306)
    start = time.time()
    r = siftrun("sift", "@127.0.0.23", "@127.0.0.24", "-p", "5306", "+time=1", "+tries=2",
                "u.example.test")
    took = time.time() - start
    ns.stop(a)
    ns.stop(b)
    assert r.returncode == 9
    # Two rounds, each a second on the first server and the full time on the last.
    assert alog.read_text().strip() == "2" and blog.read_text().strip() == "2"
    assert 3.5 < took < 7, took


def test_kept_connection(peers, siftrun):
    dlog, _ = peers
    names = [f"k{i}.example.test" for i in range(4)]
    for opt, want in [("+keepopen", 1), ("+nokeepopen", len(names))]:
        before = conns(dlog)
        r = siftrun("sift", "@127.0.0.14", "-p", "5304", "+tcp", "+short", opt, *names)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout == "192.0.2.66\n" * len(names), r.stdout
        assert conns(dlog) - before == want, opt
    assert "stray" not in dlog.read_text()


@pytest.mark.parametrize("transport", ["+notcp", "+tcp"])
def test_many_lookups_in_one_run(many, siftrun, transport):
    names = [f"n{i}.many.test" for i in range(MANY)]
    r = siftrun("sift", "@127.0.0.26", "+short", transport, *names)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [f"198.51.100.{i}" for i in range(MANY)]


def test_quiz_reads_many_commands(many, siftrun):
    # Each lookup ends by sending the reader's event again for the next line.
    names = [f"n{i}.many.test" for i in range(MANY)]
    r = siftrun("quiz", input="server 127.0.0.26\n" + "\n".join(names) + "\n")
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.findall(r"^Address: (198\.51\.100\.\d+)$", r.stdout, re.M) == [
        f"198.51.100.{i}" for i in range(MANY)]
    assert no_sanitizer_report(r), r.stderr


def test_batch_of_many_lines_with_a_dead_server(many, ns, siftrun, tmp_path):
    p, _ = fake(ns, tmp_path, "drop", "127.0.0.21", 53)
    batch = tmp_path / "batch"
    lines = []
    for i in range(MANY):
        extra = " +tcp" if i % 3 == 0 else ""
        lines.append(f"n{i}.many.test @127.0.0.26 +short{extra}")
        if i == 10:
            lines.append("lost.many.test @127.0.0.21 +time=1 +tries=1 +short")
    batch.write_text("\n".join(lines) + "\n")
    r = siftrun("sift", "-f", batch)
    ns.stop(p)
    # The lookup that timed out sets the status; every other line is answered, in order.
    assert r.returncode == 9
    out = r.stdout.splitlines()
    assert ";; connection timed out; no servers could be reached" in out
    answers = [l for l in out if l.startswith("198.51.100.")]
    assert answers == [f"198.51.100.{i}" for i in range(MANY)]
    assert no_sanitizer_report(r), r.stderr


@pytest.mark.parametrize("tool_name, argv", [
    ("sift", ["-f", "BATCH"]),
    ("sift", ["+tcp", "@127.0.0.15", "-p", "5304", "+time=30", "w.example.test"]),
    ("host", ["-W", "30", "w.example.test", "127.0.0.22"]),
])
def test_interrupt_cancels_the_run(ns, peers, siftrun, tmp_path, tool_name, argv):
    p, count = fake(ns, tmp_path, "drop", "127.0.0.22", 53)
    _, slog = peers
    seen = slog if "127.0.0.15" in argv else count
    before = int(seen.read_text() or 0)
    batch = tmp_path / "batch"
    batch.write_text("".join(f"w{i}.example.test @127.0.0.22 +time=30\n" for i in range(3)))
    argv = [str(batch) if a == "BATCH" else a for a in argv]
    env = dict(siftrun.env)
    proc = subprocess.Popen(ns.argv([tool(tool_name)] + argv), env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    # Wait until the query is out, then interrupt.
    deadline = time.time() + 15
    while time.time() < deadline and int(seen.read_text() or 0) == before:
        time.sleep(0.05)
    time.sleep(0.2)
    start = time.time()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=10)
    took = time.time() - start
    ns.stop(p)
    assert took < 5, took
    assert proc.returncode >= 0, (proc.returncode, err)
    assert "timed out" not in out
    assert "Sanitizer" not in err and "runtime error" not in err, err
    if argv[0] == "-f":
        # Only the first line's query went out: nothing ran after the interrupt.
        assert count.read_text().strip() == "1"
