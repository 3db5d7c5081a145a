"""Fixtures of the response policy tests: the recursion tests' hierarchy
in its own network namespace, and over it kestrel, Unbound and
knot-resolver with the same policy zone files."""
import shutil
from pathlib import Path

import pytest

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent
POLICY = HERE / "zones"

rec = _load("recursion_conftest", HERE.parent / "recursion" / "conftest.py")

netns = rec.netns
hierarchy = rec.hierarchy

FEED = "127.0.8.1"  # the master of the policy zone that changes by transfer


def copy_policy(workdir, names):
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    for n in names:
        shutil.copy(POLICY / n, workdir / n)
    return workdir


class FeedMaster:
    """knotd serving feed.rpz. on FEED: it takes dynamic updates and tells
    kestrel of each new serial, which then transfers the difference."""

    def __init__(self, workdir, notify_to):
        self.dir = copy_policy(workdir, ["feed.rpz"])
        (self.dir / "db").mkdir(exist_ok=True)
        (self.dir / "run").mkdir(exist_ok=True)
        conf = ["server:", f"    listen: {FEED}@53", f"    rundir: {self.dir}/run",
                "    udp-workers: 1", "    tcp-workers: 1", "    background-workers: 1",
                "control:", f"    listen: {self.dir}/run/knot.sock",
                "database:", f"    storage: {self.dir}/db",
                "log:", "  - target: stderr", "    any: warning",
                "remote:", "  - id: kestrel", f"    address: {notify_to}@53", f"    via: {FEED}",
                "acl:", "  - id: local", "    address: 127.0.0.0/8",
                "    action: [transfer, update]",
                "template:", "  - id: default", f"    storage: {self.dir}",
                "    semantic-checks: off", "    zonefile-sync: -1",
                "    zonefile-load: whole", "    journal-content: changes",
                "zone:", '  - domain: "feed.rpz."', f"    file: {self.dir}/feed.rpz",
                "    notify: kestrel", "    acl: local"]
        (self.dir / "knot.conf").write_text("\n".join(conf) + "\n")
        self.proc = rec.Program(["knotd", "-c", str(self.dir / "knot.conf")], self.dir)
        self.proc.wait_for(rec.udp_answers(FEED, "ns.feed.rpz."), 60, "answering")

    def stop(self):
        return self.proc.stop()


ZONES = [("first.rpz", ""), ("second.rpz", ""), ("third.rpz", "nodata")]


@pytest.fixture(scope="module")
def feed(hierarchy, tmp_path_factory):
    f = FeedMaster(tmp_path_factory.mktemp("feed"), rec.KESTREL)
    yield f
    f.stop()


@pytest.fixture(scope="module")
def kestrel(hierarchy, feed, tmp_path_factory):
    workdir = copy_policy(tmp_path_factory.mktemp("kestrel"), [z for z, _ in ZONES])
    entries = "".join(f'zone "{z}"' + (f" policy {p}" if p else "") + "; "
                      for z, _p in ZONES for p in [_p])
    body = "".join(f'zone "{z}" {{ type master; file "{z}"; }};\n' for z, _ in ZONES)
    body += (f'zone "feed.rpz" {{ type slave; masters {{ {FEED}; }}; file "feed.rpz.bk"; '
             f"allow-notify {{ {FEED}; }}; }};\n")
    k = rec.Kestrel(workdir, hierarchy.hint,
                    extra_options=f'  response-policy {{ {entries}zone "feed.rpz"; }};\n',
                    body=body, threads=2)
    yield k
    k.stop()


@pytest.fixture(scope="module")
def unbound(hierarchy, tmp_path_factory):
    workdir = copy_policy(tmp_path_factory.mktemp("unbound"), [z for z, _ in ZONES])
    extra = '  module-config: "respip iterator"\n'
    for z, p in ZONES:
        extra += f"rpz:\n  name: {z}.\n  zonefile: {workdir / z}\n"
        if p:
            extra += f"  rpz-action-override: {p}\n"
    u = rec.Unbound(workdir, hierarchy.hint, extra=extra)
    yield u
    u.stop()


@pytest.fixture(scope="module")
def kresd(hierarchy, tmp_path_factory):
    # knot-resolver reads the first two zones, for their QNAME triggers.
    files = ["first.rpz", "second.rpz"]
    workdir = copy_policy(tmp_path_factory.mktemp("kresd"), files)
    rules = "".join(f"policy.add(policy.rpz(policy.DENY, '{workdir / f}', false))\n"
                    for f in files)
    k = rec.Kresd(workdir, extra=rules)
    yield k
    k.stop()


def policy_kestrel(hierarchy, workdir, zones, options=""):
    """kestrel with the policy zones (files of zones/) as masters, in that
    order."""
    workdir = copy_policy(workdir, zones)
    entries = "".join(f'zone "{z}"; ' for z in zones)
    body = "".join(f'zone "{z}" {{ type master; file "{z}"; }};\n' for z in zones)
    return rec.Kestrel(workdir, hierarchy.hint,
                       extra_options=f"  response-policy {{ {entries}}}{options};\n",
                       body=body, threads=2)


def policy_unbound(hierarchy, workdir, zones):
    workdir = copy_policy(workdir, zones)
    extra = '  module-config: "respip iterator"\n'
    for z in zones:
        extra += f"rpz:\n  name: {z}.\n  zonefile: {workdir / z}\n"
    return rec.Unbound(workdir, hierarchy.hint, extra=extra)


@pytest.fixture(scope="module")
def zones_kestrel(hierarchy, tmp_path_factory, request):
    """kestrel with the test module's ZONES."""
    k = policy_kestrel(hierarchy, tmp_path_factory.mktemp("kestrel"), request.module.ZONES)
    yield k
    k.stop()


@pytest.fixture(scope="module")
def zones_unbound(hierarchy, tmp_path_factory, request):
    """Unbound with the test module's ZONES."""
    u = policy_unbound(hierarchy, tmp_path_factory.mktemp("unbound"), request.module.ZONES)
    yield u
    u.stop()
