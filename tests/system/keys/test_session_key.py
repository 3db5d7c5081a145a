"""The session key: written as one key clause, private to the daemon's
user and never through a planted link; its secret has the algorithm's
full size whatever the truncation; it signs requests the daemon accepts;
it lives while its settings stand and goes with `session-keyfile none`
or at shutdown; a disk too full to hold it leaves the daemon running
without one."""
import base64
import os
import re
import shutil
import stat
import subprocess

import dns.message
import dns.query
import dns.rcode
import dns.tsig
import pytest

import tsigwire
from conftest import MAIN, ZONE, Kestrel, Program, binary, free_port, sanitizer_clean
from test_tsig import BADKEY, NOTAUTH, exchange, query_wire

ZONES = 'zone "example.test" { type master; file "example.test.db"; };\n'
CLAUSE = re.compile(r'\Akey "([^"]+)" \{\n\talgorithm ([^;]+);\n\tsecret "([^"]+)";\n\};\n\Z')
FULL_BYTES = {"hmac-md5": 16, "hmac-sha1": 20, "hmac-sha224": 28, "hmac-sha256": 32,
              "hmac-sha384": 48, "hmac-sha512": 64}


def options(path, alg=None, name=None):
    text = f'  session-keyfile "{path}";\n' if path != "none" else "  session-keyfile none;\n"
    if alg:
        text += f"  session-keyalg {alg};\n"
    if name:
        text += f"  session-keyname {name};\n"
    return text


def read_key(path):
    text = path.read_text()
    m = CLAUSE.match(text)
    assert m, text
    return m.group(1), m.group(2), base64.b64decode(m.group(3))


def split_alg(alg):
    """The algorithm word and the bits of its suffix (None without)."""
    parts = alg.lower().split("-")
    if len(parts) == 3:
        return "-".join(parts[:2]), int(parts[2])
    return alg.lower(), None


def ask_signed(port, name, alg, secret):
    """A query signed with the key; the reply as read off the wire and
    the MAC sent (cut as the algorithm's suffix says)."""
    word, bits = split_alg(alg)
    maclen = bits // 8 if bits else None
    wire, _ = tsigwire.sign(query_wire(), name + ".", word, secret, maclen=maclen)
    return tsigwire.Reply(exchange(port, wire)), tsigwire.Reply(wire).mac


@pytest.fixture
def daemon(tmp_path):
    started = []

    def start(opts):
        d = tmp_path / "server"
        d.mkdir(exist_ok=True)
        (d / "example.test.db").write_text(ZONE)
        k = Kestrel(d, ZONES, options=opts, listen6=False)
        started.append(k)
        return k
    yield start
    for k in started:
        k.stop()
        sanitizer_clean(k.log())


def test_key_file_is_private_and_its_key_signs(daemon, tmp_path):
    path = tmp_path / "run" / "deep" / "session.key"  # directories made as needed
    k = daemon(options(path))
    mode = stat.S_IMODE(os.lstat(path).st_mode)
    assert mode == 0o600
    name, alg, secret = read_key(path)
    assert (name, alg, len(secret)) == ("local-ddns", "hmac-sha256", 32)
    assert "generating session key for dynamic DNS" in k.log()
    assert base64.b64encode(secret).decode() not in k.log()
    q = dns.message.make_query("www.example.test", "A")
    q.use_tsig(dns.tsig.Key(name, secret, algorithm="hmac-sha256."))
    r = dns.query.udp(q, MAIN, port=k.port, timeout=5)  # raises unless the TSIG verifies
    assert r.rcode() == dns.rcode.NOERROR and r.had_tsig
    # Nothing but the key file is left in its directory.
    assert os.listdir(path.parent) == ["session.key"]


def test_each_algorithm_gets_a_full_size_secret_and_reload_keeps_or_replaces(daemon, tmp_path):
    path = tmp_path / "session.key"
    k = daemon(options(path, "hmac-md5", "ddns-key"))
    seen = set()
    for alg in ["hmac-md5", "hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384",
                "hmac-sha512", "hmac-sha256-128", "HMAC-SHA512-256", "hmac-sha1-80"]:
        k.write_conf(ZONES, options(path, alg, "ddns-key"))
        k.reload()
        name, written, secret = read_key(path)
        assert (name, written) == ("ddns-key", alg)  # the text as configured
        assert len(secret) == FULL_BYTES[split_alg(alg)[0]], alg
        assert secret not in seen
        seen.add(secret)
        reply, sent = ask_signed(k.port, name, alg, secret)
        assert (reply.rcode, reply.error) == (0, 0), alg
        assert reply.verify(secret, sent)
        # The same settings again: the same key and file.
        before = path.read_bytes()
        k.reload()
        assert path.read_bytes() == before


def test_planted_link_is_replaced_not_followed(daemon, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    os.chmod(victim, 0o644)
    path = tmp_path / "session.key"
    os.symlink(victim, path)
    daemon(options(path))
    assert victim.read_text() == "precious\n"
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o644
    assert not os.path.islink(path)
    read_key(path)


def test_none_removes_the_key_and_its_file(daemon, tmp_path):
    path = tmp_path / "session.key"
    k = daemon(options(path))
    name, _, secret = read_key(path)
    k.write_conf(ZONES, options("none"))
    k.reload()
    assert not path.exists()
    reply, _ = ask_signed(k.port, name, "hmac-sha256", secret)
    assert (reply.rcode, reply.error) == (NOTAUTH, BADKEY)


def test_bad_algorithm_at_reload_keeps_the_key(daemon, tmp_path):
    path = tmp_path / "session.key"
    k = daemon(options(path))
    before = path.read_bytes()
    k.write_conf(ZONES, options(path, "hmac-sha256-8"))
    k.proc.signal(__import__("signal").SIGHUP)
    k.proc.wait_for(lambda: "truncation must be from 128 to 256 bits" in k.log(), 30,
                    what="refused the cut")
    assert path.read_bytes() == before
    _, _, secret = read_key(path)
    reply, _ = ask_signed(k.port, "local-ddns", "hmac-sha256", secret)
    assert (reply.rcode, reply.error) == (0, 0)


def test_shutdown_removes_the_file(tmp_path):
    path = tmp_path / "session.key"
    d = tmp_path / "server"
    d.mkdir()
    (d / "example.test.db").write_text(ZONE)
    k = Kestrel(d, ZONES, options=options(path), listen6=False)
    assert path.exists()
    assert k.stop() == 0
    sanitizer_clean(k.log())
    assert not path.exists()


def test_full_disk_leaves_the_daemon_running_without_a_key(tmp_path):
    """The key directory is a 4 KB file system, filled before the start
    (a mount namespace of the test's own)."""
    if shutil.which("unshare") is None:
        pytest.fail("unshare (util-linux) is missing")
    keydir = tmp_path / "full"
    keydir.mkdir()
    d = tmp_path / "server"
    d.mkdir()
    (d / "example.test.db").write_text(ZONE)
    port = free_port()
    conf = d / "kestrel.conf"
    conf.write_text("options {\n"
                    f'  directory "{d}";\n  pid-file none;\n'
                    f"  listen-on {{ {MAIN}; }};\n  listen-on-v6 {{ none; }};\n"
                    f"  recursion no;\n{options(keydir / 'session.key')}}};\n" + ZONES)
    script = (f"mount -t tmpfs -o size=4k tmpfs {keydir} && "
              f"head -c 4096 /dev/zero > {keydir}/fill && "
              f"exec {binary('kestrel')} -g -n 2 -p {port} -c {conf}")
    p = Program(["unshare", "-m", "sh", "-c", script], d)
    try:
        p.wait_for(lambda: re.search(r" running$", p.stderr(), re.M) is not None, 30,
                   what="running")
        log = p.stderr()
        assert "failed to generate session key for dynamic DNS" in log, log
        r = dns.query.udp(dns.message.make_query("www.example.test", "A"), MAIN, port=port,
                          timeout=5)
        assert r.rcode() == dns.rcode.NOERROR
        # The mount is the daemon's own: its contents are looked at
        # through the daemon's root.
        left = sorted(os.listdir(f"/proc/{p.pid}/root{keydir}"))
        assert left == ["fill"], left
    finally:
        assert p.stop() == 0
    sanitizer_clean(p.stderr_path.read_text(errors="replace"))
