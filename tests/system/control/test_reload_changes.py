"""`kctl reload` applies every kind of configuration change, while the zones
whose statements and inherited settings did not change are kept as they are
and go on answering without a gap."""
import base64
import os
import re
import signal
import threading
import time

import dns.exception
import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsig
import dns.tsigkeyring
import pytest

from conftest import free_port
from ctlutil import Daemon, inet_channel, kctl, write_conf, zone_text

ONE = "127.0.0.1"  # the source address view "one" matches
TWO = "127.0.0.2"  # any other: view "two"


def secret():
    return base64.b64encode(os.urandom(32)).decode()


def render(state):
    """The daemon's configuration text (without options and controls) from
    the state the cases change."""
    def zones(view):
        out = ""
        for name, body in state["zones"][view].items():
            out += f'    zone "{name}" {{ {body} }};\n'
        return out
    return (state.get("logging", "") +
            f'acl "qacl" {{ {state["acl"]} }};\n'
            f'key "tk" {{ algorithm hmac-sha256; secret "{state["key"]}"; }};\n'
            f'masters "ml" {{ 127.0.0.1 port {state["masters_port"]}; }};\n'
            'view "one" {\n  match-clients { 127.0.0.1; };\n'
            f'{zones("one")}}};\n'
            'view "two" {\n  match-clients { any; };\n'
            f'  allow-transfer {{ {state["two_transfer"]} }};\n'
            f'{zones("two")}}};\n')


def master(file):
    return f'type master; file "{file}";'


def ask(d, name, source, rdtype="SOA"):
    """(rcode, SOA serial or None) of a query from source."""
    q = dns.message.make_query(name, rdtype)
    r = dns.query.udp(q, "127.0.0.1", port=d.dns_port, source=source, timeout=10)
    serial = None
    for rrset in r.answer:
        if rrset.rdtype == dns.rdatatype.SOA:
            serial = rrset[0].serial
    return r.rcode(), serial


def serves(d, name, source, serial=None):
    rcode, got = ask(d, name, source)
    return rcode == dns.rcode.NOERROR and got is not None and (serial is None or got == serial)


def refused(d, name, source):
    return ask(d, name, source)[0] == dns.rcode.REFUSED


def transfers(d, name, source, key=None):
    kw = {}
    if key is not None:
        kw = {"keyring": dns.tsigkeyring.from_text({"tk": ("hmac-sha256", key)}),
              "keyname": "tk", "keyalgorithm": dns.tsig.HMAC_SHA256}
    try:
        msgs = list(dns.query.xfr("127.0.0.1", name, port=d.dns_port, source=source,
                                  lifetime=20, **kw))
    except (dns.exception.DNSException, OSError, EOFError):
        return False
    return sum(len(rrset) for m in msgs for rrset in m.answer) > 2


def eventually(check, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return True
        except (dns.exception.DNSException, OSError):
            pass
        time.sleep(0.1)
    return False


def move_zone(state, name, to):
    frm = "one" if to == "two" else "two"
    state["zones"][to][name] = state["zones"][frm].pop(name)


def set_key(state, key):
    state["key"] = key


# (what changes, the change, whether it took effect, whether it had not,
#  how many zones the reload configures again: None for all of them)
OLD_KEY, NEW_KEY = secret(), secret()
CASES = [
    ("a zone's own option",
     lambda s: s["zones"]["one"].__setitem__(
         "own.example", master("own.db") + " allow-query { none; };"),
     lambda d: refused(d, "own.example", ONE),
     lambda d: serves(d, "own.example", ONE), 1),
    ("an option the view's zones inherit",
     lambda s: s.__setitem__("two_transfer", "any;"),
     lambda d: transfers(d, "two.example", TWO),
     lambda d: not transfers(d, "two.example", TWO), "view two"),
    ("an option every zone inherits from options",
     lambda s: s.__setitem__("options", "allow-transfer { 127.0.0.1; };"),
     lambda d: transfers(d, "opt.example", ONE),
     lambda d: not transfers(d, "opt.example", ONE), None),
    ("the content of an acl statement a zone names",
     lambda s: s.__setitem__("acl", "127.0.0.1;"),
     lambda d: serves(d, "aclref.example", ONE),
     lambda d: refused(d, "aclref.example", ONE), None),
    ("the secret of a key statement a zone names",
     lambda s: set_key(s, NEW_KEY),
     lambda d: transfers(d, "keyref.example", ONE, NEW_KEY) and
     not transfers(d, "keyref.example", ONE, OLD_KEY),
     lambda d: transfers(d, "keyref.example", ONE, OLD_KEY) and
     not transfers(d, "keyref.example", ONE, NEW_KEY), None),
    ("the addresses of a masters statement a zone names",
     lambda s: s.__setitem__("masters_port", s["peer_port"]),
     lambda d: serves(d, "sl.example", ONE, 5),
     lambda d: not serves(d, "sl.example", ONE), None),
    ("a zone added",
     lambda s: s["zones"]["two"].__setitem__("added.example", master("added.db")),
     lambda d: serves(d, "added.example", TWO),
     lambda d: refused(d, "added.example", TWO), 1),
    ("a zone removed",
     lambda s: s["zones"]["one"].pop("removed.example"),
     lambda d: refused(d, "removed.example", ONE),
     lambda d: serves(d, "removed.example", ONE), 0),
    ("a zone moved to another view",
     lambda s: move_zone(s, "moving.example", "two"),
     lambda d: serves(d, "moving.example", TWO) and refused(d, "moving.example", ONE),
     lambda d: serves(d, "moving.example", ONE) and refused(d, "moving.example", TWO), 1),
    ("a zone's file option",
     lambda s: s["zones"]["one"].__setitem__("filename.example", master("filename2.db")),
     lambda d: serves(d, "filename.example", ONE, 2),
     lambda d: serves(d, "filename.example", ONE, 1), 1),
    ("a zone file's content (its statement unchanged)",
     None,
     lambda d: serves(d, "content.example", ONE, 3),
     lambda d: serves(d, "content.example", ONE, 1), 0),
]


@pytest.fixture
def setup(program, tmp_path):
    # The peer serves the zone the masters statement will point to.
    peer_dir = tmp_path / "peer"
    peer_dir.mkdir()
    (peer_dir / "sl.db").write_text(zone_text(5))
    peer_port = free_port()
    peer_conf = write_conf(peer_dir, peer_port, "",
                           'zone "sl.example" { type master; file "sl.db"; };\n',
                           options="  allow-transfer { any; };\n")
    peer = Daemon(program, peer_dir, peer_conf)

    for name in ("keep", "own", "opt", "aclref", "keyref", "removed", "moving", "two",
                 "added", "content"):
        (tmp_path / f"{name}.db").write_text(zone_text(1))
    (tmp_path / "filename.db").write_text(zone_text(1))
    (tmp_path / "filename2.db").write_text(zone_text(2))
    keyfile, _, _, ctl_port, controls = inet_channel(tmp_path)
    dns_port = free_port()
    state = {
        "acl": "none;", "key": OLD_KEY, "masters_port": free_port(), "peer_port": peer_port,
        "two_transfer": "none;", "options": "allow-transfer { none; };",
        "zones": {
            "one": {
                "keep.example": master("keep.db"),
                "own.example": master("own.db"),
                "opt.example": master("opt.db"),
                "aclref.example": master("aclref.db") + " allow-query { qacl; };",
                "keyref.example": master("keyref.db") + " allow-transfer { key tk; };",
                "sl.example": "type slave; masters { ml; };",
                "removed.example": master("removed.db"),
                "moving.example": master("moving.db"),
                "filename.example": master("filename.db"),
                "content.example": master("content.db"),
            },
            "two": {"two.example": master("two.db")},
        },
        "dir": str(tmp_path),  # the options' directory
    }

    def write():
        return write_conf(tmp_path, dns_port, controls, render(state),
                          options="  recursion no; " + state["options"] + "\n")

    d = Daemon(program, tmp_path, write())
    d.dns_port, d.keyfile, d.ctl_port, d.write, d.state, d.peer = (
        dns_port, keyfile, ctl_port, write, state, peer)
    return d


def kept_and_configured(d, reloads):
    """The counts of the reloads-th load's "kept" line."""
    lines = re.findall(r"(\d+) of (\d+) configured zones kept as they were", d.log())
    assert len(lines) >= reloads, lines
    kept, total = map(int, lines[reloads - 1])
    return kept, total


def test_reload_applies_every_change_and_keeps_the_rest_serving(setup):
    d = setup
    assert eventually(lambda: serves(d, "keep.example", ONE, 1))

    # An unchanged zone answers every query of every reload.
    gaps = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            try:
                if not serves(d, "keep.example", ONE, 1):
                    gaps.append("wrong answer")
            except (dns.exception.DNSException, OSError) as e:
                gaps.append(repr(e))
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    done = []
    try:
        for reloads, (what, change, after, before, configured) in enumerate(CASES, start=2):
            assert eventually(lambda: before(d)), f"before: {what}"
            if change is not None:
                change(d.state)
                d.write()
            else:
                (d.dir / "content.db").write_text(zone_text(3))
                os.utime(d.dir / "content.db", (1e9 + 10, 2e9))
            r = kctl(["reload"], keyfile=d.keyfile, port=d.ctl_port)
            assert r.returncode == 0, (what, r.stdout, r.stderr)
            if what.startswith("the addresses of a masters"):
                # The slave asks the masters in service now.
                r = kctl(["refresh", "sl.example"], keyfile=d.keyfile, port=d.ctl_port)
                assert r.returncode == 0, (what, r.stdout, r.stderr)
            assert eventually(lambda: after(d)), f"after: {what}"
            # Every earlier change still holds through the loads that kept
            # or configured its zone again.
            for earlier, check in done:
                assert eventually(lambda: check(d)), f"{earlier} undone by: {what}"
            done.append((what, after))

            d.proc.wait_for(lambda: len(re.findall("configured zones kept", d.log())) >= reloads,
                            what="the reload's kept line")
            kept, total = kept_and_configured(d, reloads)
            if configured is None:
                assert kept == 0, (what, kept, total)
            elif configured == "view two":
                assert total - kept == len(d.state["zones"]["two"]), (what, kept, total)
            else:
                assert total - kept == configured, (what, kept, total)
    finally:
        stop.set()
        watcher.join()
    assert gaps == []


# A reload in which one zone changed wrongly (or a new zone collides with a
# kept one) is refused whole, although the zones around it are kept
# unchecked: (what, the change, the line the log must name).
REFUSED = [
    ("a changed zone with an option naming an acl that does not exist",
     lambda s: s["zones"]["one"].__setitem__(
         "own.example", master("own.db") + " allow-query { nosuch; };"),
     "undefined ACL 'nosuch'"),
    ("a key file of the options that cannot be read",
     lambda s: s.__setitem__("options", s["options"] + ' tkey-dhkey "nokey" 12345;'),
     "configuring TKEY: file not found"),
    ("a log file that cannot be written",
     lambda s: s.__setitem__(
         "logging", f'logging {{ channel c {{ file "{s["dir"]}/no-such-dir/k.log"; }};'
                    ' category default { c; }; };\n'),
     "checking logging configuration failed"),
    ("a changed zone without its file",
     lambda s: s["zones"]["one"].__setitem__("own.example", "type master;"),
     "zone 'own.example': missing 'file' entry"),
    ("a new zone with a kept zone's name in the same view",
     lambda s: s["zones"]["one"].__setitem__("KEEP.example.", master("own.db")),
     "zone 'KEEP.example.': already exists"),
    ("a new slave zone (which writes its file) with a kept zone's file, in another view",
     lambda s: s["zones"]["two"].__setitem__("copy.example",
                                             'type slave; masters { ml; }; file "keep.db";'),
     "zone 'copy.example': file 'keep.db' is also the file of zone 'keep.example'"),
    ("a new slave zone with a kept zone's file named from the directory",
     lambda s: s["zones"]["two"].__setitem__(
         "copy.example", f'type slave; masters {{ ml; }}; file "{s["dir"]}/./keep.db";'),
     "/./keep.db' is also the file of zone 'keep.example'"),
]


@pytest.mark.parametrize("what,change,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_reload_refuses_one_bad_zone_and_keeps_the_configuration_in_service(
        setup, what, change, message):
    d = setup
    assert eventually(lambda: serves(d, "keep.example", ONE, 1))
    assert eventually(lambda: serves(d, "own.example", ONE))
    # The new configuration also drops a zone and adds one: neither may
    # take effect when the reload is refused.
    change(d.state)
    d.state["zones"]["one"].pop("removed.example")
    d.state["zones"]["two"]["added.example"] = master("added.db")
    d.write()
    r = kctl(["reload"], keyfile=d.keyfile, port=d.ctl_port)
    assert r.returncode == 1, (what, r.stdout, r.stderr)
    d.proc.wait_for(lambda: message in d.log(), what=message)
    assert serves(d, "keep.example", ONE, 1)
    assert serves(d, "own.example", ONE)
    assert serves(d, "removed.example", ONE)
    assert refused(d, "added.example", TWO)
    # The same configuration without the fault is then taken.
    d.state["zones"]["one"]["own.example"] = master("own.db")
    d.state["zones"]["one"].pop("KEEP.example.", None)
    d.state["zones"]["two"].pop("copy.example", None)
    d.state["options"] = "allow-transfer { none; };"
    d.state.pop("logging", None)
    d.write()
    r = kctl(["reload"], keyfile=d.keyfile, port=d.ctl_port)
    assert r.returncode == 0, (what, r.stdout, r.stderr)
    assert eventually(lambda: serves(d, "added.example", TWO))
    assert eventually(lambda: refused(d, "removed.example", ONE))
    assert serves(d, "keep.example", ONE, 1)


def notify_rcode(d, name, source):
    q = dns.message.make_query(name, "SOA")
    q.set_opcode(dns.opcode.NOTIFY)
    q.flags |= dns.flags.AA
    return dns.query.udp(q, "127.0.0.1", port=d.dns_port, source=source, timeout=10).rcode()


def test_zone_added_beside_kept_zones_inherits_the_options_not_the_defaults(setup):
    """A view whose context is unchanged takes the ACLs the view in service
    shared among its zones; one kind its zones never used (allow-notify:
    view two has no slave zone) got the defaults after them, and a slave
    zone added there must get the options' list instead."""
    d = setup
    assert eventually(lambda: serves(d, "two.example", TWO))
    d.state["options"] += " allow-notify { 127.0.0.2; };"
    d.write()
    r = kctl(["reload"], keyfile=d.keyfile, port=d.ctl_port)
    assert r.returncode == 0, (r.stdout, r.stderr)
    d.state["zones"]["two"]["nt.example"] = "type slave; masters { ml; };"
    d.write()
    r = kctl(["reload"], keyfile=d.keyfile, port=d.ctl_port)
    assert r.returncode == 0, (r.stdout, r.stderr)
    d.proc.wait_for(lambda: len(re.findall("configured zones kept", d.log())) >= 3,
                    what="the second reload's kept line")
    kept, total = kept_and_configured(d, 3)
    assert total - kept == 1, (kept, total)
    assert eventually(lambda: notify_rcode(d, "nt.example", TWO) == dns.rcode.NOERROR)


def test_kept_zones_go_on_working_after_reloads_taken_and_refused(setup):
    """A kept zone answers from the new view at once, but its own work
    (here a slave's refresh) must carry on too: after a reload that kept
    it, and after one refused once zones had been kept."""
    d = setup
    d.state["masters_port"] = d.state["peer_port"]
    d.write()
    assert kctl(["reload"], keyfile=d.keyfile, port=d.ctl_port).returncode == 0
    assert eventually(lambda: serves(d, "sl.example", ONE, 5))

    d.state["zones"]["two"]["added.example"] = master("added.db")
    d.write()
    assert kctl(["reload"], keyfile=d.keyfile, port=d.ctl_port).returncode == 0
    assert eventually(lambda: serves(d, "added.example", TWO))
    d.proc.wait_for(lambda: len(re.findall("configured zones kept", d.log())) >= 3,
                    what="the second reload's kept line")
    kept, total = kept_and_configured(d, 3)
    assert total - kept == 1, (kept, total)

    # Refused half-way, once the view's other zones were kept: the hints
    # file is read only when the view is configured.
    d.state["zones"]["one"]["."] = 'type hint; file "nosuch.hints";'
    d.write()
    assert kctl(["reload"], keyfile=d.keyfile, port=d.ctl_port).returncode == 1
    d.wait_log("could not configure root hints from 'nosuch.hints'")
    d.state["zones"]["one"].pop(".")

    (d.peer.dir / "sl.db").write_text(zone_text(6))
    os.utime(d.peer.dir / "sl.db", (1e9 + 10, 2e9))
    d.peer.proc.signal(signal.SIGHUP)

    def peer_serial():
        r = dns.query.udp(dns.message.make_query("sl.example", "SOA"), "127.0.0.1",
                          port=d.state["peer_port"], timeout=10)
        return r.answer[0][0].serial if r.answer else None
    assert eventually(lambda: peer_serial() == 6)
    r = kctl(["refresh", "sl.example"], keyfile=d.keyfile, port=d.ctl_port)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert eventually(lambda: serves(d, "sl.example", ONE, 6)), d.log()[-3000:]
    assert serves(d, "keep.example", ONE, 1)
    assert "(slave) removed" not in d.log()
    assert "keep.example/IN/one: (master) removed" not in d.log()
