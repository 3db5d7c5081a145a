"""The pebble statement across loads: a reload that keeps an address keeps
its socket and takes the new settings, a moved address moves the
listener, no statement stops the service; the view's access lists."""
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pbclient  # noqa: E402
from conftest import free_port, wait_until  # noqa: E402
from test_service import Daemon, daemon, sanitizer_clean  # noqa: E402,F401


def listening(d, port):
    return d.log().count(f"pebble listening on 127.0.0.1#{port}")


def stopped(d, port):
    return d.log().count(f"pebble no longer listening on 127.0.0.1#{port}")


def test_reload_keeps_the_socket_and_takes_the_new_settings(daemon):
    c = daemon.client()
    assert c.gabn("onlyhere")[1]["realname"] == "onlyhere.other.test"
    assert listening(daemon, daemon.lwport) == 1
    # The second search domain goes.
    text = daemon.conf.read_text().replace(' "other.test";', "")
    daemon.conf.write_text(text)
    daemon.reload()
    r, g = c.gabn("onlyhere")
    assert r.result == pbclient.NOTFOUND
    # Same address: no new socket, nothing stopped.
    assert listening(daemon, daemon.lwport) == 1
    assert stopped(daemon, daemon.lwport) == 0
    assert c.noop(b"same socket")[1] == b"same socket"


def test_moved_address_and_removed_statement(daemon):
    c = daemon.client()
    old = daemon.lwport
    new = free_port()
    daemon.write(lwport=new)
    daemon.reload()
    assert stopped(daemon, old) == 1 and listening(daemon, new) == 1
    assert c.silent(pbclient.packet(pbclient.NOOP, pbclient.string(b"x")))
    c2 = pbclient.Client(new)
    assert c2.noop(b"moved")[1] == b"moved"
    # Without any statement the service stops.
    daemon.write(pebble=False)
    daemon.reload()
    assert stopped(daemon, new) == 1
    assert c2.silent(pbclient.packet(pbclient.NOOP, pbclient.string(b"x")))
    # and a statement brings it back
    daemon.write(lwport=new)
    daemon.reload()
    assert listening(daemon, new) == 2
    wait_until(lambda: not c2.silent(pbclient.packet(pbclient.NOOP, pbclient.string(b"x"))),
               what="the service back")


def test_allow_query_applies_to_the_requester(program, tmp_path):
    d = Daemon(program, tmp_path, options_extra="  allow-query { 127.0.0.2; };\n")
    try:
        wait_until(lambda: listening(d, d.lwport) == 1, what="listening")
        outsider = pbclient.Client(d.lwport)
        insider = pbclient.Client(d.lwport, source="127.0.0.2")
        wait_until(lambda: not insider.silent(pbclient.packet(pbclient.NOOP,
                                                              pbclient.string(b"in"))),
                   what="an answer to the allowed client")
        assert insider.gabn("www.example.test")[0].result == 0
        for req in (pbclient.packet(pbclient.NOOP, pbclient.string(b"out")),
                    pbclient.packet(pbclient.GABN, b"\0\0\0\3" + pbclient.string("www"))):
            assert outsider.silent(req)
    finally:
        assert d.p.stop() == 0
    sanitizer_clean(d.log())


def test_allow_recursion_keeps_other_requesters_to_the_zones(program, tmp_path):
    # Recursion on, but not for this requester: a name beyond the zones
    # is not looked up for it (no forwarder or root is ever asked).
    d = Daemon(program, tmp_path, options_extra="  allow-recursion { 127.0.0.2; };\n",
               recursion=True)
    try:
        c = d.client()
        r, _ = c.grbn("name.beyond.invalid.", 1)
        assert (r.result, r.length) == (pbclient.NOTFOUND, 28)
        assert c.gabn("www.example.test")[0].result == 0
    finally:
        assert d.p.stop() == 0
    sanitizer_clean(d.log())
