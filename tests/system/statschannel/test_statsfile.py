"""The statistics file the stats command appends: its frame and sections
in order, counters equal to the traffic sent and to the XML document taken
at the same quiet moment, successive dumps accumulating, and a write that
fails reported as a failure."""
import http.client
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import dns.message
import dns.query
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "control"))
from ctlutil import Daemon, kctl, key_statement, make_key, write_conf  # noqa: E402

from conftest import free_port  # noqa: E402

SECTIONS = ["++ Incoming Requests ++", "++ Incoming Queries ++", "++ Outgoing Queries ++",
            "++ Name Server Statistics ++", "++ Zone Maintenance Statistics ++",
            "++ Resolver Statistics ++", "++ Cache DB RRsets ++", "++ Socket I/O Statistics ++",
            "++ Per Zone Query Statistics ++"]
ZONE = """$TTL 300
@ IN SOA ns admin 1 3600 900 604800 300
  IN NS ns
ns IN A 192.0.2.1
www IN A 192.0.2.80
"""


@pytest.fixture
def server(program, tmp_path):
    keyfile, name, secret = make_key(tmp_path)
    ctl_port, dns_port, http_port = free_port(), free_port(), free_port()
    (tmp_path / "stats.test.db").write_text(ZONE)
    controls = (key_statement(name, secret) +
                f'controls {{ inet 127.0.0.1 port {ctl_port} allow {{ 127.0.0.1; }} '
                f'keys {{ "{name}"; }}; }};\n'
                f'statistics-channels {{ inet 127.0.0.1 port {http_port} '
                f'allow {{ 127.0.0.1; }}; }};\n')
    zone = 'zone "stats.test" { type master; file "stats.test.db"; zone-statistics yes; };\n'
    conf = write_conf(tmp_path, dns_port, controls, extra=zone,
                      options=f'  statistics-file "{tmp_path}/kestrel.stats"; recursion no;\n')
    d = Daemon(program, tmp_path, conf)
    d.keyfile, d.ctl_port, d.dns_port, d.http_port = keyfile, ctl_port, dns_port, http_port
    return d


def stats(server):
    return kctl(["stats"], keyfile=server.keyfile, port=server.ctl_port)


def sections(text):
    """The last dump's sections: {header: [lines]}."""
    dumps = re.findall(r"\+\+\+ Statistics Dump \+\+\+ \((\d+)\)\n(.*?)--- Statistics Dump --- \((\d+)\)\n",
                       text, re.S)
    assert dumps, text
    start, body, end = dumps[-1]
    assert start == end  # one time frames one dump
    out, current = {}, None
    for line in body.splitlines():
        if line.startswith("++ "):
            current = line
            out[current] = []
        else:
            out[current].append(line)
    return out, len(dumps)


def test_dump_frames_sections_and_counts_the_traffic(server):
    for _ in range(3):
        q = dns.message.make_query("www.stats.test", "A", use_edns=0)
        dns.query.udp(q, "127.0.0.1", port=server.dns_port, timeout=10)
    for i in range(2):
        q = dns.message.make_query(f"none{i}.stats.test", "A", use_edns=0)
        dns.query.udp(q, "127.0.0.1", port=server.dns_port, timeout=10)
    r = stats(server)
    assert r.returncode == 0, r.stderr
    server.wait_log("dumpstats complete")
    text = (server.dir / "kestrel.stats").read_text()
    got, ndumps = sections(text)
    assert list(got) == SECTIONS
    assert got["++ Resolver Statistics ++"][0] == "[Common]"
    # Every counter line: the value right-aligned in 20 columns, one blank.
    for header, lines in got.items():
        for l in lines:
            if not l.startswith("["):
                assert re.match(r"^[ \d]{20} \S", l) and l[:20].strip().isdigit(), (header, l)

    # The name server and zone counters as a golden text.
    assert got["++ Incoming Requests ++"] == ["                   5 QUERY"]
    assert got["++ Incoming Queries ++"] == ["                   5 A"]
    ns = got["++ Name Server Statistics ++"]
    for line in ["                   5 IPv4 requests received",
                 "                   5 requests with EDNS(0) received",
                 "                   5 responses sent",
                 "                   5 responses with EDNS(0) sent",
                 "                   3 queries resulted in successful answer",
                 "                   5 queries resulted in authoritative answer",
                 "                   2 queries resulted in NXDOMAIN"]:
        assert line in ns, (line, ns)
    assert all(not l.startswith("                   0 ") for l in ns)  # zeros are not written
    zone = got["++ Per Zone Query Statistics ++"]
    assert zone[0] == "[stats.test]"  # the default view is not named
    assert "                   3 queries resulted in successful answer" in zone
    assert "                   2 queries resulted in NXDOMAIN" in zone

    # The same moment through the statistics channel.
    c = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=30)
    c.request("GET", "/xml")
    doc = ET.fromstring(c.getresponse().read())
    xml_ns = {e.findtext("name"): int(e.findtext("counter"))
              for e in doc.iterfind("wren/statistics/server/nsstat")}
    assert xml_ns["Requestv4"] == 5 and xml_ns["QrySuccess"] == 3 and xml_ns["QryNXDOMAIN"] == 2

    # A second dump is appended, not written over the first.
    assert stats(server).returncode == 0
    _, ndumps2 = sections((server.dir / "kestrel.stats").read_text())
    assert ndumps2 == ndumps + 1


def test_a_full_disk_is_a_failure(server, tmp_path):
    # A small file system, filled to the last block.
    small = tmp_path / "small"
    small.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(small)], check=True)
    try:
        subprocess.run(["dd", "if=/dev/zero", f"of={small}/fill", "bs=4k", "count=1000"],
                       capture_output=True)
        conf = server.dir / "kestrel.conf"
        conf.write_text(conf.read_text().replace(f'"{tmp_path}/kestrel.stats"',
                                                 f'"{small}/kestrel.stats"'))
        assert kctl(["reconfig"], keyfile=server.keyfile, port=server.ctl_port).returncode == 0
        r = stats(server)
        assert r.returncode == 1, r.stdout + r.stderr
        server.wait_log("dumpstats failed")
        assert "dumpstats complete" not in server.log()
    finally:
        subprocess.run(["umount", "-l", str(small)], capture_output=True)
