"""kctl against the daemon: a TCP channel keyed by kctl-confgen -a's key
file and a Unix-domain channel; the commands, their texts and kctl's exit
statuses."""
import os
import socket
import stat
import subprocess
import threading

import pytest

import ccproto
from conftest import binary, free_port
from ctlutil import ENV, Daemon, key_statement, kctl, make_key, soa_serial, write_conf, zone_text


@pytest.fixture
def server(program, tmp_path):
    keyfile, name, secret = make_key(tmp_path)
    dns_port, ctl_port = free_port(), free_port()
    sock_path = tmp_path / "kctl.sock"
    (tmp_path / "example.db").write_text(zone_text(1))
    (tmp_path / "dyn.db").write_text(zone_text(10))
    controls = (key_statement(name, secret) +
                f'controls {{ inet 127.0.0.1 port {ctl_port} allow {{ 127.0.0.1; }} '
                f'keys {{ "{name}"; }};\n'
                f'  unix "{sock_path}" perm 0600 owner {os.getuid()} group {os.getgid()} '
                f'keys {{ "{name}"; }}; }};\n')
    zones = ('zone "example" { type master; file "example.db"; };\n'
             'zone "dyn.example" { type master; file "dyn.db"; '
             'allow-update { 127.0.0.1; }; };\n')
    conf = write_conf(tmp_path, dns_port, controls, zones,
                      options=f'  dump-file "{tmp_path}/kestrel_dump.db";\n'
                              f'  statistics-file "{tmp_path}/kestrel.stats";\n')
    d = Daemon(program, tmp_path, conf)
    d.keyfile, d.secret, d.dns_port, d.ctl_port, d.sock_path = (keyfile, secret, dns_port,
                                                                ctl_port, sock_path)
    d.conf = conf
    return d


def ctl(server, *args, **kw):
    return kctl(args, keyfile=server.keyfile, port=server.ctl_port, **kw)


def test_status_over_tcp_with_the_confgen_key_file(server):
    r = ctl(server, "status")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("version: ")
    assert "number of zones: " in r.stdout
    assert lines[-1] == "server is up and running"
    assert r.stderr == ""


def test_unix_domain_channel_has_its_modes_and_answers(server):
    st = os.stat(server.sock_path)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert (st.st_uid, st.st_gid) == (os.getuid(), os.getgid())
    r = kctl(["status"], keyfile=server.keyfile, server=server.sock_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.rstrip().endswith("server is up and running")


@pytest.mark.parametrize("args,out,err,status", [
    (["reload"], "server reload successful\n", "", 0),
    (["reload", "example"], "zone reload up-to-date\n", "", 0),
    (["reload", "nosuch.example"], "no matching zone 'nosuch.example' in any view\n",
     "kctl: 'reload' failed: not found\n", 1),
    (["reload", "example", "IN", "noview"], "no matching view 'noview'\n",
     "kctl: 'reload' failed: not found\n", 1),
    (["refresh", "example"], "not a slave or stub zone\n",
     "kctl: 'refresh' failed: failure\n", 1),
    (["refresh"], "", "kctl: 'refresh' failed: unexpected end of input\n", 1),
    (["bogus", "words"], "", "kctl: 'bogus' failed: unknown command\n", 1),
    (["null"], "", "", 0),
    (["timerpoke"], "", "", 0),
    (["freeze", "example"], "", "kctl: 'freeze' failed: not dynamic\n", 1),
    (["trace", "100"], "", "kctl: 'trace' failed: out of range\n", 1),
    (["trace", "3x"], "", "kctl: 'trace' failed: out of range\n", 1),
    (["querylog", "maybe"], "", "kctl: 'querylog' failed: not found\n", 1),
    (["signing", "-clear", "1" * 27, "example"], "",
     "kctl: 'signing' failed: ran out of space\n", 1),
    (["retransfer", "example"], "", "kctl: 'retransfer' failed: not found\n", 1),
    (["notify", "example"], "zone notify queued\n", "", 0),
    (["flush"], "", "", 0),
    (["flush", "noview"], "", "kctl: 'flush' failed: not found\n", 1),
    (["flushname", "example"], "", "", 0),
    (["flushname", "a..b"], "", "kctl: 'flushname' failed: empty label\n", 1),
    (["flushname", "x", "noview"], "", "kctl: 'flushname' failed: failure\n", 1),
    (["flushname"], "", "kctl: 'flushname' failed: unexpected end of input\n", 1),
    (["flushtree", "example", "_default"], "", "", 0),
    (["validation", "on"], "", "", 0),
    (["validation", "maybe"], "", "kctl: 'validation' failed: syntax error\n", 1),
    (["validation", "off", "noview"], "", "kctl: 'validation' failed: failure\n", 1),
    (["secroots"], "", "", 0),
    (["secroots", "noview"], "", "", 0),
])
def test_command_texts_and_exit_statuses(server, args, out, err, status):
    r = ctl(server, *args)
    assert (r.stdout, r.stderr, r.returncode) == (out, err, status)


def test_reload_of_a_changed_zone_serves_its_new_serial(server):
    assert soa_serial(server.dns_port, "example") == 1
    (server.dir / "example.db").write_text(zone_text(2))
    os.utime(server.dir / "example.db", (1e9 + 10, 2e9))
    r = ctl(server, "reload", "example")
    assert (r.returncode, r.stdout) == (0, "zone reload successful\n"), r.stderr
    assert soa_serial(server.dns_port, "example") == 2


def test_freeze_edit_thaw_serves_the_edit(server):
    r = ctl(server, "freeze", "dyn.example")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    r = ctl(server, "freeze", "dyn.example")
    assert r.returncode == 1
    assert r.stdout.startswith("WARNING: The zone was already frozen.\n")
    (server.dir / "dyn.db").write_text(zone_text(11))
    os.utime(server.dir / "dyn.db", (1e9 + 10, 2e9))
    r = ctl(server, "thaw", "dyn.example")
    assert (r.returncode, r.stdout) == (0, "The zone reload and thaw was successful.\n"), r.stderr
    assert soa_serial(server.dns_port, "dyn.example") == 11
    # Not frozen any more: thaw has nothing to do and says nothing.
    r = ctl(server, "thaw", "dyn.example")
    assert (r.returncode, r.stdout) == (0, "")
    server.wait_log("thawing zone 'dyn.example/IN': success")


def test_freeze_and_thaw_of_all_zones_leave_slave_zones_alone(program, tmp_path):
    # A slave zone whose masters never answer has no data and no file.
    keyfile, name, secret = make_key(tmp_path)
    dns_port, ctl_port, silent = free_port(), free_port(), free_port()
    (tmp_path / "dyn.db").write_text(zone_text(10))
    controls = (key_statement(name, secret) +
                f'controls {{ inet 127.0.0.1 port {ctl_port} allow {{ 127.0.0.1; }} '
                f'keys {{ "{name}"; }}; }};\n')
    zones = ('zone "dyn.example" { type master; file "dyn.db"; '
             'allow-update { 127.0.0.1; }; };\n'
             f'zone "sec.example" {{ type slave; masters {{ 127.0.0.1 port {silent}; }}; '
             'file "sec.db"; };\n')
    d = Daemon(program, tmp_path, write_conf(tmp_path, dns_port, controls, zones))
    for command in ("freeze", "thaw"):
        r = kctl([command], keyfile=keyfile, port=ctl_port)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), command
    d.wait_log("freezing all zones: success")
    d.wait_log("thawing all zones: success")
    assert not (tmp_path / "sec.db").exists()
    # The master zone was frozen by the first and thawed by the second.
    r = kctl(["thaw", "dyn.example"], keyfile=keyfile, port=ctl_port)
    assert (r.returncode, r.stdout) == (0, ""), r.stderr


def test_frozen_zone_refuses_updates_and_holds_them_in_its_file(server):
    import dns.query
    import dns.rcode
    import dns.update

    def update(name):
        u = dns.update.UpdateMessage("dyn.example")
        u.add(name, 300, "A", "192.0.2.77")
        return dns.query.udp(u, "127.0.0.1", port=server.dns_port, timeout=10).rcode()

    assert update("before") == dns.rcode.NOERROR
    # Freezing writes the journaled update into the zone's file.
    assert ctl(server, "freeze", "dyn.example").returncode == 0
    assert "before" in (server.dir / "dyn.db").read_text()
    assert update("during") == dns.rcode.REFUSED
    server.wait_log("dynamic update temporarily disabled because the zone is frozen.  "
                    "Use 'kctl thaw' to re-enable updates.")
    assert ctl(server, "thaw", "dyn.example").returncode == 0
    assert update("after") == dns.rcode.NOERROR


def test_trace_notrace_and_querylog_show_in_status(server):
    def status():
        return ctl(server, "status").stdout
    assert "debug level: 0\n" in status()
    assert ctl(server, "trace").returncode == 0
    assert "debug level: 1\n" in status()
    assert ctl(server, "trace", "7").returncode == 0
    assert "debug level: 7\n" in status()
    assert ctl(server, "notrace").returncode == 0
    assert "debug level: 0\n" in status()
    assert "query logging is OFF\n" in status()
    assert ctl(server, "querylog").returncode == 0
    assert "query logging is ON\n" in status()
    assert ctl(server, "querylog", "off").returncode == 0
    assert "query logging is OFF\n" in status()


def test_dumpdb_zones_reparses_in_kzonecheck_and_dnspython(server):
    import dns.zone
    r = ctl(server, "dumpdb", "-zones")
    assert (r.returncode, r.stderr) == (0, "")
    dump = (server.dir / "kestrel_dump.db").read_text()
    assert dump.endswith("; Dump complete\n")
    assert stat.S_IMODE(os.stat(server.dir / "kestrel_dump.db").st_mode) == 0o640
    # One zone's part of the dump, as a zone file of its own.
    part = dump.split("; Zone dump of 'example/IN'\n;\n")[1].split(";\n")[0]
    (server.dir / "part.db").write_text(part)
    z = dns.zone.from_text(part, origin="example.", relativize=False)
    assert z.get_rdataset("www.example.", "A")[0].address == "192.0.2.1"
    import subprocess
    check = subprocess.run(["kzonecheck", "-o", "example", str(server.dir / "part.db")],
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr


def test_dumpdb_and_stats_report_a_file_they_cannot_write(server, tmp_path):
    conf = server.conf.read_text().replace(f'"{tmp_path}/kestrel_dump.db"',
                                           f'"{tmp_path}/nodir/kestrel_dump.db"')
    conf = conf.replace(f'"{tmp_path}/kestrel.stats"', f'"{tmp_path}/nodir/kestrel.stats"')
    server.conf.write_text(conf)
    assert ctl(server, "reconfig").returncode == 0
    r = ctl(server, "dumpdb", "-zones")
    assert (r.returncode, r.stderr) == (1, "kctl: 'dumpdb' failed: file not found\n")
    r = ctl(server, "stats")
    assert (r.returncode, r.stderr) == (1, "kctl: 'stats' failed: file not found\n")
    server.wait_log("dumpstats failed: file not found")


def test_report_files_are_never_written_through_a_link(server, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep me\n")
    os.symlink(victim, tmp_path / "kestrel_dump.db")
    assert ctl(server, "dumpdb", "-zones").returncode == 0
    assert victim.read_text() == "keep me\n"
    assert not os.path.islink(tmp_path / "kestrel_dump.db")
    os.symlink(victim, tmp_path / "kestrel.stats")
    r = ctl(server, "stats")
    assert r.returncode == 1
    assert victim.read_text() == "keep me\n"
    os.unlink(tmp_path / "kestrel.stats")
    r = ctl(server, "stats")
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE(os.stat(tmp_path / "kestrel.stats").st_mode) == 0o640
    assert "+++ Statistics Dump +++" in (tmp_path / "kestrel.stats").read_text()


@pytest.mark.parametrize("word,flush", [("stop", "shutting down: flushing changes"),
                                        ("halt", "shutting down\n")])
def test_stop_and_halt_report_the_pid_and_end_the_daemon(server, word, flush):
    r = ctl(server, word, "-p")
    assert (r.returncode, r.stdout) == (0, f"pid: {server.proc.pid}\n"), r.stderr
    server.proc.proc.wait(60)
    assert flush in server.log()


def test_kctl_command_line_errors(tmp_path):
    keyfile, _, _ = make_key(tmp_path)
    for port in ("0", "70000"):
        r = kctl(["status"], keyfile=keyfile, port=port)
        assert (r.returncode, r.stderr) == (1, f"kctl: port '{port}' out of range\n")
    r = kctl(["restart"], keyfile=keyfile, port=1)
    assert (r.returncode, r.stderr) == (1, "kctl: 'restart' is not implemented\n")
    r = kctl([], keyfile=keyfile)
    assert r.returncode == 1 and r.stderr.startswith("Usage: kctl [-b address]")
    r = kctl(["status"], keyfile=tmp_path / "nokey", port=1)
    assert r.returncode == 1
    assert r.stderr == (f"kctl: neither /usr/local/etc/kctl.conf nor {tmp_path}/nokey "
                        "was found\n")
    r = kctl(["status"], keyfile=keyfile, conf=tmp_path / "none.conf")
    assert (r.returncode, r.stderr) == (1, f"kctl: {tmp_path}/none.conf does not exist\n")


def test_wrong_key_gets_the_closed_connection_message(server, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    wrong, _, _ = make_key(other)
    r = kctl(["status"], keyfile=wrong, port=server.ctl_port)
    assert r.returncode == 1
    assert r.stderr.startswith("kctl: connection to remote host closed\n"
                               "This may indicate that\n")
    assert r.stderr.endswith("* the key is invalid.\n")
    server.wait_log("invalid command from 127.0.0.1#")


class FakeServer:
    """Speaks the protocol with the right key, but answers as told."""

    def __init__(self, secret, answer):
        self.secret, self.answer = secret, answer
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            c = ccproto.Connection.__new__(ccproto.Connection)
            c.sock = conn
            conn.settimeout(120)
            try:
                for _ in range(2):
                    req = ccproto.decode(c.read_frame(), self.secret)
                    reply = self.answer(req)
                    if reply is None:
                        conn.recv(1)  # silent: hold the connection
                        return
                    conn.sendall(ccproto.frame(ccproto.encode(reply, self.secret)))
            except (ccproto.Closed, OSError):
                return

    def close(self):
        self.sock.close()


def reply_to(req, **changes):
    import time
    ctrl = {"_ser": req["_ctrl"]["_ser"], "_tim": ccproto.U32(int(time.time())),
            "_exp": ccproto.U32(int(time.time()) + 60), "_rpl": "1",
            "_nonce": ccproto.U32(77)}
    for k, v in changes.items():
        if v is None:
            ctrl.pop(k, None)
        else:
            ctrl[k] = v
    return {"_ctrl": ctrl, "_data": {"type": req["_data"]["type"], "text": "forged"}}


def status_from_fake(tmp_path, answer, **kw):
    """kctl status against a fake server answering as `answer` says."""
    keyfile, _, secret = make_key(tmp_path)
    fake = FakeServer(secret, answer)
    try:
        return kctl(["status"], keyfile=keyfile, port=fake.port, **kw)
    finally:
        fake.close()


@pytest.mark.parametrize("what,changes,message", [
    ("no reply marker", {"_rpl": None}, "kctl: parse message: not a reply\n"),
    ("another serial", {"_ser": ccproto.U32(12345)},
     "kctl: parse message: not the reply to this request\n"),
    ("an old reply", {"_tim": ccproto.U32(1000)}, "kctl: parse message: clock skew\n"),
    ("expired", {"_exp": ccproto.U32(1000)}, "kctl: parse message: expired\n"),
])
def test_kctl_refuses_replies_that_are_not_for_it(tmp_path, what, changes, message):
    r = status_from_fake(tmp_path, lambda req: reply_to(req, **changes))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message), what


def test_kctl_refuses_a_second_reply_with_another_nonce(tmp_path):
    answers = iter([{}, {"_nonce": ccproto.U32(78)}])
    r = status_from_fake(tmp_path, lambda req: reply_to(req, **next(answers)))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "kctl: parse message: bad auth\n")


def answer_with(data):
    """The nonce reply, then a reply whose _data is `data`."""
    answers = iter([None, data])

    def answer(req):
        reply = reply_to(req)
        given = next(answers)
        if given is not None:
            reply["_data"] = given
        return reply
    return answer


@pytest.mark.parametrize("data", [
    {"err": {"a": "b"}},
    {"err": ccproto.U32(5)},
    {"text": {"a": "b"}},
    {"text": b"a\0b"},
], ids=["err table", "err number", "text table", "text with nul"])
def test_kctl_fails_on_an_answer_it_cannot_read(tmp_path, data):
    r = status_from_fake(tmp_path, answer_with(data))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "kctl: parsing response failed: failure\n")


def test_kctl_fails_when_the_answer_cannot_be_printed(tmp_path):
    keyfile, _, secret = make_key(tmp_path)
    fake = FakeServer(secret, answer_with({"text": "server is up"}))
    try:
        with open("/dev/full", "w") as full:
            r = subprocess.run([binary("kctl"), "-k", str(keyfile), "-p", str(fake.port),
                                "status"], stdout=full, stderr=subprocess.PIPE, text=True,
                               timeout=120, env={**os.environ, **ENV},
                               stdin=subprocess.DEVNULL)
    finally:
        fake.close()
    assert (r.returncode, r.stderr) == (1, "kctl: write error\n")


def test_kctl_gives_up_on_a_silent_server(tmp_path):
    r = status_from_fake(tmp_path, lambda req: None, timeout=200)
    assert (r.returncode, r.stderr) == (1, "kctl: recv failed: timed out\n")


def test_tsig_list_shows_configured_keys_and_delete_spares_them(server):
    r = ctl(server, "tsig-list")
    assert r.returncode == 0, r.stderr
    assert 'view "_default"; type "static"; key "kctl-key";' in r.stdout.splitlines()
    r = ctl(server, "tsig-delete", "kctl-key")
    assert (r.returncode, r.stdout) == (0, "0 tsig keys deleted.\n\n")
    r = ctl(server, "tsig-delete")
    assert (r.returncode, r.stderr) == (1, "kctl: 'tsig-delete' failed: unexpected end of input\n")
    assert "kctl-key" in ctl(server, "tsig-list").stdout


def test_secroots_writes_each_views_trust_anchors(server):
    r = ctl(server, "secroots")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    text = (server.dir / "kestrel.secroots").read_text()
    # A time stamp, then each view with its (here empty) table.
    first, rest = text.split("\n", 1)
    assert first.strip()
    assert "\n Start view _default\n\n" in "\n" + rest
    server.wait_log("dumpsecroots complete")
