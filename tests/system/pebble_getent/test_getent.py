"""The service's search order against the C library's: for each ndots and
search list, `getent ahostsv4` and the lightweight resolver service settle
on the same candidate name (each candidate has an address of its own).
Runs in a private mount and network namespace (needs root), where the
daemon is on 127.0.0.1:53 and the resolver file is the test's."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import binary, free_port

HERE = Path(__file__).resolve().parent

# Every candidate the cases can reach, each with its own address.
NAMES = {
    "host.d2.test": "192.0.2.2",
    "www.d1.test": "192.0.2.11",
    "www.d2.test": "192.0.2.12",
    "host.sub.d1.test": "192.0.2.21",
    "host.sub": "192.0.2.22",
    "a.b.c": "192.0.2.31",
    "a.b.c.d2.test": "192.0.2.32",
}

DOMAINS = "d1.test d2.test"
ASKED = ["host", "www", "host.sub", "a.b.c", "nowhere", "www.d2.test."]
SETTINGS = [(1, DOMAINS), (2, DOMAINS), (3, DOMAINS), (0, DOMAINS), (1, "d2.test")]


def root_zone():
    lines = ["$TTL 300", ". SOA ns.root. hostmaster.root. 1 3600 900 604800 300",
             ". NS ns.root.", "ns.root. A 127.0.0.1"]
    lines += [f"{name}. A {addr}" for name, addr in NAMES.items()]
    return "\n".join(lines) + "\n"


def test_search_order_matches_the_c_library(tmp_path):
    if os.geteuid() != 0:
        pytest.fail("the search-order test makes a mount and network namespace and needs root")
    for tool in ("unshare", "getent", "ip", "mount"):
        assert shutil.which(tool), f"{tool} is missing"
    kestrel = binary("kestrel")
    (tmp_path / "run").mkdir()
    (tmp_path / "root.db").write_text(root_zone())
    (tmp_path / "resolv.conf").write_text("nameserver 127.0.0.1\noptions attempts:2 timeout:2\n")
    (tmp_path / "nsswitch.conf").write_text("hosts: dns\n")
    (tmp_path / "hosts").write_text("127.0.0.1 localhost\n")
    cases, statements = [], []
    for i, (ndots, domains) in enumerate(SETTINGS):
        port = free_port()
        search = " ".join(f'"{d}";' for d in domains.split())
        statements.append(f"pebble {{ listen-on {{ 127.0.0.1 port {port}; }}; "
                          f"search {{ {search} }}; ndots {ndots}; }};\n")
        cases += [{"ndots": ndots, "domains": domains, "name": n, "port": port} for n in ASKED]
    (tmp_path / "k.conf").write_text(
        "options {\n"
        f'  directory "{tmp_path}";\n'
        f'  pid-file "{tmp_path}/run/kestrel.pid";\n'
        "  listen-on { 127.0.0.1; };\n  listen-on-v6 { none; };\n  recursion no;\n};\n"
        'zone "." { type master; file "root.db"; };\n' + "".join(statements))
    r = subprocess.run(["unshare", "--mount", "--net", "/usr/bin/python3", str(HERE / "inside.py"),
                        kestrel, str(tmp_path), json.dumps(cases)],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-4000:] + (tmp_path / "kestrel.stderr").read_text(
        errors="replace")[-4000:]
    out = json.loads(r.stdout)
    assert out["status"] == 0
    by_addr = {addr: name for name, addr in NAMES.items()}
    for key, want in out["getent"].items():
        got = out["service"][key]
        assert got["addrs"] == want, key
        if want:
            assert got["result"] == 0 and got["realname"] == by_addr[want[0]], key
        else:
            assert got["result"] == 3, key
    # The cases do tell the orders apart.
    answers = {k: tuple(v) for k, v in out["getent"].items()}
    assert answers["1 d1.test d2.test host.sub"] != answers["2 d1.test d2.test host.sub"]
    assert answers["2 d1.test d2.test a.b.c"] != answers["3 d1.test d2.test a.b.c"]
    stderr = (tmp_path / "kestrel.stderr").read_text(errors="replace")
    for bad in ("AddressSanitizer", "LeakSanitizer", "runtime error"):
        assert bad not in stderr, stderr[-4000:]
