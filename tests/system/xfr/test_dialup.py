"""Dial-up zones: a slave zone with `dialup refresh` leaves its timers alone
and refreshes at the heartbeat (heartbeat-interval 1, the shortest: the
test takes a minute), and a master zone with `dialup notify` tells its
secondary again at the heartbeat."""
from conftest import (MAIN, ORIGIN, Kestrel, KnotPeer, free_port, sanitizer_clean,
                      soa_serial, wait_until, zone_text)

OTHER = "other.test."


def lines_with(log, *words):
    return [i for i, l in enumerate(log.splitlines()) if all(w in l for w in words)]


def test_dialup_refresh_and_notify_at_the_heartbeat(tmp_path):
    quick = "1 1 600 300"  # refresh and retry every second, but for dial-up
    src = tmp_path / "src.db"
    src.write_text(zone_text(1, timers=quick))
    master = KnotPeer(tmp_path / "master", zones={ORIGIN: src}, journal=False)
    kport = free_port()
    secondary = KnotPeer(tmp_path / "secondary", slave_of={OTHER: kport})
    kdir = tmp_path / "kestrel"
    kdir.mkdir()
    (kdir / "other.test.db").write_text(zone_text(1).replace("example.test.", OTHER))
    k = None
    try:
        k = Kestrel(kdir, f"""zone "example.test" {{
  type slave;
  masters {{ {MAIN} port {master.port}; }};
  file "example.test.bk";
  dialup refresh;
}};
zone "other.test" {{
  type master;
  file "other.test.db";
  notify explicit;
  also-notify {{ {MAIN} port {secondary.port}; }};
  dialup notify;
}};
""", port=kport, listen6=False,
            options="  heartbeat-interval 1;\n  min-refresh-time 1;\n  min-retry-time 1;\n")
        wait_until(lambda: soa_serial(k.client) == 1, 60, "the first transfer")
        # New data at the master, which tells nobody: the zone's one-second
        # refresh would see it at once; dial-up waits for the heartbeat.
        master.stop()
        master.zonefile(ORIGIN).write_text(zone_text(2, timers=quick))
        master.start()
        wait_until(lambda: soa_serial(k.client) == 2, 150, "serial 2 at the heartbeat")
        log = k.log()
        beat = lines_with(log, "example.test", "dial-up: refreshing")
        seen = lines_with(log, "has serial 2, ours is 1")
        assert beat and seen and beat[0] < seen[0], log[-3000:]
        # The master zone's NOTIFY: at load, and again at the heartbeat.
        wait_until(lambda: len(lines_with(k.log(), "other.test", "sending notify")) >= 2, 60,
                   "the heartbeat's NOTIFY")
        log = k.log()
        beat = lines_with(log, "other.test", "dial-up: notifying")
        sent = lines_with(log, "other.test", "sending notify")
        assert beat and sent[0] < beat[0] < sent[-1]
        assert soa_serial(secondary.client, OTHER) == 1
    finally:
        try:
            if k is not None:
                k.stop()
                sanitizer_clean(k.log())
        finally:
            master.stop()
            secondary.stop()
