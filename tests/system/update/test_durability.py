"""Durability: a stream of 1,000 updates from 8 senders, the daemon
killed (-9) in the middle; after the restart every update that was
answered NOERROR is in the zone, which loads cleanly from its file and
journal."""
import signal
import threading

import dns.exception
import dns.query
import dns.rcode
import dns.update

from conftest import MAIN, ORIGIN, records_of_zone, wait_until

SENDERS = 8
PER_SENDER = 125


def test_kill_in_the_middle_loses_no_answered_update(master):
    m = master()
    answered = []
    lock = threading.Lock()
    stop = threading.Event()

    def sender(s):
        for i in range(PER_SENDER):
            if stop.is_set():
                return
            u = dns.update.UpdateMessage(ORIGIN)
            u.add(f"s{s}-{i}", 300, "A", f"192.0.2.{s + 1}")
            try:
                r = dns.query.tcp(u, MAIN, port=m.port, timeout=10)
            except (OSError, EOFError, dns.exception.DNSException):
                return  # the daemon is gone
            if r.rcode() == dns.rcode.NOERROR:
                with lock:
                    answered.append(f"s{s}-{i}.{ORIGIN}")

    threads = [threading.Thread(target=sender, args=(s,)) for s in range(SENDERS)]
    for t in threads:
        t.start()
    wait_until(lambda: len(answered) >= 300 or not any(t.is_alive() for t in threads),
               timeout=240, what="300 updates answered")
    m.k.proc.signal(signal.SIGKILL)
    stop.set()
    for t in threads:
        t.join(60)
    m.k.proc.stop()
    assert len(answered) >= 300
    m.start()
    names = {owner for owner, _, _, _ in records_of_zone(m.axfr())}
    missing = [n for n in answered if n not in names]
    assert missing == []
    log = m.log()
    assert "loaded serial" in log or "running" in log
    for bad in ("journal", "error"):
        lines = [l for l in log.splitlines() if bad in l.lower() and "failed" in l.lower()]
        assert lines == [], lines
