"""The control channel's protocol as doc/control-channel.md describes it,
driven by the Python client written from that document: the time window,
expiry, replays, nonces, keys, frame limits, the ACL and the connection
cap."""
import os
import resource
import secrets
import socket
import struct
import time

import pytest

import ccproto
from ccproto import Closed, Connection, U32, encode, frame, request
from conftest import free_port
from ctlutil import Daemon, key_statement, kctl, make_key, write_conf, zone_text

SECRET_A = b"control key A for the protocol tests"
SECRET_B = b"control key B, tried second"


def build_conf(tmp_path, keyfile_name, keyfile_secret):
    dns_port, main_port, acl_port = (free_port() for _ in range(3))
    (tmp_path / "example.db").write_text(zone_text(1))
    controls = (key_statement("a", SECRET_A) + key_statement("b", SECRET_B) +
                key_statement(keyfile_name, keyfile_secret) +
                "controls {\n"
                f'  inet 127.0.0.1 port {main_port} allow {{ 127.0.0.1; }} '
                f'keys {{ "a"; "b"; "{keyfile_name}"; }};\n'
                f'  inet 127.0.0.1 port {acl_port} allow {{ 127.0.0.2; }} keys {{ "a"; }};\n'
                "};\n")
    conf = write_conf(tmp_path, dns_port, controls,
                      'zone "example" { type master; file "example.db"; };\n')
    return conf, main_port, acl_port


@pytest.fixture
def daemon(program, tmp_path):
    keyfile, name, secret = make_key(tmp_path)
    conf, main_port, acl_port = build_conf(tmp_path, name, secret)
    d = Daemon(program, tmp_path, conf)
    d.conf, d.keyfile = conf, keyfile
    d.main = ("127.0.0.1", main_port)
    d.acl = ("127.0.0.1", acl_port)
    d.program = program
    return d


def refused(daemon, reason, before):
    """The daemon logged a refusal for `reason` after `before` log bytes."""
    line = f": {reason}"
    daemon.proc.wait_for(lambda: any("invalid command from 127.0.0.1#" in l and l.endswith(line)
                                     for l in daemon.log()[before:].splitlines()),
                         timeout=30, what=f"refusal {reason!r}")


def same_second(attempt):
    """Runs attempt(now) until the second did not change around it, so the
    daemon's clock read the same second as the message's time."""
    for _ in range(10):
        t0 = int(time.time())
        result = attempt(t0)
        if int(time.time()) == t0:
            return result
    raise AssertionError("the clock kept moving to the next second")


def first_message(daemon, secret=SECRET_A, **fields):
    c = Connection(daemon.main)
    try:
        return c.send(request("null", secrets.randbits(31), **fields), secret)[1]
    finally:
        c.close()


def test_exchange_gives_a_nonce_and_the_command_reply(daemon):
    data, _ = ccproto.run_command(daemon.main, SECRET_A, "status")
    assert data["text"].decode().endswith("server is up and running")
    assert "err" not in data
    data, _ = ccproto.run_command(daemon.main, SECRET_A, "refresh example")
    assert data["err"] == b"failure"
    assert data["text"] == b"not a slave or stub zone"
    data, _ = ccproto.run_command(daemon.main, SECRET_A, "null")
    assert set(data) == {"type"}


@pytest.mark.parametrize("offset,accepted", [(300, True), (301, False), (-301, False)])
def test_time_window(daemon, offset, accepted):
    before = len(daemon.log())

    def attempt(now):
        try:
            return first_message(daemon, tim=now + offset)
        except Closed:
            return None
    reply = same_second(attempt)
    if accepted:
        assert reply is not None and int(reply["_ctrl"]["_nonce"]) != 0
    else:
        assert reply is None
        refused(daemon, "clock skew", before)


def test_a_time_before_the_daemon_started_is_refused(daemon):
    # 300 s in the past is inside the window, but before this daemon began
    # remembering messages: it could be a recording from an earlier run.
    before = len(daemon.log())
    with pytest.raises(Closed):
        first_message(daemon, tim=int(time.time()) - 300)
    refused(daemon, "clock skew", before)


def test_expiry(daemon):
    before = len(daemon.log())
    assert same_second(lambda now: first_message(daemon, tim=now, exp=now)) is not None
    assert first_message(daemon, exp=None) is not None
    with pytest.raises(Closed):
        first_message(daemon, exp=int(time.time()) - 1)
    refused(daemon, "expired", before)


def test_replay_on_the_same_and_on_another_connection(daemon):
    before = len(daemon.log())
    c = Connection(daemon.main)
    wire, reply = c.send(request("null", secrets.randbits(31)), SECRET_A)
    with pytest.raises(Closed):
        c.exchange_wire(wire, SECRET_A)
    c.close()
    refused(daemon, "duplicate", before)
    before = len(daemon.log())
    c = Connection(daemon.main)
    with pytest.raises(Closed):
        c.exchange_wire(wire, SECRET_A)
    c.close()
    refused(daemon, "duplicate", before)


def test_second_message_replayed_as_a_first_is_refused(daemon):
    _, (_, second) = ccproto.run_command(daemon.main, SECRET_A, "status")
    c = Connection(daemon.main)
    with pytest.raises(Closed):
        c.exchange_wire(second, SECRET_A)
    c.close()
    # A first message with a nonce is refused even when it was never seen:
    # only a later message of some connection carries one.
    before = len(daemon.log())
    with pytest.raises(Closed):
        first_message(daemon, nonce=12345)
    refused(daemon, "bad auth", before)


def test_second_message_replayed_after_a_restart_is_refused(daemon, tmp_path):
    _, (_, second) = ccproto.run_command(daemon.main, SECRET_A, "status")
    daemon.proc.stop()
    again = Daemon(daemon.program, tmp_path, daemon.conf)
    before = len(again.log())
    c = Connection(daemon.main)
    with pytest.raises(Closed):
        c.exchange_wire(second, SECRET_A)
    c.close()
    again.proc.wait_for(lambda: "invalid command from 127.0.0.1#" in again.log()[before:],
                        timeout=30, what="refusal")


@pytest.mark.parametrize("nonce", ["missing", "wrong"])
def test_second_message_needs_the_connection_nonce(daemon, nonce):
    before = len(daemon.log())
    c = Connection(daemon.main)
    _, r1 = c.send(request("null", secrets.randbits(31)), SECRET_A)
    given = int(r1["_ctrl"]["_nonce"])
    with pytest.raises(Closed):
        c.send(request("status", 2, nonce=None if nonce == "missing" else given ^ 1), SECRET_A)
    c.close()
    refused(daemon, "bad auth", before)


def test_keys_are_tried_in_order_and_the_reply_is_signed_with_the_one_that_fit(daemon):
    c = Connection(daemon.main)
    c.send_raw(frame(encode(request("null", secrets.randbits(31)), SECRET_B)))
    wire = c.read_frame()
    c.close()
    assert ccproto.decode(wire, SECRET_B)["_ctrl"]["_rpl"] == b"1"
    with pytest.raises(ValueError, match="bad auth"):
        ccproto.decode(wire, SECRET_A)


def test_a_frame_over_2048_bytes_is_refused_when_its_length_arrives(daemon):
    before = len(daemon.log())
    c = Connection(daemon.main)
    c.send_raw(struct.pack(">I", 2049))  # and nothing more
    with pytest.raises(Closed):
        c.read_frame()
    c.close()
    refused(daemon, "out of range", before)


def test_a_2048_byte_message_is_read(daemon):
    msg = request("null", secrets.randbits(31))
    msg["_data"]["pad"] = ""
    pad = 2048 - len(encode(msg, SECRET_A))
    msg["_data"]["pad"] = "x" * pad
    assert len(encode(msg, SECRET_A)) == 2048
    c = Connection(daemon.main)
    assert c.send(msg, SECRET_A)[1]["_ctrl"]["_rpl"] == b"1"
    c.close()


def test_peer_outside_the_acl_is_dropped_before_any_byte_is_read(daemon):
    before = len(daemon.log())
    c = Connection(daemon.acl)
    with pytest.raises(Closed):
        c.read_frame()
    c.close()
    daemon.wait_log("rejected command channel message from 127.0.0.1#")
    assert "invalid command" not in daemon.log()[before:]


@pytest.mark.parametrize("what,mutate,reason", [
    ("a reply sent back", lambda m: m["_ctrl"].__setitem__("_rpl", "1"), "failure"),
    ("no time", lambda m: m["_ctrl"].pop("_tim"), "failure"),
    ("no _ctrl", lambda m: m.pop("_ctrl"), "failure"),
])
def test_malformed_requests_are_refused(daemon, what, mutate, reason):
    before = len(daemon.log())
    msg = request("null", secrets.randbits(31))
    mutate(msg)
    c = Connection(daemon.main)
    with pytest.raises(Closed):
        c.send(msg, SECRET_A)
    c.close()
    refused(daemon, reason, before)


def test_signed_garbage_is_a_format_error(daemon):
    before = len(daemon.log())
    c = Connection(daemon.main)
    with pytest.raises(Closed):
        c.exchange_wire(ccproto.sign(SECRET_A, b"\x05_ctrl\x03\x00\x00\x00\x00"), SECRET_A)
    c.close()
    refused(daemon, "format error", before)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_connection_cap_holds_under_2000_idle_connections(daemon):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 2200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    baseline = fd_count(daemon.proc.pid)
    idle = []
    try:
        for _ in range(2000):
            s = socket.socket()
            s.settimeout(30)
            s.connect(daemon.main)
            idle.append(s)
        r = kctl(["status"], keyfile=daemon.keyfile, port=daemon.main[1])
        assert r.returncode == 0, r.stderr
        assert r.stdout.rstrip().endswith("server is up and running")
        # The daemon holds at most its cap of these, whatever the flood.
        assert fd_count(daemon.proc.pid) < baseline + 64 + 16
    finally:
        for s in idle:
            s.close()
    data, _ = ccproto.run_command(daemon.main, SECRET_A, "status")
    assert "err" not in data


@pytest.mark.parametrize("command,text,err", [
    ("RELOAD\texample", b"zone reload up-to-date", None),
    ("Reload example", b"zone reload up-to-date", None),
    ("reloadx", None, b"unknown command"),
    (" reload", None, b"unknown command"),
    ("", None, b"unknown command"),
    ("flushname example", None, None),
    ("signing -list example", b"No signing records found", None),
    ("SIGNING -nsec3param none example", b"request queued", None),
    ("stop-p", None, b"unknown command"),
])
def test_command_words_match_whole_and_in_any_case(daemon, command, text, err):
    data, _ = ccproto.run_command(daemon.main, SECRET_A, command)
    assert data.get("text") == text
    assert data.get("err") == err
