"""pebbled without a configuration file: its configuration comes from the
resolver file, with only the search words that are domain names."""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pbclient  # noqa: E402
from conftest import binary, free_port, wait_until  # noqa: E402
from test_service import sanitizer_clean  # noqa: E402

# A search line as a DHCP server might hand it out, with words meant to
# end the string and the statement and open statements of their own.
RESOLV = ("nameserver 127.0.9.9\n"
          "search ok.example x\"}controls{inet 127.0.0.1 allow{any}}pebble{search{\"y\n"
          "options ndots:2\n")


def test_pebbled_from_the_resolver_file(program, tmp_path):
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(RESOLV)
    lwport, dnsport = free_port(), free_port()
    p = program([binary("pebbled"), "-g", "-C", resolv, "-P", lwport, "-p", dnsport,
                 "-i", tmp_path / "pebbled.pid"])
    log = lambda: p.stderr_path.read_text(errors="replace")  # noqa: E731
    p.wait_for(lambda: "running" in log(), what="running")
    text = log()
    assert f"loading configuration from '{resolv}'" in text
    assert f"pebble listening on 127.0.0.1#{lwport}" in text
    # Every word but the good one was skipped, each with its line.
    assert "ignoring search domain 'ok.example'" not in text
    for word in ('x"}controls{inet', "allow{any}}pebble{search{\"y"):
        assert f"ignoring search domain '{word}'" in text, text
    # One listener only: nothing the words said was configured.
    assert text.count("pebble listening on") == 1
    assert "command channel listening" not in text
    c = pbclient.Client(lwport)
    wait_until(lambda: not c.silent(pbclient.packet(pbclient.NOOP, pbclient.string(b"x"))),
               what="the service answering")
    assert p.stop() == 0
    sanitizer_clean(log())
