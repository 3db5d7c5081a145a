"""Running the key tools and reading the key files they write.

The files are read with our own small parser for the timing lines and
with dnspython for the DNSKEY/KEY record, so a test compares what the
files hold, not what the tool says it wrote.
"""
import calendar
import re
import subprocess
import time
from pathlib import Path

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.DNSKEY

from conftest import binary

TIME_FIELDS = ("Created", "Publish", "Activate", "Revoke", "Inactive", "Delete")


def run(tool, *args, cwd, input=None, timeout=120, env=None):
    return subprocess.run([binary(tool), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, input=input, timeout=timeout, env=env,
                          stdin=None if input is not None else subprocess.DEVNULL)


def ok(tool, *args, cwd, input=None, env=None):
    r = run(tool, *args, cwd=cwd, input=input, env=env)
    assert r.returncode == 0, r.stderr
    return r


def epoch(text):
    """YYYYMMDDHHMMSS (UTC) as seconds since the epoch."""
    return calendar.timegm(time.strptime(text, "%Y%m%d%H%M%S"))


def private_fields(path):
    fields = {}
    for line in Path(path).read_text().splitlines():
        if ":" in line:
            tag, value = line.split(":", 1)
            fields[tag.strip()] = value.strip()
    return fields


def times(base):
    """The timing metadata of a pair, from its .private file."""
    fields = private_fields(str(base) + ".private")
    return {t: epoch(fields[t]) for t in TIME_FIELDS if t in fields}


class Record:
    def __init__(self, owner, ttl, rdclass, rdtype, rdata):
        self.owner, self.ttl, self.rdclass, self.rdtype, self.rdata = \
            owner, ttl, rdclass, rdtype, rdata

    def key_id(self):
        return dns.dnssec.key_id(self.rdata)


def record(path):
    """The one DNSKEY or KEY record of a .key file (comments skipped)."""
    # (Base64 holds no ";": whatever follows one is a comment.)
    lines = [line.split(";", 1)[0] for line in Path(path).read_text().splitlines()]
    lines = [line for line in lines if line.strip()]
    assert len(lines) == 1, lines
    words = lines[0].split()
    owner = dns.name.from_text(words[0])
    i, ttl, rdclass = 1, None, dns.rdataclass.IN
    while words[i].upper() not in ("DNSKEY", "KEY"):
        if words[i].isdigit():
            ttl = int(words[i])
        else:
            rdclass = dns.rdataclass.from_text(words[i])
        i += 1
    rdtype = dns.rdatatype.from_text(words[i])
    # KEY has the DNSKEY layout (dnspython reads KEY only in generic form).
    fields = words[i + 1:]
    if len(fields) == 3:  # a null key: no key data
        rdata = dns.rdtypes.ANY.DNSKEY.DNSKEY(rdclass, dns.rdatatype.DNSKEY,
                                              *map(int, fields), b"")
    else:
        rdata = dns.rdata.from_text(rdclass, dns.rdatatype.DNSKEY, " ".join(fields))
    return Record(owner, ttl, rdclass, rdtype, rdata)


def base_name(stdout):
    name = stdout.strip()
    assert re.fullmatch(r"K[^/]+\+\d{3}\+\d{5}", name), stdout
    return name


SIGNZONE = """$TTL 300
example. IN SOA ns.example. hostmaster.example. 1 3600 600 86400 300
example. IN NS ns.example.
ns.example. IN A 192.0.2.1
www.example. IN A 192.0.2.2
*.wild.example. IN TXT "wildcard"
sub.example. IN NS ns.sub.example.
ns.sub.example. IN A 192.0.2.3
"""


def sign_and_verify(cwd, *keys):
    """Signs SIGNZONE with ldns-signzone and the key pairs, checks that each
    key made signatures and that ldns-verify-zone accepts the result."""
    (Path(cwd) / "zone").write_text(SIGNZONE)
    r = subprocess.run(["ldns-signzone", "-o", "example.", "zone", *keys], cwd=cwd,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    signed = (Path(cwd) / "zone.signed").read_text()
    used = {int(m.group(1)) for m in re.finditer(
        r"RRSIG\s+\S+\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+(\d+)\s", signed)}
    assert used == {int(k[-5:]) for k in keys}
    v = subprocess.run(["ldns-verify-zone", "zone.signed"], cwd=cwd, capture_output=True,
                       text=True, timeout=120)
    assert v.returncode == 0, v.stdout + v.stderr


def keymgr_list(cwd, *keys):
    """The pairs imported into a fresh keymgr database, as keymgr lists
    them: {tag: {"ksk": bool, "publish": t, ...}}."""
    kasp = Path(cwd) / "kasp"
    kasp.mkdir(exist_ok=True)
    for k in keys:
        r = subprocess.run(["keymgr", "-D", str(kasp), "example.", "import-bind", k], cwd=cwd,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(["keymgr", "-D", str(kasp), "example.", "list", "-e"], cwd=cwd,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    listed = {}
    for line in r.stdout.splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if "tag" in fields:
            listed[int(fields["tag"])] = {
                "ksk": fields["ksk"] == "yes",
                **{k: int(fields[k]) for k in ("publish", "active", "revoke", "retire", "remove")}}
    return listed
