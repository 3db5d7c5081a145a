"""kctl-confgen and gannet: output texts, key files, and that what they
print is accepted by the grammars and by kestrel-checkconf."""
import base64
import os
import re
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import binary


def run(name, *args, cwd=None):
    return subprocess.run([binary(name)] + list(args), capture_output=True, text=True,
                          timeout=60, cwd=cwd)


def checkconf(path, cwd):
    return subprocess.run([binary("kestrel-checkconf"), str(path)], capture_output=True,
                          text=True, timeout=60, cwd=cwd)


KCTL_TEMPLATE = re.compile(
    r'# Start of kctl\.conf\n'
    r'key "(?P<name>[^"]*)" \{\n\talgorithm hmac-md5;\n\tsecret "(?P<secret>[^"]*)";\n\};\n'
    r'\n'
    r'options \{\n\tdefault-key "(?P=name)";\n\tdefault-server (?P<server>\S+);\n'
    r'\tdefault-port (?P<port>\d+);\n\};\n'
    r'# End of kctl\.conf\n'
    r'\n'
    r'# Use with the following in kestrel\.conf, adjusting the allow list as needed:\n'
    r'# key "(?P=name)" \{\n# \talgorithm hmac-md5;\n# \tsecret "(?P=secret)";\n# \};\n'
    r'# \n'
    r'# controls \{\n# \tinet (?P=server) port (?P=port)\n'
    r'# \t\tallow \{ (?P=server); \} keys \{ "(?P=name)"; \};\n# \};\n'
    r'# End of kestrel\.conf\n\Z')


def kctl_parts(out):
    m = KCTL_TEMPLATE.match(out)
    assert m, out
    return m


def test_kctl_confgen_defaults(tmp_path):
    r = run("kctl-confgen")
    assert r.returncode == 0, r.stderr
    m = kctl_parts(r.stdout)
    assert m["name"] == "kctl-key" and m["server"] == "127.0.0.1" and m["port"] == "953"
    assert len(m["secret"]) == 24 and len(base64.b64decode(m["secret"])) == 16
    assert r.stderr == ""
    # Two runs give different secrets.
    assert kctl_parts(run("kctl-confgen").stdout)["secret"] != m["secret"]


def test_kctl_confgen_output_is_accepted(tmp_path):
    out = run("kctl-confgen", "-p", "9530", "-k", "ctl").stdout
    kctl_conf, daemon = out.split("# End of kctl.conf\n")
    # The daemon part is commented: uncomment it and check it.
    daemon_text = "\n".join(l[2:] if l.startswith("# ") else l.lstrip("#")
                            for l in daemon.splitlines()
                            if l.startswith("#") and not l.startswith("# Use")
                            and not l.startswith("# End"))
    (tmp_path / "kestrel.conf").write_text(daemon_text + "\n")
    r = checkconf("kestrel.conf", tmp_path)
    assert r.returncode == 0, daemon_text + r.stdout
    assert 'inet 127.0.0.1 port 9530' in daemon_text


def test_kctl_confgen_bits_and_refusals():
    m = kctl_parts(run("kctl-confgen", "-b", "512").stdout)
    assert len(m["secret"]) == 88
    m = kctl_parts(run("kctl-confgen", "-b", "1").stdout)
    assert len(base64.b64decode(m["secret"])) == 1
    r = run("kctl-confgen", "-b", "513")
    assert r.returncode == 1
    assert r.stderr == "kctl-confgen: keysize 513 out of range (must be 1-512)\n\n"
    assert r.stdout == ""
    for bad in ("12x", "-5"):
        r = run("kctl-confgen", "-b", bad)
        assert r.returncode == 1
        assert r.stderr == "kctl-confgen: -b requires a non-negative number\n"
    r = run("kctl-confgen", "-b", "0")
    assert r.returncode == 1 and "out of range" in r.stderr


def test_kctl_confgen_server_and_port():
    r = run("kctl-confgen", "-s", "host.example")
    assert r.returncode == 1
    assert r.stderr == "kctl-confgen: -s should be an IPv4 or IPv6 address\n"
    m = kctl_parts(run("kctl-confgen", "-s", "::1", "-p", "0").stdout)
    assert m["server"] == "::1" and m["port"] == "0"
    for bad in ("65536", "-1", "5x"):
        r = run("kctl-confgen", "-p", bad)
        assert r.returncode == 1
        assert r.stderr == f"kctl-confgen: port '{bad}' out of range\n"


def test_kctl_confgen_key_name_and_ignored_options(tmp_path):
    m = kctl_parts(run("kctl-confgen", "-y", "other").stdout)
    assert m["name"] == "other"
    # -c, -t and -u change nothing without -a, and write nothing.
    r = run("kctl-confgen", "-c", str(tmp_path / "k.key"), "-t", str(tmp_path), "-u", "nobody")
    kctl_parts(r.stdout)
    assert list(tmp_path.iterdir()) == []


def key_clause(text):
    m = re.fullmatch(r'key "(?P<name>[^"]*)" \{\n\talgorithm (?P<alg>\S+);\n'
                     r'\tsecret "(?P<secret>[A-Za-z0-9+/=]*)";\n\};\n', text)
    assert m, text
    return m


def test_kctl_confgen_a_writes_private_key_files(tmp_path):
    key = tmp_path / "kctl.key"
    r = run("kctl-confgen", "-a", "-c", str(key), "-k", "ctl")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert r.stderr == f'wrote key file "{key}"\n'
    m = key_clause(key.read_text())
    assert m["name"] == "ctl" and m["alg"] == "hmac-md5"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert [p.name for p in tmp_path.iterdir()] == ["kctl.key"]  # no temporary left
    # The key file is what the daemon's configuration accepts.
    (tmp_path / "kestrel.conf").write_text(
        key.read_text() + 'controls {\n\tinet 127.0.0.1 allow { localhost; } keys { "ctl"; };\n};\n')
    assert checkconf("kestrel.conf", tmp_path).returncode == 0


def test_kctl_confgen_a_with_chroot(tmp_path):
    root = tmp_path / "root"
    (root / "etc").mkdir(parents=True)
    (tmp_path / "etc").mkdir()
    # Relative key file: a "/" goes between the directory and the name.
    r = run("kctl-confgen", "-a", "-c", "etc/rel.key", "-t", str(root), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "etc" / "rel.key").read_text() == (root / "etc" / "rel.key").read_text()
    assert r.stderr.splitlines()[-1] == f'wrote key file "{root}/etc/rel.key"'
    # Absolute key file: the directory is put directly before it.
    abs_key = tmp_path / "abs.key"
    (Path(str(root) + str(tmp_path))).mkdir(parents=True)
    r = run("kctl-confgen", "-a", "-c", str(abs_key), "-t", str(root))
    assert r.returncode == 0, r.stderr
    copy = Path(str(root) + str(abs_key))
    assert r.stderr == f'wrote key file "{abs_key}"\nwrote key file "{copy}"\n'
    assert abs_key.read_text() == copy.read_text()
    assert stat.S_IMODE(copy.stat().st_mode) == 0o600


def test_kctl_confgen_refuses_to_follow_a_symlink(tmp_path):
    target = tmp_path / "target"
    target.write_text("keep\n")
    link = tmp_path / "kctl.key"
    link.symlink_to(target)
    r = run("kctl-confgen", "-a", "-c", str(link))
    assert r.returncode == 0, r.stderr
    # The link is replaced by a new file; its target is never written.
    assert target.read_text() == "keep\n"
    assert not link.is_symlink()
    assert stat.S_IMODE(link.stat().st_mode) == 0o600
    key_clause(link.read_text())


def test_kctl_confgen_unknown_user(tmp_path):
    key = tmp_path / "u.key"
    r = run("kctl-confgen", "-a", "-c", str(key), "-u", "no-such-user-kestrel")
    assert r.returncode == 1
    assert r.stderr == "kctl-confgen: unable to set file owner\n\n"
    assert not key.exists()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="owner change needs root")
def test_kctl_confgen_owner_only_of_the_chroot_copy(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    r = run("kctl-confgen", "-a", "-c", "k.key", "-t", str(root), "-u", "nobody", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    import pwd
    nobody = pwd.getpwnam("nobody").pw_uid
    assert (tmp_path / "k.key").stat().st_uid == os.geteuid()
    assert (root / "k.key").stat().st_uid == nobody


KCTL_USAGE_HEAD = ("Usage:\n kctl-confgen [-a] [-b bits] [-c keyfile] [-k keyname] [-p port] "
                   "[-r randomfile] [-s addr] [-t chrootdir] [-u user]\n")


@pytest.mark.parametrize("args,status,prefix", [
    (["-h"], 0, ""), (["-?"], 0, ""), (["operand"], 1, ""),
    (["-x"], 1, "kctl-confgen: invalid argument -x\n"),
])
def test_kctl_confgen_usage(args, status, prefix):
    r = run("kctl-confgen", *args)
    assert r.returncode == status
    assert r.stderr.startswith(prefix + KCTL_USAGE_HEAD)
    assert "(/usr/local/etc/kctl.key)" in r.stderr and "default 128;" in r.stderr
    assert r.stdout == ""


def test_kctl_confgen_random_file_and_verbose(tmp_path):
    rnd = tmp_path / "random"
    rnd.write_bytes(os.urandom(1024))
    r = run("kctl-confgen", "-V", "-r", str(rnd))
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [
        "create memory context", "create entropy context", "start entropy source",
        "initialize dst library", "generate key", "dump key to buffer",
        "bsse64 encode secret"]
    r = run("kctl-confgen", "-r", str(tmp_path / "missing"))
    assert r.returncode == 1
    assert r.stderr.startswith("kctl-confgen: start entropy source: ")


# ---------------------------------------------------------------- gannet

def gannet_split(out):
    m = re.search(r'key "[^"]*" \{\n\talgorithm \S+;\n\tsecret "[^"]*";\n\};\n', out)
    assert m, out
    return out[:m.start()], key_clause(m.group(0)), out[m.end():]


HEAD = ("# To activate this key, place the following in kestrel.conf, and\n"
        "# in a separate keyfile on the system or systems from which amend\n"
        "# will be run:\n")
TAIL = ("\n# After the keyfile has been placed, the following command will\n"
        "# execute amend using this key:\namend -k <keyfile>\n")


def test_gannet_defaults():
    r = run("gannet")
    assert r.returncode == 0, r.stderr
    head, key, rest = gannet_split(r.stdout)
    assert head == HEAD
    assert key["name"] == "ddns-key" and key["alg"] == "hmac-sha256"
    assert len(key["secret"]) == 44
    assert rest == (
        "\n# Then, in the \"zone\" statement for each zone you wish to dynamically\n"
        "# update, place an \"update-policy\" statement granting update permission\n"
        "# to this key.  For example, the following statement grants this key\n"
        "# permission to update any name within the zone:\n"
        "update-policy {\n\tgrant ddns-key zonesub ANY;\n};\n" + TAIL)


def test_gannet_zone_and_name():
    _, key, rest = gannet_split(run("gannet", "-z", "example.com").stdout)
    assert key["name"] == "ddns-key.example.com"
    assert rest.startswith('\n# Then, in the "zone" definition statement for "example.com",\n')
    assert "\t  grant ddns-key.example.com zonesub ANY;\n" in rest
    _, key, rest = gannet_split(run("gannet", "-s", "host.example.com").stdout)
    assert key["name"] == "ddns-key.host.example.com"
    assert "\t  grant ddns-key.host.example.com name host.example.com ANY;\n" in rest
    _, key, rest = gannet_split(run("gannet", "-k", "mine", "-z", "example.com").stdout)
    assert key["name"] == "mine"
    assert '"example.com"' in rest and "grant mine zonesub ANY" in rest


@pytest.mark.parametrize("alg,length", [
    ("hmac-md5", 24), ("hmac-sha1", 28), ("hmac-sha224", 40), ("hmac-sha256", 44),
    ("hmac-sha384", 64), ("hmac-sha512", 88)])
def test_gannet_algorithms_quiet(alg, length):
    r = run("gannet", "-q", "-a", alg)
    assert r.returncode == 0
    key = key_clause(r.stdout)
    assert key["alg"] == alg and len(key["secret"]) == length


def test_gannet_refusals():
    r = run("gannet", "-a", "HMAC-SHA256")
    assert r.returncode == 1
    assert r.stderr == "gannet: Unsupported algorithm 'HMAC-SHA256'\n"
    assert r.stdout == ""
    for args in (["-s", "a.example", "-z", "example"], ["operand"]):
        r = run("gannet", *args)
        assert r.returncode == 1
        assert r.stderr.startswith("Usage:\n gannet [-a alg]")
        assert r.stdout == ""
    r = run("gannet", "-h")
    assert r.returncode == 0 and r.stderr.startswith("Usage:\n")
    r = run("gannet", "-x")
    assert r.returncode == 1 and r.stderr.startswith("gannet: invalid argument -x\nUsage:\n")


def test_gannet_output_is_accepted(tmp_path):
    _, key, rest = gannet_split(run("gannet", "-z", "example").stdout)
    policy = re.search(r"update-policy \{.*?\};\n", rest, re.S).group(0)
    (tmp_path / "z.db").write_text("")
    (tmp_path / "kestrel.conf").write_text(
        key.group(0) + 'zone "example" {\n\ttype master;\n\tfile "z.db";\n' + policy + "};\n")
    r = checkconf("kestrel.conf", tmp_path)
    assert r.returncode == 0, (tmp_path / "kestrel.conf").read_text() + r.stdout
    # The key clause alone is a session or control key file.
    (tmp_path / "key.conf").write_text(key.group(0))
    assert checkconf("key.conf", tmp_path).returncode == 0


@pytest.mark.parametrize("name,args", [("kctl-confgen", []), ("gannet", ["-k", "k"]),
                                       ("gannet", ["-q"])])
def test_a_template_that_cannot_be_written_fails(name, args):
    # `kctl-confgen > kctl.conf` on a full disk must not leave a script
    # believing it has its key.
    with open("/dev/full", "w") as full:
        r = subprocess.run([binary(name), *args], stdout=full, stderr=subprocess.PIPE,
                           text=True, timeout=60)
    assert (r.returncode, r.stderr) == (1, f"{name}: write error\n")


# Names that would end the key's string or the policy's statement and add
# statements of their own to the configuration text.
INJECTED = ['a"; }; include "/etc/passwd', "a.example; grant evil wildcard *",
            "a\nkey", "a { b }", "a\\", "a # b"]


@pytest.mark.parametrize("name", INJECTED)
@pytest.mark.parametrize("prog,option", [("kctl-confgen", "-k"), ("kctl-confgen", "-y"),
                                         ("gannet", "-k"), ("gannet", "-s"),
                                         ("gannet", "-z")])
def test_a_name_that_would_change_the_configuration_is_refused(tmp_path, prog, option, name):
    args = [option, name] + (["-a", "-c", str(tmp_path / "k.key")] if prog == "kctl-confgen"
                             else [])
    r = run(prog, *args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert "cannot go into a configuration" in r.stderr
    assert not (tmp_path / "k.key").exists()
