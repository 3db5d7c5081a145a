"""The statistics channel over HTTP: its URLs, the XML document and its
counters, the stylesheet as a browser shows it, access lists, reloads, and
clients that misbehave."""
import email.utils
import http.client
import os
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import binary, free_port, wait_until

HERE = Path(__file__).resolve().parent
SCHEMA = HERE / "statistics.rng"
ZONE = """$TTL 300
@ IN SOA ns.stats.test. admin.stats.test. 7 3600 900 604800 300
  IN NS ns
ns IN A 192.0.2.1
www IN A 192.0.2.80
"""

# Every table and block the stylesheet shows.
PAGE_TITLES = [
    "Wren 9 Configuration and Statistics", "Times", "Incoming Requests", "Incoming Queries",
    "Outgoing Queries from View", "Server Statistics", "Zone Maintenance Statistics",
    "Resolver Statistics (Common)", "Resolver Statistics for View", "Cache DB RRsets for View",
    "Socket I/O Statistics", "Zones for View", "Network Status", "Task Manager Configuration",
    "Tasks", "Memory Usage Summary", "Memory Contexts",
]


class Daemon:
    def __init__(self, tmp_path, allow="127.0.0.1;", views=None, zones=()):
        self.dir = tmp_path
        self.dns_port = free_port()
        self.http_port = free_port(socket.SOCK_STREAM)
        (tmp_path / "stats.test.db").write_text(ZONE)
        self.conf = tmp_path / "kestrel.conf"
        self.zones = zones  # more zones' names as the configuration writes them
        self.write(allow, views)
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        self.err = open(tmp_path / "kestrel.stderr", "wb")
        self.proc = subprocess.Popen([binary("kestrel"), "-g", "-c", str(self.conf)],
                                     cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        wait_until(lambda: self.logged("running") or self.proc.poll() is not None,
                   60, "the daemon to run")
        assert self.proc.poll() is None, self.log()[-3000:]

    def write(self, allow, views=None, channel=True):
        chan = (f"statistics-channels {{ inet 127.0.0.1 port {self.http_port}"
                f" allow {{ {allow} }}; }};\n" if channel else "")
        zone = "".join(f'zone "{z}" {{ type master; file "stats.test.db"; zone-statistics yes; }};\n'
                       for z in ("stats.test", *self.zones))
        if views:
            body = "".join(f'view "{v}" {{ {zone} }};\n' for v in views)
        else:
            body = zone
        self.conf.write_text(
            f'options {{ directory "{self.dir}"; pid-file none; recursion no;\n'
            f'  listen-on port {self.dns_port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; }};\n'
            + chan + body)

    def log(self):
        if not self.err.closed:
            self.err.flush()
        return (self.dir / "kestrel.stderr").read_text(errors="replace")

    def logged(self, text):
        return text in self.log()

    def reload(self, after):
        self.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: self.log().count("reloading configuration succeeded") > after,
                   60, "the reload")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.err.close()
        text = self.log()
        assert "AddressSanitizer" not in text and "runtime error" not in text, text[-4000:]

    def get(self, path, headers=None, method="GET"):
        c = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r, body

    def document(self):
        r, body = self.get("/xml")
        assert r.status == 200
        return body

    def query(self, name, rdtype="A", tcp=False, edns=True):
        q = dns.message.make_query(name, rdtype, use_edns=0 if edns else False)
        if tcp:
            return dns.query.tcp(q, "127.0.0.1", port=self.dns_port, timeout=10)
        return dns.query.udp(q, "127.0.0.1", port=self.dns_port, timeout=10)


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(tmp_path)
    yield d
    d.stop()


def counters(doc):
    """The server's nsstat counters, and the stats.test zone's own."""
    root = ET.fromstring(doc)
    server = {e.findtext("name"): int(e.findtext("counter"))
              for e in root.iterfind("wren/statistics/server/nsstat")}
    zone = {}
    for z in root.iterfind("wren/statistics/views/view/zones/zone"):
        if z.findtext("name").startswith("stats.test"):
            zone = {c.tag: int(c.text) for c in z.find("counters")}
    return server, zone


def test_urls_answer_as_an_http_server_should(daemon):
    docs = []
    for path in ["/", "/xml", "/xml/v2"]:
        r, body = daemon.get(path)
        assert (r.status, r.getheader("Content-Type")) == (200, "text/xml"), path
        assert r.getheader("Date")
        docs.append(ET.fromstring(body).find("wren/statistics/views/view/name").text)
    assert docs == ["_default"] * 3  # the default view keeps its own name here

    r, body = daemon.get("/wren9.xsl")
    assert (r.status, r.getheader("Content-Type")) == (200, "text/xslt+xml")
    assert b"xsl:stylesheet" in body
    loaded = email.utils.parsedate_to_datetime(r.getheader("Last-Modified")).timestamp()

    def when(t):
        return email.utils.formatdate(t, usegmt=True)

    # 304 at or after the load time; 200 before it, or with a date nobody can read.
    for value, status in [(when(loaded), 304), (when(loaded + 3600), 304),
                          (when(loaded - 3600), 200), ("yesterday", 200)]:
        r, body = daemon.get("/wren9.xsl", {"If-Modified-Since": value})
        assert r.status == status, value
        assert (body == b"") == (status == 304)
    def raw(request):
        c = socket.create_connection(("127.0.0.1", daemon.http_port), timeout=30)
        c.sendall(request.encode())
        reply = b""
        while chunk := c.recv(65536):
            reply += chunk
        c.close()
        return reply

    # The header is found in any case, and with lines ended by a bare LF.
    for eol in ["\r\n", "\n"]:
        reply = raw(f"GET /wren9.xsl HTTP/1.0{eol}if-modified-since: {when(loaded)}{eol}{eol}")
        assert reply.startswith(b"HTTP/1.0 304 Not modified\r\n"), eol
    # By its name alone: with no blank after the colon it is the same
    # header; inside another header it is none.
    for header, status in [(f"If-Modified-Since:{when(loaded)}", b"304 Not modified"),
                           (f"X-If-Modified-Since: {when(loaded)}", b"200 OK"),
                           (f"Referer: /?If-Modified-Since: {when(loaded)}", b"200 OK")]:
        reply = raw(f"GET /wren9.xsl HTTP/1.0\r\n{header}\r\n\r\n")
        assert reply.startswith(b"HTTP/1.0 " + status + b"\r\n"), header
    # An encoded path is the plain one; a broken escape is a bad request.
    assert raw("GET /xml/v%32 HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 200 OK\r\n")
    assert raw("GET /xml/v%3 HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 400 Bad Request\r\n")

    r, body = daemon.get("/xml", method="HEAD")
    assert r.status == 200 and body == b"" and int(r.getheader("Content-Length")) > 1000
    r, _ = daemon.get("/other")
    assert r.status == 404

    # Keep-alive: several requests over one connection.
    c = http.client.HTTPConnection("127.0.0.1", daemon.http_port, timeout=30)
    for path in ["/xml", "/wren9.xsl", "/xml/v2"]:
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        assert r.status == 200 and r.getheader("Connection") == "keep-alive"
    c.close()


def test_counters_follow_the_traffic_sent(daemon):
    before, zbefore = counters(daemon.document())
    udp_ok, tcp_ok, nx, plain = 20, 5, 7, 4
    for _ in range(udp_ok):
        assert daemon.query("www.stats.test").rcode() == dns.rcode.NOERROR
    for _ in range(tcp_ok):
        assert daemon.query("www.stats.test", tcp=True).rcode() == dns.rcode.NOERROR
    for i in range(nx):
        assert daemon.query(f"none{i}.stats.test").rcode() == dns.rcode.NXDOMAIN
    for _ in range(plain):
        assert daemon.query("www.stats.test", edns=False).rcode() == dns.rcode.NOERROR
    after, zafter = counters(daemon.document())
    total = udp_ok + tcp_ok + nx + plain
    delta = {k: after[k] - before[k] for k in after}
    assert delta["Requestv4"] == total
    assert delta["Response"] == total
    assert delta["ReqEdns0"] == total - plain
    assert delta["RespEDNS0"] == total - plain
    assert delta["ReqTCP"] == tcp_ok
    assert delta["QrySuccess"] == udp_ok + tcp_ok + plain
    assert delta["QryNXDOMAIN"] == nx
    assert delta["QryAuthAns"] == total
    zdelta = {k: zafter[k] - zbefore[k] for k in zafter}
    assert zdelta["QrySuccess"] == udp_ok + tcp_ok + plain
    assert zdelta["QryNXDOMAIN"] == nx
    assert len(zafter) == 39  # every counter, zeros included

    root = ET.fromstring(daemon.document())
    queries_in = {e.findtext("name"): int(e.findtext("counter"))
                  for e in root.iterfind("wren/statistics/server/queries-in/rdtype")}
    assert queries_in["A"] >= total
    serial = root.find("wren/statistics/views/view/zones/zone/serial").text
    assert serial == "7"


def typed(root, path):
    return {e.findtext("name"): int(e.findtext("counter")) for e in root.iterfind(path)}


def test_counters_of_many_clients_at_once_add_up_exactly(daemon):
    """Clients asking at the same time reach several workers: every counter a
    query moves reads exactly what was sent, whichever thread counted it."""
    before = ET.fromstring(daemon.document())
    sbefore, zbefore = counters(daemon.document())
    clients, rounds = 8, 15
    # (name, type, over TCP, rcode, answered)
    mix = [("www.stats.test", "A", False, dns.rcode.NOERROR, True),
           ("www.stats.test", "AAAA", False, dns.rcode.NOERROR, False),
           ("stats.test", "MX", False, dns.rcode.NOERROR, False),
           ("gone.stats.test", "A", False, dns.rcode.NXDOMAIN, False),
           ("www.stats.test", "A", True, dns.rcode.NOERROR, True)]

    wrong = []

    def ask():
        for _ in range(rounds):
            for name, rdtype, tcp, rcode, answered in mix:
                r = daemon.query(name, rdtype, tcp=tcp)
                if r.rcode() != rcode or bool(r.answer) != answered:
                    wrong.append((name, rdtype, tcp, r.rcode()))

    threads = [threading.Thread(target=ask) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not wrong and not any(t.is_alive() for t in threads), wrong
    n = clients * rounds
    after = ET.fromstring(daemon.document())
    safter, zafter = counters(daemon.document())
    delta = {k: safter[k] - sbefore.get(k, 0) for k in safter}
    for key, want in [("Requestv4", 5 * n), ("Response", 5 * n), ("ReqEdns0", 5 * n),
                      ("RespEDNS0", 5 * n), ("ReqTCP", n), ("QrySuccess", 2 * n),
                      ("QryNxrrset", 2 * n), ("QryNXDOMAIN", n), ("QryAuthAns", 5 * n)]:
        assert delta.get(key, 0) == want, (key, delta)
    zdelta = {k: zafter[k] - zbefore.get(k, 0) for k in zafter}
    for key, want in [("QrySuccess", 2 * n), ("QryNxrrset", 2 * n), ("QryNXDOMAIN", n),
                      ("QryAuthAns", 5 * n)]:
        assert zdelta.get(key, 0) == want, (key, zdelta)
    for path, key, want in [("wren/statistics/server/requests/opcode", "QUERY", 5 * n),
                            ("wren/statistics/server/queries-in/rdtype", "A", 3 * n),
                            ("wren/statistics/server/queries-in/rdtype", "AAAA", n),
                            ("wren/statistics/server/queries-in/rdtype", "MX", n)]:
        got = typed(after, path).get(key, 0) - typed(before, path).get(key, 0)
        assert got == want, (path, key, got)


def test_document_is_valid_and_complete(daemon):
    doc = daemon.document()
    path = daemon.dir / "doc.xml"
    path.write_bytes(doc)
    run = subprocess.run(["xmllint", "--noout", "--relaxng", str(SCHEMA), str(path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert doc.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n'
                          b'<?xml-stylesheet type="text/xsl" href="/wren9.xsl"?>')
    root = ET.fromstring(doc)
    stats = root.find("wren/statistics")
    assert len(stats.findall("server/nsstat")) == 39
    assert len(stats.findall("server/zonestat")) == 13
    assert len(stats.findall("server/sockstat")) == 52
    assert stats.find("server/sockstat/name").text == "UDP4Open"
    # The common resolver counters show only what is not zero.
    assert all(int(e.findtext("counter")) > 0 for e in stats.findall("server/resstat"))
    for section in ["socketmgr/sockets/socket", "taskmgr/thread-model", "taskmgr/tasks/task",
                    "memory/summary/InUse", "memory/contexts/context"]:
        assert stats.find(section) is not None, section


def test_page_through_its_stylesheet(daemon, tmp_path):
    r, xsl = daemon.get("/wren9.xsl")
    (tmp_path / "wren9.xsl").write_bytes(xsl)
    (tmp_path / "doc.xml").write_bytes(daemon.document())
    run = subprocess.run(["xsltproc", str(tmp_path / "wren9.xsl"), str(tmp_path / "doc.xml")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    for title in PAGE_TITLES:
        assert title in run.stdout, title
    assert "stats.test" in run.stdout

    # As a browser shows it: the page rendered from the document's own URL.
    out = Path(os.environ.get("KEL_BUILD_DIR", tmp_path)) / "test-output" / "statschannel"
    out.mkdir(parents=True, exist_ok=True)
    shot = out / "statistics-page.png"
    if shot.exists():
        shot.unlink()
    profile = tmp_path / "profile"
    profile.mkdir()
    env = dict(os.environ, HOME=str(tmp_path), MOZ_HEADLESS="1")
    subprocess.run([shutil.which("firefox-esr") or "firefox-esr", "--headless", "--no-remote",
                    "--profile", str(profile), "--window-size=1280,4000",
                    "--screenshot", str(shot), f"http://127.0.0.1:{daemon.http_port}/xml"],
                   env=env, capture_output=True, timeout=180)
    assert shot.exists() and shot.stat().st_size > 10000


def test_clients_outside_allow_are_refused_and_logged(tmp_path):
    d = Daemon(tmp_path, allow="192.0.2.99;")
    try:
        c = socket.create_connection(("127.0.0.1", d.http_port), timeout=30)
        c.sendall(b"GET /xml HTTP/1.1\r\n\r\n")
        try:
            assert c.recv(100) == b""  # closed without a word
        except ConnectionResetError:
            pass  # closed with the request unread: also without a word
        c.close()
        wait_until(lambda: d.logged("rejected statistics connection from 127.0.0.1#"),
                   30, "the refusal line")
    finally:
        d.stop()


def test_reload_keeps_the_listener_and_removal_stops_it(daemon):
    c = http.client.HTTPConnection("127.0.0.1", daemon.http_port, timeout=30)
    c.request("GET", "/xml")
    c.getresponse().read()
    daemon.reload(0)
    # Same address: the same listener, so the kept-alive connection lives on.
    c.request("GET", "/xml")
    assert c.getresponse().status == 200
    c.close()
    assert not daemon.logged("stopping statistics channel")

    daemon.write("127.0.0.1;", channel=False)
    daemon.reload(1)
    wait_until(lambda: daemon.logged(f"stopping statistics channel on 127.0.0.1#{daemon.http_port}"),
               30, "the stop line")

    def refused():
        try:
            socket.create_connection(("127.0.0.1", daemon.http_port), timeout=5).close()
            return False
        except ConnectionRefusedError:
            return True
    wait_until(refused, 30, "the listener to close")


def test_a_narrowed_allow_ends_connections_kept_alive_from_before(daemon):
    c = http.client.HTTPConnection("127.0.0.1", daemon.http_port, timeout=30)
    c.request("GET", "/xml")
    assert c.getresponse().read()
    daemon.write("192.0.2.99;")
    daemon.reload(0)
    c.request("GET", "/xml")
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        c.getresponse().read()  # closed without a word
    c.close()
    wait_until(lambda: daemon.logged("rejected statistics connection from 127.0.0.1#"),
               30, "the refusal line")


def test_misbehaving_clients_leave_channel_and_name_service_answering(daemon):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    held = []
    try:
        for _ in range(1000):
            held.append(socket.create_connection(("127.0.0.1", daemon.http_port), timeout=30))
        slow = socket.create_connection(("127.0.0.1", daemon.http_port), timeout=30)
        slow.sendall(b"GET /xml HTTP/1.1\r\nHost: a")  # never finished
        held.append(slow)
        big = socket.create_connection(("127.0.0.1", daemon.http_port), timeout=30)
        big.sendall(b"GET /xml HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n")
        reply = big.recv(200)
        assert b" 431 " in reply
        big.close()
        # The channel still answers, and so does the name service.
        r, _ = daemon.get("/xml")
        assert r.status == 200
        assert daemon.query("www.stats.test").rcode() == dns.rcode.NOERROR
    finally:
        for s in held:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_names_with_high_bytes_keep_the_document_well_formed(tmp_path):
    d = Daemon(tmp_path, views=["caf\u00e9", "plain"])
    try:
        doc = d.document()
        root = ET.fromstring(doc)  # raises on a malformed document
        names = [v.findtext("name") for v in root.iterfind("wren/statistics/views/view")]
        assert names[1] == "plain" and names[0].startswith("caf")
    finally:
        d.stop()


def test_names_with_markup_and_control_bytes_keep_the_document_well_formed(tmp_path):
    # Configuration text, and the name the document shows for it.
    view_names = [('v\\"<&>\\\\x\x01y\x1f', 'v"<&>\\x\\001y\\031'),
                  ("nc\uffffz", "nc\\239\\191\\191z"),
                  ("tab\there", "tab\there")]
    zones = ['a\\"b<c&d.test', "e\\\\000f.test"]
    d = Daemon(tmp_path, views=[v for v, _ in view_names], zones=zones)
    try:
        r, body = d.get("/xml")
        assert r.status == 200, body
        root = ET.fromstring(body)  # raises on a malformed document
        views = root.findall("wren/statistics/views/view")
        assert [v.findtext("name") for v in views][:3] == [n for _, n in view_names]
        zone_names = {z.findtext("name").split("/IN/")[0]
                      for z in views[0].iterfind("zones/zone")}
        assert {'a\\"b<c&d.test', "e\\000f.test"} <= zone_names, zone_names
        # Once well-formed, it is also what the schema wants.
        (tmp_path / "doc.xml").write_bytes(body)
        run = subprocess.run(["xmllint", "--noout", "--relaxng", str(SCHEMA),
                              str(tmp_path / "doc.xml")], capture_output=True, text=True,
                             timeout=60)
        assert run.returncode == 0, run.stderr
        assert not d.logged("failed at rendering XML()")
    finally:
        d.stop()
