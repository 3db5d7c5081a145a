"""The command line: refused options and their texts, the usage text, the
exit statuses, the port and time limits, local-only mode with the session
key, and reading from a terminal."""
import subprocess

import dns.message
import dns.name
import dns.opcode
import pytest

from conftest import Capture, tool
from terminal import Terminal
from testkeys import KEYS

USAGE = ("usage: amend [-dD] [-L level] [-l][-g | -o | -y keyname:secret | -k keyfile] "
         "[-v] [filename]\n")
CAP = "127.0.0.50"
SESSION = "/usr/local/var/run/kestrel/session.key"


@pytest.fixture
def cap(capture):
    capture.clear()
    return capture


REFUSED = [
    (["-h"], "{exe}: invalid argument -h\n" + USAGE),
    (["-?"], USAGE),
    (["-x"], "{exe}: invalid argument -x\n" + USAGE),
    (["-p"], "{exe}: invalid argument -p\n" + USAGE),  # its argument is missing
    (["-g"], "{exe}: cannot specify -g\tor -o, program not linked with GSS API Library\n"),
    (["-d", "-o"], "{exe}: cannot specify -g\tor -o, program not linked with GSS API Library\n"),
    (["-k", "kfile", "-y", "a:YWJj"], "{exe}: cannot specify both -k and -y\n"),
    (["-p", "65536"], "bad port number '65536'\n"),
    (["-t", "soon"], "bad timeout 'soon'\n"),
    (["-u", "-1"], "bad udp timeout '-1'\n"),
    (["-r", "x"], "bad udp retries 'x'\n"),
    (["-L", "deep"], "bad library debug value 'deep'\n"),
    (["no-such-file"], "could not open 'no-such-file': file not found\n"),
]


@pytest.mark.parametrize("args, text", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_refused_command_lines(amend, args, text):
    r = amend(*args, input="")
    exe = r.args[r.args.index("--") + 1]
    assert r.returncode == 1
    assert r.stderr == text.format(exe=exe)
    assert r.stdout == ""


def test_gss_refused_after_every_option_is_read(amend):
    r = amend("-g", "-p", "bad", input="")
    assert r.returncode == 1
    assert r.stderr == "bad port number 'bad'\n"


def test_exit_statuses(cap, ns, amend):
    ns.set_resolv(f"nameserver {CAP}\n")
    ns.set_hosts(f"{CAP} ns.example\n")
    ok = "zone example.\nadd a.example. 300 A 192.0.2.1\nsend\n"
    assert amend(input=ok).returncode == 0
    failed = ok + "zone nothere.example.\nadd a.nothere.example. 300 A 192.0.2.1\nsend\n"
    r = amend(input=failed)
    assert r.returncode == 2, r.stderr
    r = amend(input=ok + "bogus\n")
    assert r.returncode == 1
    assert r.stderr == "incorrect section name: bogus\nsyntax error\n"


LOST = {
    "show": "show\nsend\n",
    "answer": "send\nanswer\n",
    "-D": "send\n",
}


@pytest.mark.parametrize("what", LOST)
def test_output_that_cannot_be_written_fails(cap, ns, what):
    # The update went, but the text asked for is lost: status 1, not 0.
    lines = f"server {CAP}\nzone example.\nadd w.example. 300 A 192.0.2.1\n" + LOST[what]
    args = ["-D"] if what == "-D" else []
    with open("/dev/full", "w") as full:
        r = subprocess.run(ns.argv([tool("amend"), *args]), input=lines, stdout=full,
                           stderr=subprocess.PIPE, text=True, timeout=120)
    assert r.returncode == 1, r.stderr
    assert r.stderr.endswith("amend: write error\n")
    assert len(cap.updates()) == 1


def test_file_operand_and_dash(cap, amend, tmp_path):
    f = tmp_path / "commands"
    f.write_text(f"server {CAP}\nzone example.\nadd f.example. 300 A 192.0.2.1\nsend\n")
    assert amend(str(f)).returncode == 0
    assert amend("-", input=f.read_text()).returncode == 0
    assert len(cap.updates()) == 2


def test_no_limits_with_zero(cap, amend):
    r = amend("-t", "0", "-u", "0",
              input=f"server {CAP}\nzone example.\nadd z.example. 300 A 192.0.2.1\nsend\n")
    assert r.returncode == 0, r.stderr
    assert len(cap.updates()) == 1


def test_other_port_for_every_server(ns, tmp_path, amend):
    """-p: the resolver file's servers, the discovered master and "server"
    without a port all use it."""
    c = Capture(ns, tmp_path, "127.0.0.51", port=5300)
    try:
        ns.set_resolv("nameserver 127.0.0.51\n")
        ns.set_hosts("127.0.0.51 ns.example\n")
        r = amend("-p", "5300", input="add p.example. 300 A 192.0.2.1\nsend\n"
                  "server 127.0.0.51\nadd q.example. 300 A 192.0.2.1\nsend\n")
        assert r.returncode == 0, r.stderr
        assert [u.update[0].name.to_text() for u in c.updates()] == ["p.example.", "q.example."]
    finally:
        c.stop()


def session_key(path, name="local-ddns", alg="hmac-sha256"):
    path.write_text(f'key "{name}" {{\n\talgorithm {alg};\n\tsecret "{KEYS["sha256key."][1]}";\n}};\n')


def test_local_only_needs_the_session_key(local_root, amend):
    key = local_root / "var/run/kestrel/session.key"
    if key.exists():
        key.unlink()
    r = amend("-l", input="")
    assert r.returncode == 1
    assert r.stderr.startswith(f"can't read key from {SESSION}: file not found\n")


def test_local_only_signs_with_the_session_key(ns, tmp_path, local_root, amend):
    session_key(local_root / "var/run/kestrel/session.key", name="sha256key")
    c = Capture(ns, tmp_path, "127.0.0.1")
    try:
        r = amend("-l", input="zone example.\nadd l.example. 300 A 192.0.2.1\nsend\n")
        assert r.returncode == 0, r.stderr
        (u,) = c.updates()
        assert u.keyname == dns.name.from_text("sha256key.")
        # The server cannot be changed in local-only mode.
        r = amend("-l", input="server 127.0.0.2\n")
        assert r.returncode == 1
        assert r.stderr == "cannot reset server in localhost-only mode\nsyntax error\n"
    finally:
        c.stop()


@pytest.mark.parametrize("how", ["-k", "-y"])
def test_local_only_with_a_key_of_its_own(ns, tmp_path, local_root, amend, how):
    """-l -k reads the file as a key clause; -l -y takes the -y key."""
    (local_root / "var/run/kestrel/session.key").unlink(missing_ok=True)
    clause = tmp_path / "clause.key"
    session_key(clause, name="sha256key")
    c = Capture(ns, tmp_path, "127.0.0.1")
    try:
        args = ["-k", str(clause)] if how == "-k" else [
            "-y", f"hmac-sha512:sha512key.:{KEYS['sha512key.'][1]}"]
        r = amend("-l", *args, input="zone example.\nadd l.example. 300 A 192.0.2.1\nsend\n")
        assert r.returncode == 0, r.stderr
        (u,) = c.updates()
        assert u.keyname == dns.name.from_text("sha256key." if how == "-k" else "sha512key.")
    finally:
        c.stop()


def test_terminal_prompts_and_survives_bad_commands(cap, ns):
    t = Terminal(ns, [tool("amend")])
    t.expect("> ")
    t.send("bogus")
    t.expect("> ")
    t.send(f"server {CAP}")
    t.send("zone example.")
    t.send("add t.example. 300 A 192.0.2.1")
    t.send("add t.example. 300 CH TXT x")  # class mismatch: the update is unchanged
    t.send("send")
    t.send("quit")
    rc, err = t.close()
    assert rc == 0
    assert "incorrect section name: bogus\n" in err
    assert "class mismatch: CH\n" in err
    (u,) = cap.updates()
    assert [r.name.to_text() for r in u.update] == ["t.example."]


def test_dash_with_a_terminal_does_not_prompt(ns):
    t = Terminal(ns, [tool("amend"), "-"])
    t.send("bogus")
    rc, err = t.close()
    assert rc == 1
    assert err == "incorrect section name: bogus\nsyntax error\n"
    assert b"> " not in t.seen
