"""Fixtures of the DNS64 and AAAA-filter tests: the recursion tests'
hierarchy in its own network namespace, a zone of names with and without
A and AAAA records on a knotd of its own (six.lab., delegated from
lab.), and kestrel, Unbound and knot-resolver over it."""
import subprocess
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent

rec = _load("recursion_conftest", HERE.parent / "recursion" / "conftest.py")

netns = rec.netns
hierarchy = rec.hierarchy

SIX = "127.0.8.2"
PREFIX = "64:ff9b::/96"


@pytest.fixture(scope="module")
def six(hierarchy, tmp_path_factory):
    # Its zone file lies with the hierarchy's, whose lab. delegates to it.
    s = rec.Knotd(tmp_path_factory.mktemp("six"), [SIX], {"six.lab.": "six.lab.zone"})
    yield s
    s.stop()


@pytest.fixture(scope="module")
def kestrel(six, hierarchy, tmp_path_factory):
    k = rec.Kestrel(tmp_path_factory.mktemp("kestrel"), hierarchy.hint,
                    extra_options=f"  dns64 {PREFIX} {{ }};\n", threads=2)
    yield k
    k.stop()


V6 = "::1"
FILTERED = rec.CLIENT      # an IPv4 client the filter-aaaa ACL names
UNFILTERED = "127.0.0.11"  # one it does not (still allowed to recurse)


@pytest.fixture(scope="module")
def kestrel_filter(six, hierarchy, tmp_path_factory):
    """AAAA filtering for IPv4 clients, on another loopback address (the
    interface scan finds it on lo) and on ::1.  The ACL names ::1 too: a
    native IPv6 client is never filtered, whatever the ACL says."""
    subprocess.run(["ip", "addr", "add", "127.0.0.2/32", "dev", "lo"], check=True, timeout=30)
    k = rec.Kestrel(tmp_path_factory.mktemp("kfilter"), hierarchy.hint,
                    extra_options="  filter-aaaa-on-v4 yes;\n"
                                  f"  filter-aaaa {{ {FILTERED}; {V6}; }};\n"
                                  "  match-mapped-addresses yes;\n",
                    threads=2, addr="127.0.0.2", addr6=V6)
    yield k
    k.stop()


@pytest.fixture(scope="module")
def unbound(six, hierarchy, tmp_path_factory):
    u = rec.Unbound(tmp_path_factory.mktemp("unbound"), hierarchy.hint,
                    extra='  module-config: "dns64 iterator"\n'
                          f"  dns64-prefix: {PREFIX}\n")
    yield u
    u.stop()


@pytest.fixture(scope="module")
def kresd(six, hierarchy, tmp_path_factory):
    k = rec.Kresd(tmp_path_factory.mktemp("kresd"),
                  extra="modules.load('dns64')\n"
                        "dns64.config('64:ff9b::')\n"
                        f"policy.add(policy.suffix(policy.STUB('{SIX}'),"
                        " {todname('six.lab.')}))\n")
    yield k
    k.stop()
